// The fix store's apply rules, the RTC from GNSS time and the getters, on
// the HAL stand-in's RTC.
#include <gtest/gtest.h>

#include <string>

#include "FreeRTOS.h"
#include "Tavik-GNSS-store.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "main.h"
#include "rtos_sim.h"
#include "sentences.h"

namespace {

using gnss_test::fakes;
using gnss_test::sentence;

// Checks the fix store from NMEA text without going through the receive task. A test first calls
// start, which tells the store whether an STL receiver is fitted, then feed, which parses one
// sentence and hands the frame to the apply function for its type. Results are read from the two
// shared fixes, gnssFixData and apntFixData, through the getters, and from the RTC, which runs on
// as simulated time is advanced.
class FixStore : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    MX_RTC_Init();
  }
  void start(bool stl) { gnssStoreInit(&hrtc, stl); }

  // As the receive task does: identify, scan, apply.
  static void feed(const std::string& body) {
    const std::string s = sentence(body);
    const int kind = nmeaSentenceId(s.c_str(), s.size());
    if (kind == kNmeaGga) {
      NmeaGgaFrame f{};
      const bool ok = nmeaParseGga(&f, s.c_str());
      // The frame is passed on even when parsing failed; ok carries the outcome, so what to do
      // with a bad sentence is left to the apply function.
      gnssApplyGga(f, ok, s.c_str());
    } else if (kind == kNmeaRmc) {
      NmeaRmcFrame f{};
      const bool ok = nmeaParseRmc(&f, s.c_str());
      gnssApplyRmc(f, ok, s.c_str());
    }
  }
  static void advanceSeconds(unsigned s) {
    // Simulated time counts in microseconds. One runUntil may return before end, so it is repeated
    // until the clock gets there.
    const rtos_sim::Time end = rtos_sim::now() + s * 1000000ull;
    while (rtos_sim::now() < end) rtos_sim::runUntil(end);
  }
};

// NMEA packs degrees and minutes together: 5030.0000 is 50 degrees 30 minutes, 50 + 30/60 = 50.5,
// and W turns 00100.0000 into -1.0.
constexpr const char* kGpGga = "GPGGA,120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,";
constexpr const char* kGnGga = "GNGGA,120000,4000.0000,N,00200.0000,E,2,11,0.8,20.0,M,46.0,M,,";
constexpr const char* kGpRmc = "GPRMC,120000,A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,";
// 2024-01-13 12:00:00 UTC
constexpr uint64_t kNoon = 1705147200;

// GP sentences go to the APNT fix and GN sentences to the GNSS fix, so the two positions must not
// mix.
TEST_F(FixStore, TalkerPicksTheFixWithAnStlReceiver) {
  start(true);
  feed(kGpGga);
  feed(kGnGga);
  EXPECT_EQ(apntFixData.ggaValid, 1);
  EXPECT_FLOAT_EQ(apntFixData.latitude, 50.5f);
  EXPECT_FLOAT_EQ(apntFixData.longitude, -1.0f);
  EXPECT_EQ(apntFixData.source, 1);
  EXPECT_EQ(apntFixData.satellites, 7);
  EXPECT_FLOAT_EQ(apntFixData.geoidSeparation, 47.0f);
  EXPECT_EQ(gnssFixData.ggaValid, 1);
  EXPECT_EQ(gnssGetFixSource(), 4);
  EXPECT_EQ(gnssGetFixQuality(), 2);
  EXPECT_DOUBLE_EQ(gnssGetFixLat(), 40.0);
  // The HDOP has float precision: the double 0.8 differs from the widened 0.8f by more than
  // EXPECT_DOUBLE_EQ allows.
  EXPECT_DOUBLE_EQ(gnssGetFixHdop(), static_cast<double>(0.8f));
  // Quality 0 from the STL receiver clears only the APNT fix.
  feed("GPGGA,120001,,,,,0,00,,,M,,M,,");
  EXPECT_EQ(apntFixData.ggaValid, 0);
  EXPECT_FLOAT_EQ(apntFixData.latitude, 0.0f);
  EXPECT_EQ(gnssFixData.ggaValid, 1);
}

TEST_F(FixStore, WithoutAnStlReceiverEveryTalkerFeedsTheGnssFix) {
  start(false);
  feed(kGpGga);
  EXPECT_EQ(gnssFixData.ggaValid, 1);
  EXPECT_EQ(apntFixData.ggaValid, 0);
  feed("GLGGA,120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,");
  EXPECT_EQ(gnssGetFixSource(), 3);
  feed("GQGGA,120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,");
  EXPECT_EQ(gnssGetFixSource(), 3);  // unknown talkers leave the source
  // The sentence from the unknown talker still gives notice: three sentences, three notices.
  EXPECT_EQ(fakes().fixNotices, 3u);
}

TEST_F(FixStore, VoidRmcClearsTheGnssFixOnly) {
  start(true);
  feed(kGpRmc);
  feed("GNRMC,120000,A,4000.0000,N,00200.0000,E,1.0,90.0,130124,,");
  ASSERT_EQ(gnssFixData.rmcValid, 1);
  ASSERT_EQ(apntFixData.rmcValid, 1);
  // Although its talker is GP, the void sentence clears the GNSS fix, while the APNT fix keeps its
  // flag and time.
  feed("GPRMC,120001,V,,,,,,,130124,,");
  EXPECT_EQ(gnssFixData.rmcValid, 0);
  EXPECT_EQ(apntFixData.rmcValid, 1);
  EXPECT_EQ(gnssApntGetFixTime(), kNoon);
  EXPECT_EQ(gnssGetFixTime(), 0u);
}

TEST_F(FixStore, GnssTimeSetsTheClockOnlyWhileTheApntFixHasNone) {
  start(true);
  EXPECT_EQ(gnssRtcGetUtc(), 0u);
  feed("GNRMC,100000,A,4000.0000,N,00200.0000,E,1.0,90.0,130124,,");
  EXPECT_EQ(gnssRtcGetUtc(), kNoon - 7200);
  feed(kGpRmc);
  EXPECT_EQ(gnssRtcGetUtc(), kNoon);
  // The APNT fix now has a time, so this 10:00 sentence updates the GNSS fix time, two hours
  // behind, but no longer moves the clock.
  feed("GNRMC,100000,A,4000.0000,N,00200.0000,E,1.0,90.0,130124,,");
  EXPECT_EQ(gnssRtcGetUtc(), kNoon);
  EXPECT_EQ(gnssGetFixTime(), kNoon - 7200);
  // The RTC holds a weekday: 2024-01-13 was a Saturday.
  RTC_TimeTypeDef t{};
  RTC_DateTypeDef d{};
  // Time is read before date because reading the time latches the calendar registers until the
  // date is read.
  HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
  HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
  EXPECT_EQ(d.WeekDay, RTC_WEEKDAY_SATURDAY);
  advanceSeconds(3);
  EXPECT_EQ(gnssRtcGetUtc(), kNoon + 3);
}

TEST_F(FixStore, RmcWithoutDateOrTimeLeavesTheClockUnset) {
  start(false);
  feed("GPRMC,120000,A,5030.0000,N,00100.0000,W,3.5,45.0,,,");
  EXPECT_EQ(gnssRtcGetUtc(), 0u);
  feed("GPRMC,,A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,");
  EXPECT_EQ(gnssRtcGetUtc(), 0u);
  EXPECT_EQ(gnssGetFixTime(), 0u);
  EXPECT_DOUBLE_EQ(gnssGetFixLat(), 50.5);  // the position still counts
  // A date the RTC cannot hold is not trusted either.
  feed("GPRMC,120000,A,5030.0000,N,00100.0000,W,3.5,45.0,300224,,");
  feed("GPRMC,250000,A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,");
  EXPECT_EQ(gnssRtcGetUtc(), 0u);
}

TEST_F(FixStore, CourseAndSpeed) {
  start(false);
  struct Case {
    const char* course;
    float expected;
  };
  // An empty course becomes -1, which cannot be taken for a heading as 0.0 could; -10 is wrapped
  // to -10 + 360 = 350.
  const Case cases[] = {{"", -1.0f}, {"-10", 350.0f}, {"359.9", 359.9f}, {"0.0", 0.0f}};
  for (const Case& c : cases) {
    feed(std::string("GPRMC,120000,A,5030.0000,N,00100.0000,W,3.5,") + c.course + ",130124,,");
    EXPECT_FLOAT_EQ(gnssFixData.course, c.expected) << c.course;
  }
  EXPECT_DOUBLE_EQ(gnssGetFixSpeed(), 3.5);
}

TEST_F(FixStore, SetFixSetsTheClockAndBothFlags) {
  start(false);
  gnssSetFix(1700000000, 1.5f, -2.5f, 30.0f);
  EXPECT_EQ(gnssRtcGetUtc(), 1700000000u);
  EXPECT_EQ(gnssGetFixTime(), 1700000000u);
  EXPECT_EQ(gnssFixData.ggaValid, 1);
  EXPECT_DOUBLE_EQ(gnssGetFixAlt(), 30.0);
  EXPECT_EQ(fakes().fixNotices, 1u);
  advanceSeconds(2);
  EXPECT_EQ(gnssRtcGetUtc(), 1700000002u);
  gnssApntSetFix(1700000100, 3.0f, 4.0f, 5.0f);
  EXPECT_EQ(gnssApntGetFixTime(), 1700000100u);
  // Outside the RTC's years nothing changes.
  gnssSetFix(4102444800, 9.0f, 9.0f, 9.0f);  // 2100-01-01
  EXPECT_DOUBLE_EQ(gnssGetFixLat(), 1.5);
  EXPECT_EQ(fakes().fixNotices, 2u);
}

TEST_F(FixStore, PositionJsonOfTheSelectedFix) {
  start(true);
  auto json = [] {
    char* s = gnssGetPositionJson();
    std::string out = s != nullptr ? s : "(null)";
    vPortFree(s);
    return out;
  };
  EXPECT_EQ(json(), "{\"fix\":false}");
  feed(kGnGga);
  EXPECT_EQ(json(), "{\"fix\":false}");
  // Altitude is cut towards zero, so -15.7 gives -15 and not -16.
  feed("GPGGA,120000,5030.0000,S,00100.0000,W,1,07,1.2,-15.7,M,47.0,M,,");
  EXPECT_EQ(json(), "{\"fix\":true,\"latitude\":-50.5,\"longitude\":-1.0,\"altitude\":-15}");
}

TEST(Calendar, SecondsAndCalendarRoundTrip) {
  struct Case {
    int64_t utc;
    int year, mon, mday, wday;
  };
  // Fields follow struct tm: years from 1900, months from 0, weekdays from Sunday as 0, so
  // 1970-01-01 is 70, 0, 1 and Thursday 4. The year 2000 has a leap day because it divides by 400.
  const Case cases[] = {
      {0, 70, 0, 1, 4},
      {951782400, 100, 1, 29, 2},    // 2000-02-29, Tuesday
      {1700000000, 123, 10, 14, 2},  // 2023-11-14
      {4102444799, 199, 11, 31, 4},  // 2099-12-31 23:59:59
  };
  for (const Case& c : cases) {
    const GnssTime t = gnssTimeFromUtc(c.utc);
    EXPECT_EQ(t.tm_year, c.year) << c.utc;
    EXPECT_EQ(t.tm_mon, c.mon) << c.utc;
    EXPECT_EQ(t.tm_mday, c.mday) << c.utc;
    EXPECT_EQ(t.tm_wday, c.wday) << c.utc;
    EXPECT_EQ(gnssUtcFromTime(t), c.utc);
  }
}

}  // namespace
