// Doubles of the message store's collaborators for in-process runs (tests
// and benchmarks): a PSRAM behind the copy routines with fault injection, the
// UTC clock, the default time-to-live and a watchdog counter; and a fresh
// kernel with the store and the pool at their power-on state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace msgstore_test {

// The PSRAM as the copy routines see it.
struct FakePsram {
  static constexpr std::size_t kSize = 4u * 1024 * 1024;
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kSize, 0xA5);
  unsigned failNext = 0;          // the next n copies fail
  std::uint64_t copies = 0;       // copies attempted
  std::uint64_t outsidePool = 0;  // copies that touched PSRAM outside the pool
  std::uint32_t largestCopy = 0;  // longest single copy, bytes
  std::function<void()> onCopy;   // runs inside each copy (on the caller's task)
};

// State of the doubles.
struct Doubles {
  FakePsram psram;
  std::uint64_t utc = 0;
  std::uint32_t ttl = 86400;
  std::uint64_t watchdogReloads = 0;
  std::vector<std::string> kernelChecks;  // failed kernel checks (bad handle, ...)
};
Doubles& doubles();

// Resets the kernel stand-in (virtual time 0, empty heap; failed kernel
// checks are recorded, not fatal), the doubles, the CRC unit (CRC-16/XMODEM, byte input), the pool
// and the store's statics.
void freshKernel();

// Runs `fn` on a firmware task and drives the virtual clock until it returns.
// False when it has not returned within `limitMs` of virtual time.
bool runOnTask(const std::function<void()>& fn, std::uint32_t limitMs = 60000);

}  // namespace msgstore_test
