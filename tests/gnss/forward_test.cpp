// Forwarding of receiver sentences to the host port: which ones go under
// which switch, byte for byte, and never with a CAN bus fitted.
#include <gtest/gtest.h>

#include <string>

#include "Tavik-GNSS.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "main.h"
#include "sentences.h"

namespace {

using gnss_test::fakes;
using gnss_test::receive;
using gnss_test::sentence;

// The first six values index Config::sentences, so their order must match that array. kNone comes
// last because it also ends the loop over the switches.
enum Switch { kGngga, kGnrmc, kGpgga, kGprmc, kGpzda, kPjltpos, kPjltstat, kPjltsvi, kNone };

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    MX_RTC_Init();
    fakes().config.nmeaForward = 1;
  }
  // The output of the set-up is dropped, so each test sees only what its own sentences cause.
  void boot() {
    gnssInit(&huart3, &huart5, &hrtc);
    gnss_test::runMs(120000);
    fakes().hostOut.clear();
  }
  // PJLTSTAT and PJLTSVI have fields of their own, outside the array; kNone changes nothing.
  static void set(Switch s, uint8_t on) {
    auto& c = fakes().config;
    if (s == kPjltstat) c.pjltstat = on;
    else if (s == kPjltsvi) c.pjltsvi = on;
    else if (s != kNone) c.sentences[s] = on;
  }
};

const std::string kRmc = ",120000,A,5030.0000,N,00100.0000,W,3.5,45.0,130124,,";
const std::string kGga = ",120000,5030.0000,N,00100.0000,W,1,07,1.2,15.5,M,47.0,M,,";

struct Case {
  const char* body;
  Switch sw;  // the one switch that lets it through; kNone: never
};

// Sends each of the 15 sentences under each switch alone and once with none on, 135 in all, so a
// sentence that reacts to a wrong switch shows up too.
TEST_F(Forwarding, EachSentenceGoesUnderItsSwitchAloneAndAsReceived) {
  // The cases keep bare pointers into these strings, so they must be named variables that outlive
  // the loop.
  const std::string rmcGn = "GNRMC" + kRmc, rmcGp = "GPRMC" + kRmc, rmcGl = "GLRMC" + kRmc;
  const std::string ggaGn = "GNGGA" + kGga, ggaGp = "GPGGA" + kGga, ggaGl = "GLGGA" + kGga;
  const Case cases[] = {
      {ggaGn.c_str(), kGngga},
      {ggaGp.c_str(), kGpgga},
      {ggaGl.c_str(), kNone},
      {rmcGn.c_str(), kGnrmc},
      {rmcGp.c_str(), kGprmc},
      {rmcGl.c_str(), kNone},
      {"GPZDA,120000.00,13,01,2024,00,00", kGpzda},
      {"GLGSV,1,1,01,65,40,120,35", kGpzda},
      {"GNGSV,1,1,01,05,40,120,35", kGpzda},
      {"PJLTSTAT,0,0,120,118", kPjltstat},
      {"PJLTVEL,1.0,2.0,3.0", kPjltstat},
      {"PJLTSVI,1,2,3", kPjltsvi},
      {"PJLTPOS,120000,5030.0,N,00100.0,W,3", kPjltpos},
      {"GPGSA,A,3,01,02,03,,,,,,,,,,1.5,1.2,0.9", kNone},
      {"GPVTG,45.0,T,,M,3.5,N,6.5,K,A", kNone},
  };
  boot();
  const int port[] = {5, 3};
  for (const Case& c : cases) {
    const std::string s = sentence(c.body);
    for (int sw = kGngga; sw <= kNone; ++sw) {
      SCOPED_TRACE(std::string(c.body) + " switch " + std::to_string(sw));
      set(static_cast<Switch>(sw), 1);
      fakes().hostOut.clear();
      // PJLT sentences come from the STL receiver on UART 3, the others from the M10 on UART 5.
      receive(port[std::string(c.body).rfind("PJLT", 0) == 0 ? 1 : 0], s);
      // A kNone case matches the pass without switches too, so the second condition is needed to
      // expect silence there.
      EXPECT_EQ(fakes().hostOut, sw == c.sw && sw != kNone ? s : std::string());
      set(static_cast<Switch>(sw), 0);
    }
  }
}

TEST_F(Forwarding, NothingWhileOffWithACanBusOrWithABadChecksum) {
  for (auto& v : fakes().config.sentences) v = 1;
  boot();
  const std::string good = sentence("GNGGA" + kGga);
  receive(5, good);
  EXPECT_EQ(fakes().hostOut, good);
  std::string bad = good;
  // Character 10 is the fourth digit of the time: 120000 becomes 120100 while the checksum stays
  // the old one.
  bad[10] = bad[10] == '1' ? '2' : '1';
  fakes().hostOut.clear();
  receive(5, bad);
  EXPECT_EQ(fakes().hostOut, "");
  fakes().config.canFitted = 1;
  receive(5, good);
  EXPECT_EQ(fakes().hostOut, "");
  fakes().config.canFitted = 0;
  // The CAN option is off again, so this silence comes from the forwarding switch alone.
  fakes().config.nmeaForward = 0;
  receive(5, good);
  EXPECT_EQ(fakes().hostOut, "");
}

// The AIS an RMC triggers goes out before the RMC itself.
TEST_F(Forwarding, AisBeforeTheRmcThatTriggeredIt) {
  fakes().config.aisvdo = 1;
  fakes().config.sentences[kGnrmc] = 1;
  boot();
  const std::string rmc = sentence("GNRMC" + kRmc);
  // GGA has its switch off, so the output holds only the AIS text and, at its end, the RMC.
  receive(5, sentence("GNGGA" + kGga) + rmc);
  const std::string& out = fakes().hostOut;
  ASSERT_GE(out.size(), rmc.size());
  EXPECT_EQ(out.rfind("!AIVDM", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - rmc.size()), rmc);
}

}  // namespace
