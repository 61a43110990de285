// The messaging soak, short: a few dozen messages each way under faults.
// The full thousand run as a benchmark (bench/modem, modem_soak_bench).
#include <gtest/gtest.h>

#include "soak_run.h"

TEST(MessagingSoak, EveryMessageArrivesOnceWholeOrIsReportedFailedAndNothingIsLeftBehind) {
  soak::Options options;
  options.messages = 30;
  options.seed = 16;
  const soak::Result r = soak::run(options);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.moDelivered + r.moFailed, r.moQueued);
  EXPECT_EQ(r.mtReceived + r.mtBadTrailer, r.mtSent);
  EXPECT_GT(r.moDelivered, r.moQueued / 2);
  EXPECT_EQ(r.poolEnd, r.poolStart);
  EXPECT_EQ(r.heapEnd, r.heapStart);
}
