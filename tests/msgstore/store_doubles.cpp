/*
 * Stands in for what the store calls, and runs test code on a simulated task. Both copy routines
 * pass through one gate that counts, checks and may refuse a copy before any byte moves. Their
 * settings and counters sit in a single shared object, which tests adjust and read through
 * doubles(). Call freshKernel() before using the store, as it puts kernel, pool, store and doubles
 * back to their start together.
 */
#include "store_doubles.h"

#include <algorithm>
#include <cstring>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "gnss/Tavik-GNSS.h"
#include "main.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"
#include "storage/lfs-qspi-bd.h"
#include "store_checks.h"

// The peripheral layer's CRC handle, set up by freshKernel.
CRC_HandleTypeDef hcrc;

namespace msgstore_test {
void resetPool();
void resetStore();

Doubles& doubles() {
  static Doubles d;
  return d;
}

void freshKernel() {
  rtos_sim::reset();
  // The handler looks doubles() up when it fires, so it still records into the right object after
  // the doubles are replaced below.
  rtos_sim::setFatalHandler([](const char* msg) { doubles().kernelChecks.emplace_back(msg); });
  osKernelInitialize();
  resetPool();
  resetStore();
  doubles() = Doubles{};
  setUpCrcUnit();
}

namespace {

struct TaskCall {
  const std::function<void()>* fn;
  bool done;
};

void trampoline(void* arg) {
  auto* call = static_cast<TaskCall*>(arg);
  (*call->fn)();
  // Set before the exit call, which does not return.
  call->done = true;
  osThreadExit();
}

}  // namespace

bool runOnTask(const std::function<void()>& fn, std::uint32_t limitMs) {
  TaskCall call{&fn, false};
  const osThreadAttr_t attr = {.name = "testTask",
                               .attr_bits = 0,
                               .cb_mem = nullptr,
                               .cb_size = 0,
                               .stack_mem = nullptr,
                               .stack_size = 4096,
                               .priority = osPriorityNormal,
                               .tz_module = 0,
                               .reserved = 0};
  // The task's stack is charged to the kernel heap while it runs; leak
  // checks compare figures taken outside such tasks.
  if (osThreadNew(trampoline, &call, &attr) == nullptr) {
    return false;
  }
  // Widened to 64 bits before multiplying, so that a long limit cannot wrap; one tick is counted
  // per millisecond.
  const rtos_sim::Time end = rtos_sim::now() + std::uint64_t{limitMs} * rtos_sim::kUsPerTick;
  while (!call.done && rtos_sim::now() < end) {
    // Advances one tick at a time, so the clock stops soon after fn returns instead of running on
    // to the limit.
    rtos_sim::runUntil(std::min(end, rtos_sim::now() + rtos_sim::kUsPerTick));
  }
  // Let the exited task's stack go back to the heap.
  rtos_sim::runFor(rtos_sim::kUsPerTick);
  return call.done;
}

}  // namespace msgstore_test

// ---- the store's collaborators ----

uint64_t gnssRtcGetUtc() {
  // Stays at the value a test assigned; advancing virtual time does not move it.
  return msgstore_test::doubles().utc;
}

uint32_t cfgUtilsGetUserImtDefaultTTL() {
  return msgstore_test::doubles().ttl;
}

void WatchdogReload() {
  ++msgstore_test::doubles().watchdogReloads;
}

namespace {

bool psramCopy(std::uint32_t address, std::uint32_t length) {
  auto& p = msgstore_test::doubles().psram;
  ++p.copies;
  p.largestCopy = std::max(p.largestCopy, length);
  // The hook runs before failNext is read, so it can make this very copy fail.
  if (p.onCopy) {
    p.onCopy();
  }
  if (address < kQspiRamPoolStart ||
      std::uint64_t{address} + length > std::uint64_t{kQspiRamPoolStart} + kQspiRamPoolSize) {
    // Only counted, not refused: the copy goes on if it fits the memory, and Store::TearDown()
    // expects the count to be 0.
    ++p.outsidePool;
  }
  // The sum is taken in 64 bits: 0xFFFFFFF0 plus 0x20 must not wrap to 0x10 and pass. A copy
  // refused here uses up none of failNext.
  if (std::uint64_t{address} + length > msgstore_test::FakePsram::kSize) {
    return false;
  }
  if (p.failNext > 0) {
    --p.failNext;
    return false;
  }
  return true;
}

}  // namespace

std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address, std::uint32_t length) {
  if (!psramCopy(address, length)) {
    return 0;
  }
  std::memcpy(dest, msgstore_test::doubles().psram.mem.data() + address, length);
  return 1;
}

// Returns 1 on success and 0 on a refused copy, which leaves the memory unchanged.
std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src, std::uint32_t length) {
  if (!psramCopy(address, length)) {
    return 0;
  }
  std::memcpy(msgstore_test::doubles().psram.mem.data() + address, src, length);
  return 1;
}
