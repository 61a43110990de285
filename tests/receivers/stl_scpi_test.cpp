// The STL receiver's SCPI side on a world without a board: the commands the
// terminal sends as it sends them, the answers as the line carries them,
// the settings it keeps, its echo and trace, and the faults of its replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receivers.h"
#include "world.h"

namespace {

using namespace sim::gnss;
using world::kMs;
using world::kSec;

class StlScpi : public ::testing::Test {
 protected:
  StlScpi() : w(world::Options{}) {
    w.attach(rx.stl.uart(), &rx.stl);
    rx.stl.onSend = [this](Time, std::uint8_t b) { sent.push_back(static_cast<char>(b)); };
  }
  void run(Time d) { ASSERT_TRUE(w.runUntil(w.now() + d)); }
  void power(bool on) {
    rx.stl.boardPinChanged(w, kStlPowerPin, on, w.now());
    if (on) run(2 * kSec);
  }
  // The MCU sends `bytes` at the line rate; what comes back within 300 ms,
  // the sentences left out.
  std::string say(const std::string& bytes) {
    Time t = w.now();
    for (char c : bytes) {
      t += hal_sim::frameTime(rx.stl.line());
      w.at(t,
           [this, t, c] { rx.stl.fromBoard(w, t, static_cast<unsigned char>(c), rx.stl.line()); });
    }
    const std::size_t from = sent.size();
    run(t - w.now() + 300 * kMs);
    return withoutSentences(sent.substr(from));
  }
  static std::string withoutSentences(std::string s) {
    for (std::size_t at; (at = s.find('$')) != std::string::npos;) {
      const std::size_t lf = s.find('\n', at);
      s.erase(at, lf == std::string::npos ? std::string::npos : lf + 1 - at);
    }
    return s;
  }

  world::World w;
  Receivers rx;
  std::string sent;
};

// The terminal's default set-up: echo and trace answer the first lines,
// each query after them is answered by its block alone.
TEST_F(StlScpi, TheSetUpSequenceAsTheTerminalSendsIt) {
  power(true);
  EXPECT_EQ(say("SYST:COMM:SCPI:PRO OFF;\r\n"),
            "SYST:COMM:SCPI:PRO OFF;\r\nTrace SCPI SYST:COMM:SCPI:PRO OFF;\r\n\r\n");
  EXPECT_EQ(say("SERV:TRACE 0\r\n"), "SERV:TRACE 0\r\n");
  EXPECT_EQ(say("SYST:COMM:SER:ECHO OFF;PRO OFF\r\n"), "SYST:COMM:SER:ECHO OFF;PRO OFF\r\n");
  EXPECT_EQ(say("RECE:NMEA:OUT OFF\r\n"), "");
  EXPECT_EQ(say("PTIM:OUT:SCPI OFF;\r\n"), "");
  struct Query {
    const char* command;
    const char* reply;
  };
  const Query queries[] = {
      {"*IDN?;\r\n", "Satelles,STL receiver,JL0012345678,Firmware Rev 2.1.0-sim\r\nOK\r\n\r\n"},
      {"RECE:STL:AUTHSN?;\r\n", "JL0012345678\r\n\r\n"},
      {"RECE:STL:SUBS:START?;\r\n", "2026-01-01T00:00:00Z\r\n\r\n"},
      {"RECE:STL:SUBS:END?;\r\n", "2027-01-01T00:00:00Z\r\n\r\n"},
      {"RECE:STL:SUBS:VALID?;\r\n", "TRUE\r\n\r\n"},
      {"RECE:STL:SUBS:STAT?;\r\n", "ACTIVE\r\n\r\n"},
      {"RECE:STL:SUBS:FEAT?;\r\n", "STL,TIME-SYNC,POSITION,AUTHENTICATION\r\n\r\n"},
  };
  for (const Query& q : queries) EXPECT_EQ(say(q.command), q.reply) << q.command;
  const StlReceiver::Settings& s = rx.stl.settings();
  EXPECT_FALSE(s.echo);
  EXPECT_FALSE(s.prompt);  // ";PRO OFF" is SYST:COMM:SER:PRO, relative to the echo command
  EXPECT_FALSE(s.scpiProtocol);
  EXPECT_EQ(s.trace, 0);
  EXPECT_EQ(s.outputs.at("RECE:NMEA:OUT"), "OFF");
  const std::vector<std::string>& c = rx.stl.commands();
  ASSERT_GE(c.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 6),
            (std::vector<std::string>{"SYST:COMM:SCPI:PRO OFF", "SERV:TRACE 0",
                                      "SYST:COMM:SER:ECHO OFF", "SYST:COMM:SER:PRO OFF",
                                      "RECE:NMEA:OUT OFF", "PTIM:OUT:SCPI OFF"}));
  // The answer follows the command; a query with the receiver off gets none.
  power(false);
  EXPECT_EQ(say("*IDN?;\r\n"), "");
}

TEST_F(StlScpi, SettingsSeveralToALineAndSystShowReportsThem) {
  power(true);
  say("SERV:TRACE 0\r\nSYST:COMM:SER:ECHO OFF\r\n");
  EXPECT_EQ(say("SYST:PWRSAV:MODE DUTY-CYCLE;SYST:PWRSAV:MODE RF-RECEIVER;SYST:PWRSAV:MODE "
                "SECOND-MCU;\r\n"
                "RECE:STL:GEOLOC DYNAMIC;\r\n"
                "RECE:STL:DYNAMIC 1.00, 2.00, 3.50, 4.00;\r\n"
                "RECE:STL:SENS HIGH;\r\n"
                "RECE:STL:AGC 1800;\r\n"),
            "");
  // The key command is padded with NULs to 69 bytes.
  std::string key = "RECE:STL:AUTHKEY ABCDEFGHIJKLMNOPQRSTUVWXYZ01\r\n";
  key.resize(69, '\0');
  say(key);
  const StlReceiver::Settings& s = rx.stl.settings();
  EXPECT_EQ(s.powerSaving, (std::vector<std::string>{"DUTY-CYCLE", "RF-RECEIVER", "SECOND-MCU"}));
  EXPECT_EQ(s.geoloc, "DYNAMIC");
  ASSERT_TRUE(s.dynamic.has_value());
  EXPECT_EQ(*s.dynamic, (std::array<double, 4>{1, 2, 3.5, 4}));
  EXPECT_EQ(s.sensitivity, "HIGH");
  EXPECT_EQ(s.agc, 1800);
  EXPECT_EQ(s.key, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
  // The next line after the padding is taken as it stands.
  const std::string show = say("SYST:SHOW?;\r\n");
  for (const char* line :
       {"Serial: JL0012345678\r\n", "Key: ENTERED\r\n", "Geoloc: DYNAMIC\r\n",
        "Dynamic: 1.00, 2.00, 3.50, 4.00\r\n", "Sensitivity: HIGH\r\n", "AGC: 1800\r\n",
        "Power saving: DUTY-CYCLE RF-RECEIVER SECOND-MCU\r\n", "Echo: OFF\r\n"})
    EXPECT_NE(show.find(line), std::string::npos) << line << show;
  EXPECT_EQ(show.substr(show.size() - 4), "\r\n\r\n");
  EXPECT_EQ(show.find("\r\n\r\n"), show.size() - 4) << "one block";
  EXPECT_GE(std::count(show.begin(), show.end(), '\n'), 10);
  say("RECE:STL:AUTHKEY:RES ONCE;\r\nSYST:PWRSAV:MODE OFF;\r\n");
  EXPECT_EQ(s.key, "");
  EXPECT_EQ(s.keyResets, 1);
  EXPECT_TRUE(s.powerSaving.empty());

  // Pass-through of the GNSS sentences, each switched on its own.
  say("RECE:NMEA:SCPI:GNGGA ON\r\nRECE:NMEA:SCPI:GNRMC ON\r\n");
  std::size_t from = sent.size();
  run(2 * kSec);
  EXPECT_NE(sent.find("$GNGGA,", from), std::string::npos);
  EXPECT_NE(sent.find("$GNRMC,", from), std::string::npos);
  say("RECE:SCPI:GNGGA OFF;RECE:SCPI:GNRMC OFF\r\n");
  from = sent.size();
  run(2 * kSec);
  EXPECT_EQ(sent.find("$GN", from), std::string::npos);

  // A fresh power-up: echo and trace are back, what it was told it keeps.
  power(false);
  power(true);
  EXPECT_TRUE(s.echo);
  EXPECT_EQ(s.trace, 1);
  EXPECT_EQ(s.geoloc, "DYNAMIC");
  EXPECT_EQ(say("RECE:STL:AUTHSN?;\r\n"),
            "RECE:STL:AUTHSN?;\r\nTrace SCPI RECE:STL:AUTHSN?;\r\n\r\nJL0012345678\r\n\r\n");
}

TEST_F(StlScpi, CommandsItRefusesChangeNothingAndAnUnknownQueryGetsAnError) {
  power(true);
  say("SERV:TRACE 0;SYST:COMM:SER:ECHO OFF\r\n");
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"RECE:STL:GEOLOC SIDEWAYS;\r\n", ""},
      {"RECE:STL:SENS;\r\n", ""},
      {"RECE:STL:DYNAMIC 1, 2, 3;\r\n", ""},
      {"RECE:STL:DYNAMIC 1, 2, 3, 4, 5;\r\n", ""},
      {"RECE:STL:DYNAMIC 1, 2, x, 4;\r\n", ""},
      {"RECE:STL:AGC -4;\r\n", ""},
      {"SYST:PWRSAV:MODE TURBO;\r\n", ""},
      {"BOGUS:THING 1\r\n", ""},
      {"RECE:STL:WHAT?;\r\n", "-113,\"Undefined header\"\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(say(c.line), c.reply) << c.line;
  const StlReceiver::Settings& s = rx.stl.settings();
  EXPECT_EQ(s.geoloc, "");
  EXPECT_EQ(s.sensitivity, "");
  EXPECT_FALSE(s.dynamic.has_value());
  EXPECT_FALSE(s.agc.has_value());
  EXPECT_TRUE(s.powerSaving.empty());
  // Lower case and a leading colon are the same command.
  say(":rece:stl:geoloc static\r\n");
  EXPECT_EQ(s.geoloc, "STATIC");
}

TEST_F(StlScpi, FaultsShapeTheBannerAndTheReplies) {
  rx.stl.faults.noBanner = true;
  power(true);
  run(kSec);
  EXPECT_EQ(withoutSentences(sent), "");
  EXPECT_NE(sent.find("$PJLTPOS,"), std::string::npos);  // it streams all the same
  say("SERV:TRACE 0;SYST:COMM:SER:ECHO OFF\r\n");

  rx.stl.faults.unterminated = true;
  EXPECT_EQ(say("RECE:STL:AUTHSN?;\r\n"), "JL0012345678\r\n");
  rx.stl.faults.unterminated = false;

  // (The "$" reads as the start of a sentence to whoever takes the reply.)
  rx.stl.faults.dollar = true;
  const std::size_t from = sent.size();
  say("RECE:STL:AUTHSN?;\r\n");
  EXPECT_NE(sent.find("JL0012$345678\r\n\r\n", from), std::string::npos);
  rx.stl.faults.dollar = false;

  rx.stl.faults.oversize = true;
  const std::string big = say("RECE:STL:SUBS:FEAT?;\r\n");
  EXPECT_GT(big.size(), 4096u);
  EXPECT_EQ(big.find("\r\n\r\n"), big.size() - 4);
  EXPECT_EQ(big.substr(big.size() - 41), "STL,TIME-SYNC,POSITION,AUTHENTICATION\r\n\r\n");
  rx.stl.faults.oversize = false;

  // Silent: no echo, no answer; on again, it answers.
  rx.stl.setMode(w, Receiver::Mode::Silent);
  EXPECT_EQ(say("RECE:STL:AUTHSN?;\r\n"), "");
  rx.stl.setMode(w, Receiver::Mode::On);
  EXPECT_EQ(say("RECE:STL:AUTHSN?;\r\n"), "JL0012345678\r\n\r\n");

  // Identity set by the test.
  rx.stl.identity.serial = "J";
  rx.stl.identity.firmware = "3.0.1";
  EXPECT_EQ(say("RECE:STL:AUTHSN?;*IDN?\r\n"),
            "J\r\n\r\nSatelles,STL receiver,J,Firmware Rev 3.0.1\r\nOK\r\n\r\n");
}

// One receiver loses its fix while the other keeps its own.
TEST_F(StlScpi, AReceiverLosesItsFixWhileTheOtherKeepsIt) {
  w.attach(rx.m10.uart(), &rx.m10);
  std::string m10;
  rx.m10.onSend = [&](Time, std::uint8_t b) { m10.push_back(static_cast<char>(b)); };
  rx.m10.boardPinChanged(w, kGnssEnablePin, true, w.now());
  rx.m10.boardPinChanged(w, kGnssPowerPin, true, w.now());
  power(true);
  rx.m10.setFix(0);
  std::size_t from = sent.size(), from5 = m10.size();
  run(2 * kSec);
  EXPECT_NE(sent.find(",A,", sent.find("$GPRMC,", from)), std::string::npos);
  const std::size_t rmc = m10.find("$GNRMC,", from5);
  ASSERT_NE(rmc, std::string::npos);
  EXPECT_EQ(m10.substr(rmc + 16, 3), ",V,") << m10.substr(rmc, 80);
  rx.m10.setFix(std::nullopt);
  from5 = m10.size();
  run(2 * kSec);
  EXPECT_EQ(m10.substr(m10.find("$GNRMC,", from5) + 16, 3), ",A,");
}

}  // namespace
