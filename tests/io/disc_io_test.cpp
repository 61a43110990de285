// The channel model: thresholds, the filter, edges and their reports, pulse
// counting by mode, periodic reports on UTC multiples, output setting.
#include <gtest/gtest.h>

#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io_fakes.h"

namespace {

using io_fakes::config;

class DiscIo : public ::testing::Test {
 protected:
  void SetUp() override {
    io_fakes::reset();
    tavDiscIoInit();
    tavDiscIoSetReportEvent(io_fakes::countReportEvent);
  }
  void TearDown() override { tavDiscIoSetReportEvent(nullptr); }
  void configure(uint8_t mode, float thres, float hyst, uint32_t filter) {
    config.channels[0] = {.mode = mode, .thres = thres, .hyst = hyst, .filter = filter};
    tavDiscIoLoadConfiguration();
  }
  // Feeds `n` samples of `count` to channel 0 and returns how many reported.
  unsigned feed(uint32_t count, unsigned n) {
    unsigned reports = 0;
    for (unsigned i = 0; i < n; ++i) {
      reports += tavDiscIoProcessIp(0, cycle, count, rising, falling);
      cycle = (cycle + 1) % kIoSampleSlots;
    }
    return reports;
  }
  uint32_t cycle = 0;
  uint8_t rising = 0;
  uint8_t falling = 0;
};

// 5.0 V with 1.0 V of hysteresis: upper 1089, lower 891 counts.
TEST_F(DiscIo, ThresholdsInCountsAndTheDeadBand) {
  configure(kIoModeDigitalInput, 5.0f, 1.0f, 0);
  feed(1088, 1);
  EXPECT_EQ(tavDiscIoGetIpState(0), 0);
  feed(1089, 1);
  EXPECT_EQ(tavDiscIoGetIpState(0), 1);
  feed(892, 5);  // in the dead band: nothing changes
  EXPECT_EQ(tavDiscIoGetIpState(0), 1);
  feed(891, 1);
  EXPECT_EQ(tavDiscIoGetIpState(0), 0);
}

TEST_F(DiscIo, FilterNeedsFPlusOneSamplesAndADeadBandSampleRestarts) {
  configure(kIoModeDigitalInput, 5.0f, 1.0f, 3);
  feed(1200, 3);
  feed(1000, 1);  // dead band resets the high count
  feed(1200, 3);
  EXPECT_EQ(tavDiscIoGetIpState(0), 0);
  feed(1200, 1);
  EXPECT_EQ(tavDiscIoGetIpState(0), 1);
}

struct CountCase {
  uint8_t mode;
  uint8_t rising;
  uint8_t falling;
  uint32_t pulsesPerCycle;
};
// The sampler asks rising counting in 11 and 13, falling in 12 and 13.
constexpr CountCase kCountCases[] = {
    {kIoModeCountRising, 1, 0, 1},
    {kIoModeCountFalling, 0, 1, 1},
    {kIoModeCountChange, 1, 1, 2},
};

TEST_F(DiscIo, PulsesCountedPerMode) {
  for (const CountCase& c : kCountCases) {
    tavDiscIoInit();
    configure(c.mode, 5.0f, 1.0f, 1);
    rising = c.rising;
    falling = c.falling;
    for (int p = 0; p < 5; ++p) {
      EXPECT_EQ(feed(1500, 3), 0u);
      EXPECT_EQ(feed(100, 3), 0u);
    }
    EXPECT_EQ(tavDiscIoGetIpPulseCount(0), 5 * c.pulsesPerCycle) << int(c.mode);
  }
}

TEST_F(DiscIo, EdgesReportedByMode) {
  configure(kIoModeInIntFalling, 5.0f, 1.0f, 0);
  EXPECT_EQ(feed(1500, 1), 0u);  // a rising edge changes the state only
  EXPECT_EQ(tavDiscIoGetIpState(0), 1);
  EXPECT_EQ(feed(100, 1), 1u);
  configure(kIoModeInIntRising, 5.0f, 1.0f, 0);
  EXPECT_EQ(feed(1500, 1), 1u);
  EXPECT_EQ(feed(100, 1), 0u);
  configure(kIoModeInIntChange, 5.0f, 1.0f, 0);
  EXPECT_EQ(feed(1500, 1) + feed(100, 1), 2u);
  configure(kIoModeDigitalInput, 5.0f, 1.0f, 0);
  EXPECT_EQ(feed(1500, 1) + feed(100, 1), 0u);
}

// With upper equal to lower a steady level at the threshold counts as both
// high and low: it would toggle and count a phantom pulse per filter length.
TEST_F(DiscIo, ZeroHysteresisIsRefusedAndAStoredOneMakesNoPhantomPulses) {
  EXPECT_EQ(tavDiscIoThresholdsValid(5.0f, 0.0f), 0);
  EXPECT_EQ(tavDiscIoThresholdsValid(5.0f, -1.0f), 0);
  EXPECT_EQ(tavDiscIoThresholdsValid(0.0f, 0.0f), 0);
  EXPECT_EQ(tavDiscIoThresholdsValid(5.0f, 1.0f), 1);
  configure(kIoModeCountChange, 5.0f, 0.0f, 2);
  rising = falling = 1;
  feed(990, 200);
  EXPECT_LE(tavDiscIoGetIpPulseCount(0), 1u);
  feed(0, 10);
  feed(990, 10);
  EXPECT_EQ(tavDiscIoGetIpState(0), 1);
}

TEST_F(DiscIo, AveragesOverTwentySamples) {
  configure(kIoModeVoltageInput, 5.0f, 1.0f, 0);
  feed(990, 10);
  EXPECT_NEAR(tavDiscIoGetChannelVoltage(0), 2.5f, 1e-4);  // still filling
  feed(990, 10);
  EXPECT_NEAR(tavDiscIoGetChannelVoltage(0), 5.0f, 1e-4);
  EXPECT_NEAR(tavDiscIoGetChannelCurrent(0), 990 * 0.005f, 1e-3);
  EXPECT_EQ(tavDiscIoGetChannelIndex(3), 4u);
  EXPECT_EQ(tavDiscIoGetChannelVoltage(4), 0.0f);
}

TEST_F(DiscIo, PeriodicReportsOnUtcMultiplesOnly) {
  config.channels[1].mode = kIoModeVoltageInput;
  config.channels[1].period = 30;
  tavDiscIoLoadConfiguration();
  tavDiscIoReportProcess(1700000011u);
  EXPECT_EQ(tavDiscIoGetIpReport(1), 0);
  EXPECT_EQ(io_fakes::reportEvents, 0u);
  tavDiscIoReportProcess(1700000010u);
  EXPECT_EQ(tavDiscIoGetIpReport(1), 1);
  EXPECT_EQ(tavDiscIoGetIpReport(0), 0);
  EXPECT_EQ(io_fakes::reportEvents, 1u);
}

TEST_F(DiscIo, OutputStatesAndConfirmation) {
  config.channels[2].mode = kIoModeDigitalOutput;
  config.channels[3].mode = kIoModeOutConfirmed;
  config.channels[3].outConf = 1;
  tavDiscIoLoadConfiguration();
  EXPECT_TRUE(tavDiscIoIsOutput(2));
  EXPECT_TRUE(tavDiscIoIsOutput(3));
  EXPECT_FALSE(tavDiscIoIsOutput(0));
  EXPECT_EQ(tavDiscIoSetOutputState(2, 2), 1);
  EXPECT_EQ(tavDiscIoGetOpState(2), 2);
  EXPECT_EQ(brioIntegIoGetDoState(2), 1);
  EXPECT_EQ(tavDiscIoSetOutputState(2, 3), 0);
  EXPECT_EQ(tavDiscIoGetOpState(2), 2);
  EXPECT_EQ(tavDiscIoSetOutputState(2, 1), 1);
  EXPECT_EQ(tavDiscIoGetOpState(2), 1);
  EXPECT_EQ(tavDiscIoGetIpReport(2), 0);
  EXPECT_EQ(tavDiscIoSetOutputState(3, 0), 0);
  EXPECT_EQ(tavDiscIoGetIpReport(3), 1);  // flagged even when refused
  EXPECT_EQ(tavDiscIoSetOutputState(4, 2), 0);
}

}  // namespace
