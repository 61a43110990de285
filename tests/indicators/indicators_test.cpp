// The LED patterns for each modem state in virtual time, LEDs switched off
// and on by the configuration, and the buzzer's notes on timer 4.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "hal_sim.h"
#include "indicators/Tavik-led-task.h"
#include "rtos_sim.h"
#include "stm32l4xx_hal.h"

namespace {
uint8_t ledsEnabled = 1;
uint8_t buzzerEnabled = 0;
osThreadId_t registered = nullptr;
}  // namespace

void cfgRegisterThreadToNotify(osThreadId_t thread) {
  registered = thread;
}
uint8_t cfgUtilsIsLedsEnabled() {
  return ledsEnabled;
}
uint8_t cfgUtilsIsBuzzerEnabled() {
  return buzzerEnabled;
}

namespace {

constexpr int kPortE = 4;
// Lit while low.
bool lit(int pin) {
  return !hal_sim::outputLevel(kPortE, pin);
}
struct Leds {
  bool red, run, blue;
  bool operator==(const Leds&) const = default;
};
Leds leds() {
  return {lit(2), lit(3), lit(4)};
}

class Indicators : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    hal_sim::resetForTest();
    hal_sim::setOutputStopsRun(false);
    osKernelInitialize();
    ledsEnabled = 1;
    buzzerEnabled = 0;
    bBuzzerState = 0;
    bLedsEnabled = 0;
    registered = nullptr;
  }
  void TearDown() override { indicatorsDeinit(); }
  static void runMs(uint64_t ms) { rtos_sim::runFor(ms * rtos_sim::kUsPerTick); }
  // The LEDs sampled every 125 ms over `ms`.
  static std::vector<Leds> watch(uint64_t ms) {
    std::vector<Leds> seen;
    for (uint64_t t = 0; t < ms; t += 125) {
      runMs(125);
      seen.push_back(leds());
    }
    return seen;
  }
};

struct Pattern {
  uint8_t modemState;
  int blue;  // 0 dark, 1 blinking, 2 steady
  int red;
};
constexpr Pattern kPatterns[] = {
    {0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 1, 1}, {7, 0, 0},
};

// Blinking: 250 ms on, 250 ms off; red and blue alternate when both blink.
TEST_F(Indicators, PatternsFollowTheModemState) {
  indicatorsInit();
  runMs(1);
  for (const Pattern& p : kPatterns) {
    indicatorsIridState(p.modemState);
    runMs(500);  // settle on the new state
    const std::vector<Leds> seen = watch(2000);
    int blueOn = 0, redOn = 0, both = 0;
    std::vector<int> runs{1};  // lengths of the blue LED's runs of one level
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].run);
      blueOn += seen[i].blue;
      redOn += seen[i].red;
      both += seen[i].blue && seen[i].red;
      if (i > 0) {
        if (seen[i].blue != seen[i - 1].blue) {
          runs.push_back(1);
        } else {
          ++runs.back();
        }
      }
    }
    const int n = static_cast<int>(seen.size());
    const int expectBlue = p.blue == 2 ? n : p.blue == 1 ? n / 2 : 0;
    const int expectRed = p.red == 2 ? n : p.red == 1 ? n / 2 : 0;
    EXPECT_EQ(blueOn, expectBlue) << int(p.modemState);
    EXPECT_EQ(redOn, expectRed) << int(p.modemState);
    if (p.blue == 1) {
      // 250 ms on, 250 ms off: every run but the first and last is two samples.
      ASSERT_GE(runs.size(), 7u) << int(p.modemState);
      for (size_t r = 1; r + 1 < runs.size(); ++r) EXPECT_EQ(runs[r], 2) << int(p.modemState);
    }
    EXPECT_EQ(both, 0) << int(p.modemState);
  }
}

TEST_F(Indicators, DisabledLedsStayDarkAndComeBackWithinASecond) {
  ledsEnabled = 0;
  indicatorsInit();
  indicatorsIridState(2);
  for (const Leds& l : watch(3000)) EXPECT_EQ(l, (Leds{false, false, false}));
  ledsEnabled = 1;
  ASSERT_NE(registered, nullptr);
  osThreadFlagsSet(registered, CFG_FLAG_LEDS);
  runMs(1000);
  EXPECT_EQ(leds(), (Leds{false, true, true}));
  ledsEnabled = 0;
  osThreadFlagsSet(registered, CFG_FLAG_LEDS);
  runMs(500);
  EXPECT_EQ(leds(), (Leds{false, false, false}));
}

TEST_F(Indicators, NoBuzzerTaskUnlessEnabled) {
  indicatorsInit();
  std::array<rtos_sim::ThreadInfo, 8> threads{};
  const size_t n = rtos_sim::listThreads(threads.data(), threads.size());
  for (size_t i = 0; i < n; ++i) EXPECT_STRNE(threads[i].name, "_buzTask");
}

// 100 kHz timer clock: entry 382 is 261.8 Hz, 101 is 990.1 Hz; the tune
// plays on both channels, each note at half duty.
TEST_F(Indicators, BuzzerPlaysTheTuneAtTheScaleFrequencies) {
  EXPECT_NEAR(double(kBuzzerClockHz) / kBuzzerScale[0], 261.8, 0.05);
  EXPECT_NEAR(double(kBuzzerClockHz) / kBuzzerScale[23], 990.1, 0.05);
  buzzerEnabled = 1;
  bBuzzerState = 1;
  indicatorsInit();
  const TIM_TypeDef* tim = TIM4;
  std::vector<double> heard;
  for (int ms = 0; ms < 5000 && heard.size() < 16; ++ms) {
    runMs(1);
    const bool sounding = (tim->CCER & ((1U << TIM_CHANNEL_1) | (1U << TIM_CHANNEL_2))) ==
                          ((1U << TIM_CHANNEL_1) | (1U << TIM_CHANNEL_2));
    if (!sounding) continue;
    const double hz = 12.5e6 / (tim->PSC + 1) / (tim->ARR + 1);
    if (heard.empty() || buzzerNote != heard.size() - 1) {
      heard.push_back(hz);
      EXPECT_EQ(tim->CCR1, (tim->ARR + 1) / 2);
      EXPECT_EQ(tim->CCR2, (tim->ARR + 1) / 2);
    }
  }
  ASSERT_EQ(heard.size(), 16u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_NEAR(heard[i], double(kBuzzerClockHz) / kBuzzerScale[kBuzzerTune[i].scaleIndex], 0.01)
        << i;
  bBuzzerState = 0;
  runMs(7000);
  EXPECT_EQ(tim->CCER & 0x11U, 0u);
}

}  // namespace
