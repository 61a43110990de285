// Sentences forwarded to a plotter on the host port, on the whole board
// with the world's receivers (the STL unit's GP and PJLT sentences, the
// M10's GN and GSV): only the kinds switched on, each as the receiver sent
// it, and gpsdecode echoes every one (it echoes only sentences whose
// checksum holds).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "board_fixture.h"
#include "flashimg.h"
#include "nmea0183_listener.h"
#include "scenario.h"

int fw_main();

namespace board_test {
namespace {

struct Case {
  const char* name;
  const char* switches;      // the nmeaSentences object
  std::set<std::string> kinds;  // what must arrive, and nothing else
};

class Forwarded : public BoardFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(Forwarded, OnlyTheSwitchedKindsByteForByte) {
  if (!nmea_listener::gpsdecodeAvailable())
    GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed: run scripts/setup.sh";
  const Case& c = GetParam();
  const std::string cfg =
      std::string(R"({"GNSS": {"Enabled": true, "nmeaForwardEnabled": true, "apntMode": "STATIC",)"
                  R"( "apntKalmanFilter": "MARITIME", "apntSensitivity": "HIGH",)"
                  R"( "apntPowerSaving": "FAST", "apntHot": true, "nmeaSentences": )") +
      c.switches + "}}";
  std::string error;
  ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error)) << error;
  auto image = flashimg::Image::open(stateDir(), false, error);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->mount(), 0);
  ASSERT_EQ(image->writeFile("/user.cfg", cfg), 0);
  ASSERT_TRUE(image->save(error)) << error;
  image.reset();
  boot(fw_main);
  scenario::Script script;
  ASSERT_TRUE(scenario::parse("expect Quenmar Orbita within 60s\n"
                              "expect-log Unit: STL receiver within 60s\n"
                              "wait 20s\n"
                              "send AT+CGMI\\r\n"
                              "expect +CGMI: Quenmar Orbita\\rOK\\r within 2s\n",
                              &script, &error))
      << error;
  scenario::Runner runner(world(), devices(), nullptr);
  ASSERT_TRUE(runner.run(script));

  nmea_listener::Listener ear;
  ear.feed(hostOutput());
  EXPECT_TRUE(ear.errors().empty()) << ear.errors().front();
  std::map<std::string, int> seen;
  for (const std::string& s : ear.sentences()) {
    ++seen[nmea_listener::kindOf(s)];
    EXPECT_TRUE(nmea_listener::checksumHolds(s)) << s;
  }
  std::set<std::string> kinds;
  for (const auto& [k, n] : seen) {
    kinds.insert(k);
    EXPECT_GE(n, 15) << k;  // one a second for 20 s, less the start
  }
  EXPECT_EQ(kinds, c.kinds);
  EXPECT_EQ(hostOutput().find("AIVDM"), std::string::npos);
  const auto echo = nmea_listener::gpsdecodeEcho(ear.sentences());
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->size(), ear.sentences().size());
  for (size_t i = 0; i < echo->size(); ++i) {
    std::string s = ear.sentences()[i];
    s.resize(s.size() - 2);
    EXPECT_EQ((*echo)[i], s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Selections, Forwarded,
    ::testing::Values(
        // PJLTSVI without PJLTSTAT: no PJLTVEL; GN GGA but GP RMC.
        Case{"gngga_gprmc_pos_svi",
             R"({"GNGGA": true, "GPRMC": true, "PJLTPOS": true, "PJLTSVI": true})",
             {"GNGGA", "GPRMC", "PJLTPOS", "PJLTSVI"}},
        // GPZDA brings the GSV of any talker; PJLTSTAT brings PJLTVEL.
        Case{"gnrmc_gpgga_zda_stat",
             R"({"GNRMC": true, "GPGGA": true, "GPZDA": true, "PJLTSTAT": true})",
             {"GNRMC", "GPGGA", "GPZDA", "GPGSV", "PJLTSTAT", "PJLTVEL"}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace board_test
