// The spoofing checks in-process: each condition against its persistence
// time (up-time set by hand), the alert texts as gpsdecode reads the
// message 14 sentences on the host port, and the 10 s test injections.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Tavik-GNSS-spoof.h"
#include "Tavik-GNSS-store.h"
#include "Tavik-GNSS.h"
#include "aivdm.h"
#include "core/Tavik-default-task.h"
#include "fakes.h"
#include "n2k_frames.h"
#include "rtos_sim.h"

namespace {

using gnss_test::fakes;

constexpr int64_t kNoon = 1705147200;

GnssFix fixAt(float lat, float lon, int64_t utc) {
  GnssFix f{};
  f.rmcValid = 1;
  f.ggaValid = 1;
  f.latitude = lat;
  f.longitude = lon;
  f.time = gnssTimeFromUtc(utc);
  return f;
}

// The alert texts sent so far, as gpsdecode reads them.
std::vector<std::string> alerts() {
  std::vector<std::string> out;
  if (aivdm::gpsdecodePath().empty()) return out;
  for (json_object* o : aivdm::gpsdecode(fakes().hostOut)) {
    EXPECT_EQ(aivdm::num(o, "type"), 14);
    EXPECT_EQ(aivdm::num(o, "mmsi"), 987654321);
    out.push_back(aivdm::str(o, "text"));
    json_object_put(o);
  }
  return out;
}

class Spoof : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    apntFixData = fixAt(50.0f, -1.0f, kNoon);
    gnssFixData = apntFixData;
    pjltPosFrame.scaled[15] = {3, 1};  // PFOM 3: 75 m
    upTimeSecs = 100;
  }
  // One check a second for `seconds`, from the present up-time.
  void checks(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      gnssCheckSpoof(0);
      upTimeSecs += 1;
      apntFixData.time = gnssTimeFromUtc(gnssUtcFromTime(apntFixData.time) + 1);
      if (gnssFixData.rmcValid != 0)
        gnssFixData.time = gnssTimeFromUtc(gnssUtcFromTime(gnssFixData.time) + 1);
    }
  }
  static void moveGnssNorth(double metres) {
    gnssFixData.latitude = static_cast<float>(50.0 + metres * 8.983112e-06);
  }
  size_t sentences() const { return aivdm::splitSentences(fakes().hostOut).size(); }
};

TEST_F(Spoof, Distance) {
  EXPECT_NEAR(gnssPositionDifferenceMetres(0, 0, 0, 1), 111195.0f, 5.0f);
  EXPECT_EQ(gnssPositionDifferenceMetres(50, -1, 50, -1), 0.0f);
}

TEST_F(Spoof, PositionBeyondTheScaledEstimateAfterItsPersistence) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.posCompTimer = 5;
  fakes().config.epeScale = 2.0;
  moveGnssNorth(149);
  checks(20);
  EXPECT_EQ(sentences(), 0u) << fakes().hostOut;  // inside 150 m
  moveGnssNorth(151.2);
  checks(5);
  EXPECT_EQ(sentences(), 0u);  // not yet 5 s
  checks(1);
  EXPECT_EQ(alerts(), std::vector<std::string>{"GNSS SPOOFING DETECTED: 151 METRES FROM APNT"});
  // Enduring: again about once a period (a new episode starts a second
  // after the issue).
  checks(12);
  EXPECT_EQ(alerts().size(), 3u);
}

TEST_F(Spoof, OneAgreeingCallRestartsThePeriod) {
  fakes().config.posCompTimer = 5;
  moveGnssNorth(300);
  checks(4);
  moveGnssNorth(0);
  checks(1);
  moveGnssNorth(300);
  checks(5);
  EXPECT_EQ(sentences(), 0u);
  checks(1);
  EXPECT_EQ(sentences(), 1u);
}

TEST_F(Spoof, LostGnssFixIsSignalLossNotSpoofing) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.posCompTimer = 3;
  fakes().config.posValidityTimer = 4;
  fakes().config.utcDiffTimer = 3;
  gnssFixData = GnssFix{};  // a lost fix is cleared to 0,0
  checks(5);
  EXPECT_EQ(alerts(), std::vector<std::string>{"GNSS SIGNAL LOST"});
}

TEST_F(Spoof, TimeDifferenceAtTheLimit) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.utcDiffTimer = 3;
  fakes().config.utcDiffLimit = 5;
  gnssFixData.time = gnssTimeFromUtc(kNoon + 4);
  checks(10);
  EXPECT_EQ(sentences(), 0u);
  gnssFixData.time = gnssTimeFromUtc(gnssUtcFromTime(gnssFixData.time) + 1);  // now 5 s ahead
  checks(4);
  EXPECT_EQ(alerts(), std::vector<std::string>{"GNSS TIME SPOOFING DETECTED: 5 S"});
}

TEST_F(Spoof, PfomNineIsAnUnstableApnt) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.posCompTimer = 2;
  fakes().config.epeScale = 1.0;
  pjltPosFrame.scaled[15] = {9, 1};  // 5000 m: the agreeing pair stays inside
  checks(3);
  EXPECT_EQ(alerts(), std::vector<std::string>{"APNT SIGNAL UNSTABLE"});
}

TEST_F(Spoof, NothingWithoutAValidApntFixOrForAnAgreeingPair) {
  fakes().config.posCompTimer = 1;
  fakes().config.utcDiffTimer = 1;
  fakes().config.posValidityTimer = 1;
  checks(30);  // agreeing, PFOM 3
  EXPECT_EQ(sentences(), 0u);
  moveGnssNorth(1000);
  apntFixData.ggaValid = 0;
  checks(30);
  EXPECT_EQ(sentences(), 0u);
  EXPECT_EQ(aisPositionAlert, 0u);
}

// Any other output: the alert as an NMEA 2000 safety broadcast (PGN
// 129802) carrying the text's own length, no AIVDM; the APNT-unstable
// condition sends nothing there.
TEST_F(Spoof, OtherOutputsSendTheAlertAsPgn129802) {
  fakes().config.posCompTimer = 1;
  moveGnssNorth(1000);
  for (int i = 0; i < 5; ++i) {
    gnssCheckSpoof(1);
    upTimeSecs += 1;
  }
  EXPECT_EQ(fakes().hostOut.find("AIVDM"), std::string::npos);
  int bad = 0;
  const auto messages = gnss_test::n2kMessages(gnss_test::canFrames(fakes().hostOut, &bad));
  EXPECT_EQ(bad, 0);
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) {
    EXPECT_EQ(m.id, 0x15FB0A01u);
    ASSERT_GT(m.data.size(), 8u);
    const std::string text(m.data.begin() + 8, m.data.end());
    EXPECT_TRUE(text == "GNSS SPOOFING DETECTED: 999 METRES FROM APNT" ||
                text == "GNSS SPOOFING DETECTED: 1000 METRES FROM APNT")
        << text;
    EXPECT_EQ(m.data[0], 0x0E);
    EXPECT_EQ(m.data[1] | m.data[2] << 8 | m.data[3] << 16 | uint32_t{m.data[4]} << 24, 987654321u);
    EXPECT_EQ(m.data[6], text.size() + 2);
    EXPECT_EQ(m.data[7], 0x01);
  }
  fakes().hostOut.clear();
  pjltPosFrame.scaled[15] = {9, 1};
  moveGnssNorth(0);
  for (int i = 0; i < 5; ++i) {
    gnssCheckSpoof(1);
    upTimeSecs += 1;
  }
  EXPECT_EQ(fakes().hostOut, "");
}

// The injections on a firmware task, the checks once a second beside them.
class Injection : public Spoof {
 protected:
  // Runs `test` on a task; returns the seconds of virtual time it took and
  // runs a check each second meanwhile.
  double run(const std::function<void()>& test) {
    bool done = false;
    const auto start = rtos_sim::now();
    std::function<void()> body = [&] {
      test();
      done = true;
    };
    osThreadAttr_t attr{};
    attr.name = "mgmt";
    attr.stack_size = 8192;
    attr.priority = osPriorityNormal;
    static std::function<void()>* fn;
    fn = &body;
    osThreadNew([](void*) {
      (*fn)();
      osThreadExit();
    }, nullptr, &attr);
    for (int s = 0; s < 15 && !done; ++s) {
      gnss_test::runMs(1000);
      upTimeSecs += 1;
      gnssCheckSpoof(0);
      inProgress.push_back(spoofingInProgress);
    }
    return static_cast<double>(rtos_sim::now() - start) / rtos_sim::kUsPerTick / 1000.0;
  }
  std::vector<int> inProgress;
};

TEST_F(Injection, JamTestRaisesSignalLostDuringItsTenSeconds) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.posValidityTimer = 5;
  const double took = run([] { gnssJamTest(); });
  EXPECT_NEAR(took, 10.0, 1.0);
  EXPECT_EQ(spoofingInProgress, 0);
  EXPECT_EQ(gnssFixData.rmcValid, 1);  // the fix itself untouched
  const auto a = alerts();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], "GNSS SIGNAL LOST");
}

TEST_F(Injection, SpoofTestMovesTheCopyForTenSeconds) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.posCompTimer = 3;
  gnssFixData = fixAt(0.0f, 0.0f, kNoon);
  apntFixData = gnssFixData;
  const double took = run([] { gnssSpoofTest(2, 1000); });
  EXPECT_NEAR(took, 10.0, 1.0);
  EXPECT_NEAR(spoofedGnssFixData.longitude, 0.009, 0.0001);
  EXPECT_NEAR(spoofedGnssFixData.latitude, 0.0, 1e-6);
  const auto a = alerts();
  ASSERT_FALSE(a.empty());
  // 1000 m at 8.983112e-06 degrees a metre is 998.9 m on the 6371 km sphere.
  EXPECT_EQ(a[0], "GNSS SPOOFING DETECTED: 999 METRES FROM APNT");
  // After the test the real, agreeing fix is judged again.
  fakes().hostOut.clear();
  checks(10);
  EXPECT_EQ(sentences(), 0u);
}

TEST_F(Injection, TimeTestShiftsTheGnssTime) {
  if (aivdm::gpsdecodePath().empty()) GTEST_SKIP() << "gpsdecode not installed";
  fakes().config.utcDiffTimer = 2;
  fakes().config.utcDiffLimit = 5;
  const double took = run([] { gnssTimeSpoofTest(2, 30); });
  EXPECT_NEAR(took, 10.0, 1.0);
  EXPECT_EQ(timeSpoofingInProgress, 0);
  const auto a = alerts();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].rfind("GNSS TIME SPOOFING DETECTED: ", 0), 0u) << a[0];
}

TEST_F(Injection, NothingWhileTheGnssFixIsInvalid) {
  gnssFixData.ggaValid = 0;
  const double took = run([] { gnssJamTest(); });
  EXPECT_LT(took, 1.5);
  EXPECT_EQ(spoofingInProgress, 0);
}

}  // namespace
