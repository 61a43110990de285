// The AIS the terminal sends in the spoofing and ring scenarios
// (tests/scenarios/spoof_*.scn, each with its user configuration), run on
// the board: every sentence is well formed, every message decodes with
// gpsdecode, and what it decodes to is what the terminal meant: the own
// MMSI and position, the ring points' names and MMSIs, the alert texts;
// payload lengths and fill bits as the message layouts give them.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "aivdm_listener.h"
#include "board_fixture.h"
#include "flashimg.h"
#include "scenario.h"

int fw_main();

namespace board_test {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Decoded {
  int64_t type = -1;
  int64_t mmsi = -1;
  std::string text;  // alert text, ship name
  std::string callsign;
  double lat = 0;
  double lon = 0;
};

Decoded decode(const std::string& json) {
  Decoded d;
  json_object* o = json_tokener_parse(json.c_str());
  if (o == nullptr) return d;
  json_object* v = nullptr;
  if (json_object_object_get_ex(o, "type", &v)) d.type = json_object_get_int64(v);
  if (json_object_object_get_ex(o, "mmsi", &v)) d.mmsi = json_object_get_int64(v);
  if (json_object_object_get_ex(o, "text", &v)) d.text = json_object_get_string(v);
  if (json_object_object_get_ex(o, "shipname", &v)) d.text = json_object_get_string(v);
  if (json_object_object_get_ex(o, "callsign", &v)) d.callsign = json_object_get_string(v);
  if (json_object_object_get_ex(o, "lat", &v)) d.lat = json_object_get_double(v);
  if (json_object_object_get_ex(o, "lon", &v)) d.lon = json_object_get_double(v);
  json_object_put(o);
  return d;
}

// Payload characters and fill bits of a message of `bits` bits.
std::pair<size_t, int> layout(size_t bits) {
  return {(bits + 5) / 6, static_cast<int>((6 - bits % 6) % 6)};
}

struct Case {
  const char* name;
  std::set<std::string> alerts;  // the texts its message 14s may carry, all of them seen
  bool rings;
  bool fixLost = false;  // the GNSS receiver loses its fix for a while
};

class AisScenario : public BoardFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void start(const std::string& userCfg) {
    std::string error;
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error))
        << error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mount(), 0);
    ASSERT_EQ(image->writeFile("/user.cfg", userCfg), 0);
    ASSERT_TRUE(image->save(error)) << error;
    image.reset();
    boot(fw_main);
  }
};

TEST_P(AisScenario, EverySentenceDecodesToWhatWasMeant) {
  if (!ais_listener::gpsdecodeAvailable())
    GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed: run scripts/setup.sh";
  const Case& c = GetParam();
  const std::string dir = std::string(ORBITA_SOURCE_DIR) + "/tests/scenarios/";
  start(readText(dir + c.name + ".user.cfg"));
  scenario::Script script;
  std::string error;
  ASSERT_TRUE(scenario::parse(readText(dir + c.name + ".scn"), &script, &error)) << error;
  scenario::Runner runner(world(), devices(), nullptr);
  ASSERT_TRUE(runner.run(script)) << c.name;

  ais_listener::Listener ear;
  ear.feed(hostOutput());
  EXPECT_TRUE(ear.errors().empty()) << ear.errors().front();
  ASSERT_FALSE(ear.messages().empty());
  const auto json = ais_listener::gpsdecode(ear.messages());
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->size(), ear.messages().size());

  std::set<std::string> alertsSeen;
  int notAvailable = 0;
  std::map<int64_t, std::string> ringNames;
  for (size_t i = 0; i < json->size(); ++i) {
    const ais_listener::Message& m = ear.messages()[i];
    const Decoded d = decode((*json)[i]);
    SCOPED_TRACE((*json)[i]);
    ASSERT_EQ(d.type, m.type());
    switch (d.type) {
      case 1:
        EXPECT_EQ(d.mmsi, 987654321);
        // The GNSS fix: the sky's point, or 200 m (0.0018 degrees) north of
        // it in the position scenario; "not available" while it is lost.
        if (d.lat == 91.0) {
          EXPECT_EQ(d.lon, 181.0);
          ++notAvailable;
        } else {
          EXPECT_NEAR(d.lat, 44.6488, 0.0019);
          EXPECT_NEAR(d.lon, -63.5752, 1e-4);
        }
        EXPECT_EQ(m.payload.size(), 28u);
        EXPECT_EQ(m.fill, 0);
        break;
      case 5:
        ASSERT_EQ(m.sentences.size(), 2u);
        EXPECT_EQ(m.payload.size(), 71u);
        EXPECT_EQ(m.fill, 2);
        if (d.mmsi == 987654321) {
          EXPECT_EQ(d.callsign, "GNSS");
          EXPECT_EQ(d.text, "GNSS POSITION");
        } else {
          EXPECT_TRUE(c.rings);
          EXPECT_EQ(d.callsign, "EPE");
          ringNames[d.mmsi] = d.text;
        }
        break;
      case 14: {
        EXPECT_EQ(d.mmsi, 987654321);
        EXPECT_EQ(c.alerts.count(d.text), 1u) << d.text;
        alertsSeen.insert(d.text);
        const auto [chars, fill] = layout(40 + 6 * d.text.size());
        EXPECT_EQ(m.payload.size(), chars);
        EXPECT_EQ(m.fill, fill);
        break;
      }
      case 21:
        EXPECT_TRUE(c.rings);
        EXPECT_GE(d.mmsi, 900000000);
        EXPECT_LE(d.mmsi, 900000015);
        EXPECT_EQ(m.payload.size(), 46u);
        EXPECT_EQ(m.fill, 4);
        break;
      default:
        ADD_FAILURE() << "message type " << d.type;
    }
  }
  EXPECT_EQ(alertsSeen, c.alerts);
  // The M10's first RMC comes before its first GGA: one position not yet
  // known, more only while the fix is lost.
  if (c.fixLost) {
    EXPECT_GT(notAvailable, 3);
  } else {
    EXPECT_LE(notAvailable, 1);
  }
  if (c.rings) {
    // PFOM 3: the EPE ring at 75 m, the limit ring at epeScale 2, 150 m.
    const char* points[] = {"EAST", "NORTH EAST", "NORTH", "NORTH WEST",
                            "WEST", "SOUTH WEST", "SOUTH", "SOUTH EAST"};
    ASSERT_EQ(ringNames.size(), 16u);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(ringNames[900000000 + k], std::string(points[k]) + " (<75M)");
      EXPECT_EQ(ringNames[900000008 + k], std::string(points[k]) + " (<150M)");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, AisScenario,
    ::testing::Values(Case{"spoof_position", {"GNSS SPOOFING DETECTED: 199 METRES FROM APNT"}, false},
                      // The GNSS receiver is 10 s ahead; its fix at each
                      // APNT RMC is the previous second's, so 9 s apart.
                      Case{"spoof_time", {"GNSS TIME SPOOFING DETECTED: 9 S"}, false},
                      Case{"spoof_signal_lost", {"GNSS SIGNAL LOST"}, false, true},
                      Case{"spoof_pfom", {"APNT SIGNAL UNSTABLE"}, false},
                      Case{"spoof_agree", {}, false},
                      Case{"spoof_rings", {}, true}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace board_test
