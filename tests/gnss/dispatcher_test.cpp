// The module as tasksUp starts it: the receivers powered on their lines,
// sentences through both UARTs into the fixes, the clock and the log, and
// the PJLT cache with its cull.
#include <gtest/gtest.h>

#include <string>

#include "Tavik-GNSS-cache.h"
#include "Tavik-GNSS-control.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "main.h"
#include "rtos_sim.h"
#include "sentences.h"

namespace {

using gnss_test::fakes;
using gnss_test::receive;
using gnss_test::runMs;
using gnss_test::sentence;

// GPIO ports are numbered from A = 0, so B is 1, D is 3 and E is 4.
constexpr int kPortB = 1;
constexpr int kPortD = 3;
constexpr int kPortE = 4;
// 2024-01-13 12:00:00 UTC
constexpr uint64_t kNoon = 1705147200;

// Each test starts on a freshly reset module with the RTC set up, but has to call boot or gnssInit
// itself, after it has set the options it wants.
class Receivers : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    MX_RTC_Init();
  }
  void boot() {
    // localM10 is looked at here, so a test has to change it before boot; with 0 the module gets
    // no second port.
    gnssInit(&huart3, fakes().config.localM10 != 0 ? &huart5 : nullptr, &hrtc);
    runMs(120000);  // the receivers. power-up and the STL set-up
  }
  static bool pin(int port, int n) { return hal_sim::outputLevel(port, n); }
  // Only talker and time vary. The date field 130124 is 13 January 2024, so time 120000 gives
  // kNoon.
  static std::string rmc(const char* talker, const char* time) {
    return sentence(std::string(talker) + "RMC," + time +
                    ",A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,");
  }
  static std::string gga(const char* talker) {
    return sentence(std::string(talker) +
                    "GGA,120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,");
  }
};

TEST_F(Receivers, BothStreamingGiveFixesClockAndOneLogNote) {
  boot();
  fakes().appLog.clear();  // the set-up's notes of a receiver that never answered
  EXPECT_TRUE(pin(kPortB, 14));
  EXPECT_TRUE(pin(kPortD, 1));
  EXPECT_TRUE(pin(kPortE, 6));
  EXPECT_EQ(gnssRtcGetUtc(), 0u);
  // The GGA says 120000 but the RMC 115959, so kNoon - 1 shows that the clock follows the RMC,
  // which carries the date as well.
  receive(5, gga("GN") + rmc("GN", "115959"));
  EXPECT_EQ(gnssGetFixQuality(), 1);
  EXPECT_EQ(gnssRtcGetUtc(), kNoon - 1);  // no APNT time yet: GNSS sets it
  EXPECT_TRUE(fakes().appLog.empty());    // the APNT fix is the selected one
  // 5030.0000 N is 50 degrees 30 minutes, hence 50.5; 00100.0000 W is 1 degree west, hence -1.0.
  receive(3, gga("GP") + rmc("GP", "120000"));
  EXPECT_EQ(gnssRtcGetUtc(), kNoon);
  EXPECT_DOUBLE_EQ(gnssApntGetFixLat(), 50.5);
  ASSERT_EQ(fakes().appLog.size(), 1u);
  EXPECT_EQ(fakes().appLog[0],
            "Valid position acquired. Lat: 50.500000 Long: -1.000000 Alt: 15.500000");
  // A further fix one second later must not add a second note while the position stays valid.
  receive(3, gga("GP") + rmc("GP", "120001"));
  EXPECT_EQ(fakes().appLog.size(), 1u);
  EXPECT_EQ(bGnssOk, 1);
}

TEST_F(Receivers, PjltRecordsAndTheCacheUnderItsOptions) {
  fakes().config.sviDuration = 30;
  fakes().config.pjltstat = 1;
  boot();
  receive(3, sentence("PJLTSTAT,0,0,120,118") + sentence("PJLTSVI,1,2,3"));
  EXPECT_EQ(gnssGetStlBursts(), 120);
  EXPECT_EQ(gnssGetStlProcBursts(), 118);
  ASSERT_NE(cachedSentenceLstStart, nullptr);
  EXPECT_EQ(cachedSentenceLstStart, cachedSentenceLstEnd);  // PJLTSVI's option is off
  EXPECT_EQ(cachedNmeaSize, static_cast<int32_t>(sentence("PJLTSTAT,0,0,120,118").size()));
  // The block's start is an offset that the PSRAM fake uses directly as an index into its vector.
  const uint32_t start = cachedSentenceLstStart->block->start;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fakes().psram.data() + start), 4), "$PJL");
}

TEST_F(Receivers, CullKeepsTwiceTheDurationAndTheCeiling) {
  fakes().config.sviDuration = 30;
  fakes().config.pjltstat = 1;
  boot();
  // The entries' ages are measured against the UTC clock, so an RMC has to set it before the first
  // sentence is cached.
  receive(3, rmc("GP", "120000"));
  ASSERT_NE(gnssRtcGetUtc(), 0u);
  uint32_t oldestAge = 0;
  for (int s = 0; s < 200; ++s) {
    receive(3, sentence("PJLTVEL,1,2,3," + std::to_string(s)));
    // 995 ms plus the line time and the 5 ms inside receive make each pass about one second, so
    // the loop spans some 200 s and several culls.
    runMs(995);
    const uint32_t now = static_cast<uint32_t>(gnssRtcGetUtc());
    if (cachedSentenceLstStart != nullptr && now - cachedSentenceLstStart->time > oldestAge)
      oldestAge = now - cachedSentenceLstStart->time;
  }
  // Culled every 30 s of what is older than 60 s: never older than 90 s.
  EXPECT_GT(oldestAge, 60u);
  // The limit is 91 and not 90 because both times are whole seconds and their difference can be
  // one too high.
  EXPECT_LE(oldestAge, 91u);
  // Far more than the ceiling: one cull brings it below.
  const std::string big = sentence("PJLTSVI," + std::string(900, '7'));
  // Sixty sentences of over 900 characters come to more than 54,000 bytes. All are new, so the 60
  // s age limit alone would drop none of them; the size has to do it.
  ASSERT_TRUE(gnss_test::runOnTask([&] {
    for (int i = 0; i < 60; ++i)
      gnssCacheNmeaSentence(big.c_str(), static_cast<uint32_t>(big.size()));
    gnssCullCachedSentences(gnssRtcGetUtc(), 60);
  }));
  EXPECT_LT(cachedNmeaSize, kCachedNmeaCeiling);
  EXPECT_GT(fakes().watchdogReloads, 0u);
}

// A failed copy must leave no trace: no list entry, no bytes counted, and the block back in the
// pool, whose free space is whole again.
TEST_F(Receivers, FailedPsramCopyDropsTheSentence) {
  ASSERT_TRUE(gnss_test::runOnTask([] {
    gnssCacheCreate();
    fakes().psramFailNext = 1;
    gnssCacheNmeaSentence("$PJLTSTAT*00\r\n", 14);
  }));
  EXPECT_EQ(cachedSentenceLstStart, nullptr);
  EXPECT_EQ(cachedNmeaSize, 0);
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), kQspiRamPoolSize);
}

// The clock is never run here, so the semaphore must come from gnssInit itself and not from a task
// that starts later.
TEST_F(Receivers, CacheLockExistsBeforeAnyTaskRuns) {
  gnssInit(&huart3, &huart5, &hrtc);
  EXPECT_NE(gnssCacheSem, nullptr);
}

// Without the STL receiver the M10 goes in as the first port. Its own fix then brings the log
// note, which it does not do when both receivers are present.
TEST_F(Receivers, SingleM10WithoutStl) {
  fakes().config.stlFitted = 0;
  gnssInit(&huart5, nullptr, &hrtc);
  runMs(30000);
  EXPECT_FALSE(pin(kPortB, 14));
  EXPECT_TRUE(pin(kPortD, 1));
  receive(5, gga("GP") + rmc("GP", "120000"));
  EXPECT_EQ(gnssFixData.ggaValid, 1);
  EXPECT_EQ(gnssRtcGetUtc(), kNoon);
  EXPECT_EQ(fakes().appLog.size(), 1u);
}

TEST_F(Receivers, DisabledGnssKeepsTheSupplyOff) {
  fakes().config.gnssEnabled = 0;
  boot();
  EXPECT_FALSE(pin(kPortD, 1));
  EXPECT_EQ(bGnssEnabled, 0);
  EXPECT_EQ(bGnssInitalised, 1);
}

}  // namespace
