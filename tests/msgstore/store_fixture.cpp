#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "rtos_sim.h"

namespace msgstore_test {

void onTask(const std::function<void()>& fn, std::uint32_t limitMs) {
  ASSERT_TRUE(runOnTask(fn, limitMs)) << "task did not finish within " << limitMs << " ms";
}

void advanceMs(std::uint64_t ms) {
  rtos_sim::runFor(ms * rtos_sim::kUsPerTick);
}

void Store::SetUp() {
  freshKernel();
  onTask([] {
    msgUtil_init();
    // The pool's first descriptor and mutex stay for good: make them now so
    // that they belong to the starting figures.
    qspiRamBlockFree(qspiRamBlockAlloc(1));
  });
  heapBase_ = heapFree();
  poolBase_ = poolFree();
}

void Store::TearDown() {
  EXPECT_EQ(checkAllQueues(), "");
  onTask(emptyEverything);
  EXPECT_EQ(checkAllQueues(), "");
  EXPECT_EQ(poolFree(), poolBase_) << "PSRAM blocks leaked";
  EXPECT_EQ(heapFree(), heapBase_) << "kernel heap leaked";
  EXPECT_EQ(doubles().psram.outsidePool, 0u) << "a copy left the pool";
  EXPECT_TRUE(doubles().kernelChecks.empty()) << "kernel check: " << doubles().kernelChecks.front();
}

}  // namespace msgstore_test
