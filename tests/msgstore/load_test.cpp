// 10000 messages through every queue with the kernel heap failing at random
// and PSRAM copies failing at random, on the test doubles' PSRAM.
#include <gtest/gtest.h>

#include "load_run.h"
#include "rtos_sim.h"
#include "store_fixture.h"

using namespace msgstore_test;

namespace {

TEST_F(Store, TenThousandMessagesUnderFailuresLeaveNothingBehind) {
  LoadRun load(poolBase_, [] { doubles().psram.failNext = 1; });
  onTask([&] { load.run(10000); }, 600000);
  EXPECT_EQ(load.made(), 10000u);
  EXPECT_GT(load.refused(), 100u) << "the failures were not exercised";
  EXPECT_GT(load.peak(), 1000u) << "the queues never grew large";
  RecordProperty("peak_messages", static_cast<int>(load.peak()));

  // Once the clock is set the housekeeping task trims the history too.
  doubles().utc = 1700000000;
  rtos_sim::runFor((10000 + 10 * std::uint64_t{sntMsgLst.count} + 20000) * rtos_sim::kUsPerTick);
  EXPECT_LE(sntMsgLst.count, kMsgHistoryLimit);
  EXPECT_EQ(checkAllQueues(), "");
}

}  // namespace
