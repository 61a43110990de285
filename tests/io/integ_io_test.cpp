// The sampling task: levels at the ADC reach the channel states within the
// filter time, pins follow the modes, a mode change within one pass, edge
// reports and the MCU temperature.
#include <json-c/json.h>

#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io_rig.h"
#include "stm32l4xx_hal.h"

namespace {

using io_fakes::config;

// ADC inputs of the four channels.
constexpr int kAdcInput[4] = {12, 13, 14, 15};

class IntegIo : public IoRig {
 protected:
  void start() {
    tavDiscIoSetReportEvent(io_fakes::countReportEvent);
    brioIntegIoInit();
    ASSERT_EQ(io_fakes::registeredCount, 1u);
  }
  void TearDown() override {
    brioIntegIoDeinit();
    tavDiscIoSetReportEvent(nullptr);
    for (int ch = 0; ch < 4; ++ch) brioIntegIoSetDoState(ch, 0);
  }
  static void level(int ch, double volts) {
    hal_sim::setAdcLevel(kAdcInput[ch], static_cast<uint16_t>(volts * 198.0));
  }
};

TEST_F(IntegIo, McuTemperatureIsZeroBeforeTheTaskRuns) {
  EXPECT_EQ(brioIo_getMcuTemp(), 0.0f);
}

// TS_CAL1 1000, TS_CAL2 1300, a sample of 1500 counts (0.75 V): 37.9 C.
TEST_F(IntegIo, McuTemperatureFromTheFactoryCalibration) {
  hal_sim::Config cfg;
  cfg.tsCal1 = 1000;
  cfg.tsCal2 = 1300;
  boot(cfg);
  hal_sim::setAdcLevel(ADC_CHANNEL_TEMPSENSOR, 1500);
  start();
  runMs(20);
  EXPECT_NEAR(brioIo_getMcuTemp(), 37.9f, 0.05f);
}

// Filter 3: a level crossing the threshold shows after 4 samples (20 ms),
// not after 3; each channel on its own input.
TEST_F(IntegIo, EachChannelCrossesItsThresholdsWithinTheFilterTime) {
  for (auto& c : config.channels) c = {.mode = kIoModeInIntChange, .thres = 5.0f, .hyst = 1.0f, .filter = 3};
  for (int ch = 0; ch < 4; ++ch) level(ch, 0.0);
  start();
  runMs(50);
  for (int ch = 0; ch < 4; ++ch) {
    const unsigned before = io_fakes::reportEvents;
    level(ch, 5.6);  // above the upper threshold (5.5 V)
    runMs(15);
    EXPECT_EQ(tavDiscIoGetIpState(ch), 0) << ch;
    runMs(10);
    EXPECT_EQ(tavDiscIoGetIpState(ch), 1) << ch;
    EXPECT_EQ(tavDiscIoGetIpReport(ch), 1) << ch;
    EXPECT_EQ(io_fakes::reportEvents, before + 1) << ch;
    level(ch, 4.8);  // dead band
    runMs(50);
    EXPECT_EQ(tavDiscIoGetIpState(ch), 1) << ch;
    level(ch, 4.4);
    runMs(25);
    EXPECT_EQ(tavDiscIoGetIpState(ch), 0) << ch;
    for (int other = 0; other < 4; ++other) {
      if (other != ch) {
        EXPECT_EQ(tavDiscIoGetIpState(other), 0) << ch << " " << other;
      }
    }
  }
}

TEST_F(IntegIo, PinsFollowTheModeAndAChangeTakesOneCycle) {
  config.channels[0].mode = kIoModeDigitalOutput;
  config.channels[1].mode = kIoModeCountRising;
  config.channels[2].mode = kIoModeCurrentInput;
  start();
  runMs(1);
  // As the management's output update sets it: 2 on, 1 off.
  ASSERT_EQ(tavDiscIoSetOutputState(0, 2), 1);
  runMs(5);
  EXPECT_TRUE(pin(kPortB, 2));    // channel 0 output on
  EXPECT_FALSE(pin(kPortF, 11));  // channel 0 current mode off
  EXPECT_TRUE(pin(kPortE, 8));    // channel 1 input mode
  EXPECT_FALSE(pin(kPortG, 0));   // channel 1 output low
  EXPECT_TRUE(pin(kPortE, 10));   // channel 2 current mode
  EXPECT_FALSE(pin(kPortE, 11));
  ASSERT_EQ(tavDiscIoSetOutputState(0, 1), 1);
  runMs(5);
  EXPECT_FALSE(pin(kPortB, 2));
  ASSERT_EQ(tavDiscIoSetOutputState(0, 2), 1);
  runMs(5);
  ASSERT_TRUE(pin(kPortB, 2));

  config.channels[0].mode = kIoModeCurrentInput;
  io_fakes::raiseFlag(0x0020);
  runMs(5);
  EXPECT_FALSE(pin(kPortB, 2));
  EXPECT_TRUE(pin(kPortF, 11));
}

TEST_F(IntegIo, PulsesAtTheInputAreCounted) {
  config.channels[3] = {.mode = kIoModeCountChange, .thres = 5.0f, .hyst = 1.0f, .filter = 1};
  start();
  runMs(20);
  for (int p = 0; p < 7; ++p) {
    level(3, 10.0);
    runMs(20);
    level(3, 0.0);
    runMs(20);
  }
  EXPECT_EQ(tavDiscIoGetIpPulseCount(3), 14u);
  EXPECT_EQ(io_fakes::reportEvents, 0u);  // counting does not report
}

TEST_F(IntegIo, WorkingScansLeaveTheSelfTestSectionEmpty) {
  start();
  runMs(50);
  EXPECT_EQ(brioIntegIoFailedScans(), 0u);
  json_object* report = json_object_new_object();
  brioIntegIoSelfTest(report);
  EXPECT_STREQ(json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN), "{\"GPIO\":{}}");
  json_object_put(report);
}

}  // namespace
