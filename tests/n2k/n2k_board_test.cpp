// The terminal as an NMEA 2000 node behind the serial CAN adapter, on the
// whole board with the world's receivers: what the adapter carried, from
// its candump log, decoded by canboatjs PGN by PGN, and the schedule the
// log shows (heartbeat and battery from the start, the identity set on the
// first frame heard, navigation only after it and while the APNT fix
// holds).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "can_adapter.h"
#include "flashimg.h"
#include "n2k_listener.h"
#include "scenario.h"

int fw_main();

namespace board_test {
namespace {

// The sky's point in the world (Halifax harbour), as the AIS tests have it.
constexpr double kLat = 44.6488;
constexpr double kLon = -63.5752;

const char* const kUserCfg =
    R"({"GNSS": {"Enabled": true, "nmeaForwardEnabled": true, "apntMode": "STATIC",)"
    R"( "apntKalmanFilter": "MARITIME", "apntSensitivity": "HIGH", "apntPowerSaving": "FAST",)"
    R"( "apntHot": true, "nmeaSentences": {"AISVDO": true}},)"
    R"( "Chart": {"epeScale": 2.0, "positionCompareTimer": 5, "utcDifferenceLimit": 3,)"
    R"( "utcDifferenceTimer": 0, "positionValidityTimer": 0, "errorCircle": true,)"
    R"( "errorLimitCircle": true, "testingAllowed": false}})";

class N2kNode : public BoardFixture {
 protected:
  void SetUp() override {
    std::string device = flashimg::kDefaultDeviceCfg;
    const std::string off = "\"canFitted\": false";
    const size_t at = device.find(off);
    ASSERT_NE(at, std::string::npos);
    device.replace(at, off.size(), "\"canFitted\": true");
    std::string error;
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), device, error)) << error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mount(), 0);
    ASSERT_EQ(image->writeFile("/user.cfg", kUserCfg), 0);
    ASSERT_TRUE(image->save(error)) << error;
    image.reset();
    char path[] = "/tmp/n2k-board-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = path;
    boot(fw_main);
  }
  void TearDown() override {
    std::remove(log_.c_str());
    BoardFixture::TearDown();
  }
  void run(const std::string& text) {
    scenario::Script script;
    std::string error;
    ASSERT_TRUE(scenario::parse(text, &script, &error)) << error;
    scenario::Runner runner(world(), devices(), nullptr);
    ASSERT_TRUE(runner.run(script));
  }
  std::string log_;
};

// The scenario: the adapter from the start, the terminal left alone for a
// while (nothing received), then another node's ISO request, then the
// GNSS receiver 200 m north of the APNT fix for the position alert.
std::string script(const std::string& log) {
  return "host-device can\n"
         "can log " + log + "\n"
         "receiver stl pfom 3\n"
         "expect-can 126993 within 90s\n"
         "expect-can 127508 within 2s\n"
         "wait 20s\n"
         "can request 60928 35\n"
         "expect-can 60928 within 1s\n"
         "expect-can 126996 within 1s\n"
         "expect-can 129025 within 2s\n"
         "expect-can 129029 within 2s\n"
         "wait 5s\n"
         "can request 126996 35 1\n"
         "expect-can 126996 within 1s\n"
         "receiver m10 offset 200 0\n"
         "expect-can 129802 within 15s\n"
         "receiver m10 offset 0 0\n"
         "wait 3s\n"
         "send AT+CGMI\\r\n"
         "expect +CGMI: Quenmar Orbita\\rOK\\r within 2s\n";
}

TEST_F(N2kNode, CanboatjsDecodesWhatWasMeantPgnByPgn) {
  std::string why;
  if (n2k_listener::canboatUnreachable(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(n2k_listener::canboatAvailable(&why)) << why;
  run(script(log_));

  // The schedule, from the frames themselves.
  const auto frames = n2k_listener::readCandumpFile(log_);
  ASSERT_FALSE(frames.empty());
  uint64_t firstHeard = 0;
  std::map<uint32_t, std::vector<uint64_t>> sent;  // PGN -> times (us)
  for (const auto& [t, f] : frames) {
    const auto id = sim::can::splitId(f.id);
    if (id.source != 1) {
      if (firstHeard == 0) firstHeard = t;
      continue;
    }
    sent[id.pgn].push_back(t);
  }
  ASSERT_NE(firstHeard, 0u);
  for (uint32_t pgn : {129025u, 129026u, 129029u, 129038u, 129539u, 129540u, 129794u, 129041u}) {
    ASSERT_FALSE(sent[pgn].empty()) << pgn;
    EXPECT_GT(sent[pgn].front(), firstHeard) << pgn << " before any frame was heard";
  }
  EXPECT_LT(sent[126993].front(), firstHeard);
  EXPECT_LT(sent[127508].front(), firstHeard);
  // Battery every 1.5 s (with the task's 100 ms pass and the line's time).
  const auto& battery = sent[127508];
  ASSERT_GT(battery.size(), 10u);
  for (size_t i = 1; i < battery.size(); ++i) {
    const double gap = static_cast<double>(battery[i] - battery[i - 1]) / 1e6;
    EXPECT_GE(gap, 1.5);
    EXPECT_LE(gap, 1.8);
  }
  // Position rapid at 10 Hz once running, one a pass (the line's own
  // queueing moves single frames by some milliseconds).
  const auto& rapid = sent[129025];
  ASSERT_GT(rapid.size(), 50u);
  for (size_t i = 1; i < rapid.size(); ++i) EXPECT_GE(rapid[i] - rapid[i - 1], 50000u);
  const double rapidRate = static_cast<double>(rapid.size() - 1) /
                           (static_cast<double>(rapid.back() - rapid.front()) / 1e6);
  EXPECT_GT(rapidRate, 9.0);
  EXPECT_LE(rapidRate, 10.05);
  std::printf("129025 at %.1f per second; %zu frames from the terminal in the log\n", rapidRate,
              [&] {
                size_t n = 0;
                for (const auto& [p, v] : sent) n += v.size();
                return n;
              }());

  const auto decoded = n2k_listener::canboatAnalyze(log_);
  ASSERT_TRUE(decoded);
  std::map<uint32_t, int> count;
  std::set<std::string> ringNames;
  std::set<std::string> alerts;
  for (const auto& d : *decoded) {
    if (d.src != 1) continue;
    ++count[d.pgn];
    SCOPED_TRACE(d.json);
    switch (d.pgn) {
      case 60928:
        EXPECT_EQ(d.number("Unique Number"), 123456);
        EXPECT_EQ(d.number("Device Function"), 145);
        EXPECT_EQ(d.text("Device Class"), "Navigation");
        EXPECT_EQ(d.text("Industry Group"), "Marine Industry");
        EXPECT_EQ(d.text("Arbitrary address capable"), "Yes");
        break;
      case 126996:
        EXPECT_EQ(d.number("NMEA 2000 Version"), 2.1);
        EXPECT_EQ(d.text("Model Version"), "TernFLOCK Assured");
        EXPECT_EQ(d.text("Model Serial Code"), "SIM.0000.0001");
        EXPECT_FALSE(d.text("Model ID"));  // all zero: empty
        EXPECT_EQ(d.number("Certification Level"), 2);
        break;
      case 126998:
        EXPECT_EQ(d.text("Manufacturer Information"), "Quenmar Orbita - Remote telemetry systems");
        break;
      case 126993:
        EXPECT_EQ(d.text("Data transmit offset"), "00:01:00");
        break;
      case 127508:
        EXPECT_EQ(d.number("Voltage"), 12.4);
        EXPECT_FALSE(d.number("Current"));
        EXPECT_FALSE(d.number("Temperature"));
        break;
      case 129025:
        EXPECT_NEAR(d.number("Latitude").value_or(0), kLat, 1e-3);
        EXPECT_NEAR(d.number("Longitude").value_or(0), kLon, 1e-3);
        break;
      case 129026: {
        EXPECT_EQ(d.text("COG Reference"), "True");
        const auto sog = d.number("SOG");
        ASSERT_TRUE(sog);
        EXPECT_GE(*sog, 0.0);
        EXPECT_LT(*sog, 20.0);
        break;
      }
      case 129029:
        EXPECT_NEAR(d.number("Latitude").value_or(0), kLat, 1e-3);
        EXPECT_NEAR(d.number("Longitude").value_or(0), kLon, 1e-3);
        EXPECT_EQ(d.text("GNSS type"), "GPS");
        EXPECT_EQ(d.text("Method"), "GNSS fix");
        EXPECT_GT(d.number("HDOP").value_or(0), 0.0);
        EXPECT_EQ(d.number("PDOP"), 1.0);
        EXPECT_TRUE(d.text("Date"));
        break;
      case 129038:
        EXPECT_EQ(d.number("User ID"), 987654321);
        EXPECT_NEAR(d.number("Latitude").value_or(0), kLat, 3e-3);
        EXPECT_NEAR(d.number("Longitude").value_or(0), kLon, 1e-3);
        break;
      case 129539:
        EXPECT_GT(d.number("HDOP").value_or(0), 0.0);
        // Not available, not -0.01.
        EXPECT_FALSE(d.number("VDOP"));
        EXPECT_FALSE(d.number("TDOP"));
        break;
      case 129794:
        if (d.number("User ID") == 987654321) {
          EXPECT_EQ(d.text("Callsign"), "GNSS");
          EXPECT_EQ(d.text("Name"), "GNSS POSITION");
        } else {
          EXPECT_EQ(d.text("Callsign"), "EPE");
          ringNames.insert(d.text("Name").value_or(""));
        }
        break;
      case 129041: {
        const double mmsi = d.number("User ID").value_or(0);
        EXPECT_GE(mmsi, 900000000);
        EXPECT_LE(mmsi, 900000015);
        // 75 m or 150 m from the fix: within 0.002 degrees.
        EXPECT_NEAR(d.number("Latitude").value_or(0), kLat, 2e-3);
        EXPECT_NEAR(d.number("Longitude").value_or(0), kLon, 3e-3);
        ringNames.insert(d.text("AtoN Name").value_or(""));
        if (getenv("N2K_DUMP")) std::printf("%s\n", d.json.c_str());
        break;
      }
      case 129802:
        EXPECT_EQ(d.number("Source ID"), 987654321);
        alerts.insert(d.text("Safety Related Text").value_or(""));
        break;
      default:
        break;
    }
  }
  // Two identity sets: the first frame heard, the request for 126996 (the
  // address claim request is itself the first frame).
  EXPECT_EQ(count[60928], 2);
  EXPECT_EQ(count[126996], 2);
  EXPECT_EQ(count[126998], 2);
  EXPECT_EQ(count[126464], 4);
  const char* points[] = {"EAST", "NORTH EAST", "NORTH", "NORTH WEST",
                          "WEST", "SOUTH WEST", "SOUTH", "SOUTH EAST"};
  for (const char* p : points) {
    EXPECT_EQ(ringNames.count(std::string(p) + " (<75m)"), 1u) << p;
    EXPECT_EQ(ringNames.count(std::string(p) + " (<150m)"), 1u) << p;
  }
  ASSERT_FALSE(alerts.empty());
  for (const auto& a : alerts) EXPECT_TRUE(a.rfind("GNSS SPOOFING DETECTED: ", 0) == 0) << a;
}

}  // namespace
}  // namespace board_test
