// GoogleTest fixture over the storage rig: every test starts from a fresh
// kernel with a fresh flash and PSRAM, and ends with no protocol error seen
// by either chip model.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage_rig.h"

namespace storage_test {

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
