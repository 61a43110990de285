// GoogleTest fixture over the storage rig: every test starts from a fresh
// kernel with a fresh flash and PSRAM, and ends with no protocol error seen
// by either chip model.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ospi_sim.h"
#include "storage_rig.h"

namespace storage_test {

// A chip model's wrapper that counts transfers made while the USB interrupt
// is not masked.
class MaskProbe final : public ospi_sim::Device {
 public:
  explicit MaskProbe(ospi_sim::Device* inner) : inner_(inner) {}
  bool command(const OSPI_RegularCmdTypeDef& c) override { return note(), inner_->command(c); }
  bool receive(const OSPI_RegularCmdTypeDef& c, std::uint8_t* d, std::size_t n) override {
    return note(), inner_->receive(c, d, n);
  }
  bool transmit(const OSPI_RegularCmdTypeDef& c, const std::uint8_t* d, std::size_t n) override {
    return note(), inner_->transmit(c, d, n);
  }
  unsigned unmasked = 0;

 private:
  void note() {
    if (!doubles().usbMasked) ++unmasked;
  }
  ospi_sim::Device* inner_;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  sim::W25qModel& flash() { return *mem_->flash; }
  sim::Is66Model& psram() { return *mem_->psram; }
  void removePsram() { mem_->removePsram(); }

  std::unique_ptr<Memories> mem_;
};

}  // namespace storage_test
