/*
 * Keeps the memory's bytes in an array and serves bus transfers on it, telling two kinds of
 * failure apart. Each transfer first passes take, where an armed bus failure makes it return
 * false. A command that check refuses counts as a protocol error but still returns true, as the
 * bus itself worked.
 */
#include "is66_model.h"

#include <cstdio>

namespace sim {

Is66Model::Is66Model(std::uint32_t noiseSeed) : mem_(kSize) {
  // The generator would stay at zero for ever from a zero state, so the lowest bit is set; seeds 4
  // and 5 thus give the same noise.
  std::uint32_t x = noiseSeed | 1u;
  for (auto& b : mem_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
}

bool Is66Model::take() {
  ++attempts_;
  if (failAttempts_ > 0) {
    --failAttempts_;
    return false;
  }
  return true;
}

bool Is66Model::check(const OSPI_RegularCmdTypeDef& cmd, bool write) {
  const std::uint32_t inst = cmd.Instruction;
  const bool known = write ? inst == 0x38 : inst == 0xEB;
  const std::uint32_t dummy = write ? 0 : 6;
  char what[96];
  if (!known) {
    std::snprintf(what, sizeof what, "instruction 0x%02X not decoded for a %s", inst,
                  write ? "write" : "read");
  } else if (cmd.InstructionMode != HAL_OSPI_INSTRUCTION_1_LINE ||
             cmd.InstructionSize != HAL_OSPI_INSTRUCTION_8_BITS ||
             cmd.AddressMode != HAL_OSPI_ADDRESS_4_LINES ||
             cmd.AddressSize != HAL_OSPI_ADDRESS_24_BITS || cmd.DataMode != HAL_OSPI_DATA_4_LINES ||
             cmd.DummyCycles != dummy || cmd.AlternateBytesMode != HAL_OSPI_ALTERNATE_BYTES_NONE ||
             cmd.InstructionDtrMode != 0 || cmd.AddressDtrMode != 0 || cmd.DataDtrMode != 0 ||
             cmd.DQSMode != 0) {
    std::snprintf(what, sizeof what, "instruction 0x%02X with wrong phases", inst);
  } else {
    return true;
  }
  ++protocolErrors_;
  lastError_ = what;
  return false;
}

bool Is66Model::command(const OSPI_RegularCmdTypeDef& cmd) {
  if (!take()) {
    return false;
  }
  // Counted as an error whatever the instruction, since only transfers with data are decoded.
  ++protocolErrors_;
  char what[64];
  std::snprintf(what, sizeof what, "instruction 0x%02X without data phase", cmd.Instruction);
  lastError_ = what;
  return true;
}

bool Is66Model::receive(const OSPI_RegularCmdTypeDef& cmd, std::uint8_t* data, std::size_t len) {
  if (!take()) {
    return false;
  }
  if (!check(cmd, false)) {
    // The caller's buffer is filled even though nothing was decoded.
    for (std::size_t i = 0; i < len; ++i) {
      data[i] = 0xFF;
    }
    return true;
  }
  // Keeps 22 of the 24 address bits, the 4 MiB size, so 0x400010 reads from 0x10.
  const std::uint32_t a = cmd.Address & 0x3FFFFF;
  const std::uint32_t page = a / kPageSize * kPageSize;
  if ((a - page) + len > kPageSize) {
    ++protocolErrors_;
    lastError_ = "read burst crosses a 1 KiB page";
  }
  for (std::size_t i = 0; i < len; ++i) {
    // Four bytes from offset 1022 come from offsets 1022, 1023, 0 and 1 of the same page.
    data[i] = mem_[page + (a - page + i) % kPageSize];
  }
  // Bus failures and refused commands have returned by now and are not logged; bursts that cross a
  // page are.
  if (recording_) {
    log_.push_back({static_cast<std::uint8_t>(cmd.Instruction), a, len, false});
  }
  return true;
}

bool Is66Model::transmit(const OSPI_RegularCmdTypeDef& cmd, const std::uint8_t* data,
                         std::size_t len) {
  if (!take()) {
    return false;
  }
  if (!check(cmd, true)) {
    return true;
  }
  const std::uint32_t a = cmd.Address & 0x3FFFFF;
  const std::uint32_t page = a / kPageSize * kPageSize;
  if ((a - page) + len > kPageSize) {
    ++protocolErrors_;
    lastError_ = "write burst crosses a 1 KiB page";
  }
  for (std::size_t i = 0; i < len; ++i) {
    // A burst longer than a page overwrites its own start: byte 1025 lands where the first one
    // went.
    mem_[page + (a - page + i) % kPageSize] = data[i];
  }
  if (recording_) {
    log_.push_back({static_cast<std::uint8_t>(cmd.Instruction), a, len, true});
  }
  return true;
}

}  // namespace sim
