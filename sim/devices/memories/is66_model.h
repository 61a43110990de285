// IS66-family 4 MiB quad-SPI PSRAM (board reference IC10) on the OCTOSPI
// stand-in. Volatile: it powers up holding noise. It decodes fast read quad
// I/O EB (6 wait cycles) and quad write 38, both with the address on four
// lines; a burst stays inside its 1 KiB page and wraps at the page end, as the
// part does at full clock (the wrap is counted as a protocol error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ospi_sim.h"

namespace sim {

class Is66Model final : public ospi_sim::Device {
 public:
  static constexpr std::size_t kSize = 4u * 1024 * 1024;
  static constexpr std::size_t kPageSize = 1024;

  struct Txn {
    std::uint8_t instruction;
    std::uint32_t address;
    std::size_t length;
    bool write;
  };

  explicit Is66Model(std::uint32_t noiseSeed = 0x1566u);

  bool command(const OSPI_RegularCmdTypeDef& cmd) override;
  bool receive(const OSPI_RegularCmdTypeDef& cmd, std::uint8_t* data, std::size_t len) override;
  bool transmit(const OSPI_RegularCmdTypeDef& cmd, const std::uint8_t* data,
                std::size_t len) override;

  std::span<std::uint8_t> contents() { return mem_; }
  // The next `n` attempts (transfers) fail on the bus.
  void failNextAttempts(unsigned n) { failAttempts_ = n; }
  unsigned pendingFailures() const { return failAttempts_; }
  // Transfers attempted on the wire, failed ones included.
  std::uint64_t attempts() const { return attempts_; }

  void setRecording(bool on) { recording_ = on; }
  const std::vector<Txn>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  unsigned protocolErrors() const { return protocolErrors_; }
  const std::string& lastProtocolError() const { return lastError_; }

 private:
  bool take();
  bool check(const OSPI_RegularCmdTypeDef& cmd, bool write);

  std::vector<std::uint8_t> mem_;
  unsigned failAttempts_ = 0;
  std::uint64_t attempts_ = 0;
  bool recording_ = false;
  std::vector<Txn> log_;
  unsigned protocolErrors_ = 0;
  std::string lastError_;
};

}  // namespace sim
