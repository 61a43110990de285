// The receivers on a world without a board: their supply lines, start-up,
// modes and the bytes they put on the line with the times they arrive.
#include "receivers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "hal_sim.h"
#include "scenario.h"
#include "world.h"

namespace {

using namespace sim::gnss;
using world::kMs;
using world::kSec;

struct Byte {
  Time t;
  char c;
};

// Both receivers on one sky, every byte they send kept with its time.
class ReceiversTest : public ::testing::Test {
 protected:
  ReceiversTest() : w(world::Options{}) {
    for (Receiver* r : {static_cast<Receiver*>(&rx.stl), static_cast<Receiver*>(&rx.m10)}) {
      w.attach(r->uart(), r);
      r->onSend = [this, r](Time t, std::uint8_t b) {
        sent[r->uart()].push_back({t, static_cast<char>(b)});
      };
    }
  }
  void run(Time d) { ASSERT_TRUE(w.runUntil(w.now() + d)); }
  void line(board::PinRef pin, bool level) {
    rx.stl.boardPinChanged(w, pin, level, w.now());
    rx.m10.boardPinChanged(w, pin, level, w.now());
  }
  void powerBoth() {
    line(kStlPowerPin, true);
    line(kGnssEnablePin, true);
    line(kGnssPowerPin, true);
  }
  std::string text(int uart, Time from = 0, Time to = ~Time{0}) const {
    std::string out;
    auto it = sent.find(uart);
    if (it == sent.end()) return out;
    for (const Byte& b : it->second)
      if (b.t >= from && b.t < to) out.push_back(b.c);
    return out;
  }
  // The sentences in `text`, each from '$' to its LF.
  static std::vector<std::string> sentences(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find('$', at)) != std::string::npos) {
      const std::size_t lf = text.find('\n', at);
      if (lf == std::string::npos) break;
      out.push_back(text.substr(at, lf + 1 - at));
      at = lf + 1;
    }
    return out;
  }
  static std::string kind(const std::string& s) { return s.substr(1, s.find(',') - 1); }
  // Latitude and longitude in degrees from a GGA's fields.
  static Place ggaPlace(const std::string& s) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
      const std::size_t c = s.find(',', at);
      f.push_back(s.substr(at, c - at));
      if (c == std::string::npos) break;
      at = c + 1;
    }
    auto coord = [](const std::string& v, int degDigits, const std::string& h) {
      const double d = std::stod(v.substr(0, degDigits)) + std::stod(v.substr(degDigits)) / 60.0;
      return h == "S" || h == "W" ? -d : d;
    };
    return Place{.lat = coord(f[2], 2, f[3]), .lon = coord(f[4], 3, f[5])};
  }

  world::World w;
  Receivers rx;
  std::map<int, std::vector<Byte>> sent;
};

TEST_F(ReceiversTest, EachStartsOnlyWhenAllItsLinesAreHigh) {
  line(kGnssPowerPin, true);  // the M10 needs E6 as well; the STL needs B14
  run(5 * kSec);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(rx.m10.running());
  line(kGnssEnablePin, true);
  run(5 * kSec);
  EXPECT_TRUE(rx.m10.running());
  EXPECT_FALSE(sent[5].empty());
  EXPECT_TRUE(sent[3].empty());
  line(kStlPowerPin, true);
  run(5 * kSec);
  EXPECT_FALSE(sent[3].empty());
}

TEST_F(ReceiversTest, TheStlSendsItsBannerThenItsSentencesEverySecondAtItsLineRate) {
  const Time on = w.now();
  line(kStlPowerPin, true);
  run(4 * kSec);
  const std::vector<Byte>& b = sent[3];
  ASSERT_FALSE(b.empty());
  // The banner 1.5 s after power, then each second 20 ms after the UTC
  // second (the sky's seconds fall on the world's whole seconds here).
  EXPECT_EQ(text(3).substr(0, StlReceiver::kBanner.size()), StlReceiver::kBanner);
  const Time frame = hal_sim::frameTime(rx.stl.line());
  EXPECT_EQ(frame, 87u);  // 10 bits at 115200 baud
  EXPECT_EQ(b.front().t, on + 1500 * kMs + frame);
  std::vector<Time> starts;
  for (std::size_t i = 1; i < b.size(); ++i) {
    const Time gap = b[i].t - b[i - 1].t;
    if (gap != frame) starts.push_back(b[i].t);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 2 * kSec + 20 * kMs + frame);
  EXPECT_EQ(starts[1], 3 * kSec + 20 * kMs + frame);
  const std::vector<std::string> second = sentences(text(3, 3 * kSec, 4 * kSec));
  const std::vector<std::string> kinds = {"GPGGA",   "GPRMC",   "GPZDA",  "PJLTSTAT",
                                          "PJLTPOS", "PJLTVEL", "PJLTSVI"};
  ASSERT_EQ(second.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kind(second[i]), kinds[i]);
    const std::string body = second[i].substr(1, second[i].find('*') - 1);
    EXPECT_EQ(second[i], nmea::sentence(body));
  }
  EXPECT_NE(second[0].find("GPGGA,000003.00,4438.9280,N,06334.5120,W,1,09,"), std::string::npos)
      << second[0];
}

TEST_F(ReceiversTest, TheM10SendsATextLineThenRmcGgaAndGsvWithinEachSecond) {
  powerBoth();
  run(3 * kSec);
  const std::string all = text(5);
  EXPECT_EQ(all.rfind("$GNTXT,", 0), 0u);
  const auto one = sentences(text(5, 2 * kSec, 3 * kSec));
  ASSERT_GE(one.size(), 4u);
  EXPECT_EQ(kind(one[0]), "GNRMC");
  EXPECT_EQ(kind(one[1]), "GNGGA");
  for (std::size_t i = 2; i < one.size(); ++i) EXPECT_EQ(kind(one[i]), "GPGSV");
  // At 9600 baud the second's burst ends well before the next one starts.
  const std::vector<Byte>& b = sent[5];
  EXPECT_EQ(b[1].t - b[0].t, 1042u);
  Time last = 0;
  for (const Byte& x : b)
    if (x.t < 3 * kSec) last = x.t;
  EXPECT_LT(last, 2 * kSec + 900 * kMs);
}

TEST_F(ReceiversTest, ADroppedLineStopsItAndRaisingItAgainStartsItAfresh) {
  line(kStlPowerPin, true);
  run(3 * kSec);
  line(kStlPowerPin, false);
  const std::size_t before = sent[3].size();
  run(3 * kSec);
  EXPECT_EQ(sent[3].size(), before);
  EXPECT_FALSE(rx.stl.running());
  const Time again = w.now();
  line(kStlPowerPin, true);
  run(3 * kSec);
  EXPECT_EQ(text(3, again).substr(0, StlReceiver::kBanner.size()), StlReceiver::kBanner);
  // A board that stops (reset, power off) drives no line: the receivers go off.
  rx.stl.boardStopped(w);
  const std::size_t down = sent[3].size();
  run(3 * kSec);
  EXPECT_EQ(sent[3].size(), down);
}

// A world that ends tells its devices nothing; plugged into another, a
// receiver forgets the lines it learnt and starts from unpowered.
TEST_F(ReceiversTest, ANewWorldStartsAReceiverAfresh) {
  line(kStlPowerPin, true);
  run(3 * kSec);
  ASSERT_TRUE(rx.stl.running());
  world::World other(world::Options{});
  std::string text;
  rx.stl.onSend = [&](Time, std::uint8_t b) { text.push_back(static_cast<char>(b)); };
  other.attach(3, &rx.stl);
  rx.stl.boardPinChanged(other, kStlPowerPin, true, other.now());
  EXPECT_FALSE(rx.stl.running());
  ASSERT_TRUE(other.runUntil(3 * kSec));
  EXPECT_EQ(text.substr(0, StlReceiver::kBanner.size()), StlReceiver::kBanner);
  other.attach(3, nullptr);
}

TEST_F(ReceiversTest, SilentOffGarbageAndOnAgain) {
  line(kStlPowerPin, true);
  run(3 * kSec);
  rx.stl.setMode(w, Receiver::Mode::Silent);
  Time t = w.now();
  run(3 * kSec);
  EXPECT_EQ(text(3, t), "");
  // Back on from silent: sentences again, no banner (it never restarted).
  rx.stl.setMode(w, Receiver::Mode::On);
  t = w.now();
  run(2 * kSec);
  EXPECT_EQ(text(3, t).find("Boot complete"), std::string::npos);
  EXPECT_EQ(text(3, t).rfind("$GPGGA,", 0), 0u);
  // Off: dead although powered; on again: a fresh start with its banner.
  rx.stl.setMode(w, Receiver::Mode::Off);
  t = w.now();
  run(3 * kSec);
  EXPECT_EQ(text(3, t), "");
  EXPECT_FALSE(rx.stl.sendRaw(w, "x"));
  rx.stl.setMode(w, Receiver::Mode::On);
  t = w.now();
  run(3 * kSec);
  EXPECT_EQ(text(3, t).substr(0, StlReceiver::kBanner.size()), StlReceiver::kBanner);
  // Garbage: a burst of bytes once a second, not sentences.
  rx.stl.setMode(w, Receiver::Mode::Garbage);
  t = w.now();
  run(3 * kSec);
  const std::string g = text(3, t);
  EXPECT_GE(g.size(), 3 * 64u);
  EXPECT_EQ(g.find("$GPGGA"), std::string::npos);
}

TEST_F(ReceiversTest, TextGoesOutAfterTheSentenceOnTheLineNeverInsideOne) {
  powerBoth();
  run(2 * kSec + 100 * kMs);  // the M10's burst of this second is still on the line
  ASSERT_TRUE(rx.m10.sendRaw(w, "RAW\r\n"));
  ASSERT_TRUE(rx.m10.sendUbx(w, 0x0A, 0x04, {}));
  run(kSec);
  const std::string s = text(5, 2 * kSec, 3 * kSec);
  const std::size_t raw = s.find("RAW\r\n");
  ASSERT_NE(raw, std::string::npos);
  EXPECT_EQ(s[raw - 1], '\n');
  EXPECT_EQ(s.find('$', raw), std::string::npos);  // the whole burst came first
  EXPECT_EQ(s.substr(raw + 5), std::string("\xB5\x62\x0A\x04\x00\x00\x0E\x34", 8));
  // An STL reply gets its closing empty line.
  ASSERT_TRUE(rx.stl.sendReply(w, "OK"));
  run(kSec);
  EXPECT_NE(text(3).find("OK\r\n\r\n"), std::string::npos);
}

TEST_F(ReceiversTest, UbxFramesCarryTheFletcherChecksum) {
  // CFG-VALSET of the antenna supervisor's open-circuit pin, as the M10's
  // own protocol lays it out.
  EXPECT_EQ(
      M10Receiver::ubxFrame(0x06, 0x8A, {0x01, 0x01, 0x00, 0x00, 0x38, 0x00, 0xA3, 0x20, 0x03}),
      std::string("\xB5\x62\x06\x8A\x09\x00\x01\x01\x00\x00\x38\x00\xA3\x20\x03\x99\x7E", 17));
}

TEST_F(ReceiversTest, OffsetsMakeOneReceiverDisagreeWithTheOther) {
  rx.stl.setOffset(250.0, 90.0);
  rx.m10.setTimeOffset(-3 * 1000000LL);
  rx.stl.setPfom("3.0");
  powerBoth();
  run(3 * kSec);
  const auto stl = sentences(text(3, 2 * kSec, 3 * kSec));
  const auto m10 = sentences(text(5, 2 * kSec, 3 * kSec));
  ASSERT_EQ(kind(stl[0]), "GPGGA");
  ASSERT_EQ(kind(m10[1]), "GNGGA");
  const Place a = ggaPlace(stl[0]), b = ggaPlace(m10[1]);
  EXPECT_NEAR(distance(a, b), 250.0, 0.5);
  EXPECT_GT(a.lon, b.lon);  // east
  EXPECT_NEAR(a.lat, b.lat, 1e-5);
  EXPECT_NE(stl[0].find(",000002.00,"), std::string::npos);
  EXPECT_NE(m10[1].find(",235959.00,"), std::string::npos);  // three seconds behind, the day before
  EXPECT_NE(stl[4].find(",3.0,"), std::string::npos) << stl[4];
}

// Two hours across midnight (a day costs minutes under the sanitizers and
// shows nothing more): no second skipped, the track where it should be.
TEST_F(ReceiversTest, HoursOfTrackOnTheWorldClockAcrossMidnight) {
  // Too many bytes to keep: count the RMCs, keep the last.
  std::array<std::pair<std::string, std::string>, 6>
      lines;  // by UART: the line so far, the last RMC
  std::array<unsigned, 6> rmcs{};
  for (Receiver* r : {static_cast<Receiver*>(&rx.stl), static_cast<Receiver*>(&rx.m10)}) {
    r->onSend = [&, u = r->uart()](Time, std::uint8_t b) {
      auto& [cur, last] = lines[u];
      cur.push_back(static_cast<char>(b));
      if (b != '\n') return;
      if (cur.size() > 7 && cur.compare(3, 4, "RMC,") == 0) {
        ++rmcs[u];
        last = cur;
      }
      cur.clear();
    };
  }
  std::int64_t start = 0;
  ASSERT_TRUE(nmea::parseIso8601("2026-01-01T22:00:00Z", &start));
  rx.sky->setTime(0, start);
  rx.sky->track(0, 120, 0);
  powerBoth();
  constexpr Time kTwoHours = 2 * 3600 * kSec;
  run(kTwoHours + 30 * kMs);
  // The last second's RMC: 240 nautical miles north, at midnight.
  const std::string& last = lines[5].second;
  EXPECT_EQ(last.substr(0, 18), "$GNRMC,000000.00,A") << last;
  const double north = 120 * 1852.0 * 2 / 6371008.8 * 180 / M_PI;
  EXPECT_NE(last.find("," + nmea::latitude(44.6488 + north, 5) + ",06334.51200,W,"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find(",020126,"), std::string::npos) << last;
  // One burst a second from each, nothing skipped: from 2 s (STL) and 1 s
  // (M10) on.
  EXPECT_EQ(rmcs[3], 2u * 3600 - 1);
  EXPECT_EQ(rmcs[5], 2u * 3600);
}

}  // namespace

namespace {

TEST_F(ReceiversTest, AnStlWithoutALocalM10PassesTheGnssSentencesThrough) {
  rx.stl.setOffset(500, 180);
  rx.stl.setPassThrough(true);
  line(kStlPowerPin, true);
  run(3 * kSec);
  const auto second = sentences(text(3, 2 * kSec, 3 * kSec));
  ASSERT_EQ(second.size(), 9u);
  EXPECT_EQ(kind(second[7]), "GNRMC");
  EXPECT_EQ(kind(second[8]), "GNGGA");
  // Its own position is off by 500 m; the passed-through one is the sky's.
  EXPECT_NEAR(distance(ggaPlace(second[0]), ggaPlace(second[8])), 500.0, 0.5);
  EXPECT_NEAR(distance(ggaPlace(second[8]), rx.sky->placeAt(2 * kSec)), 0.0, 0.5);
}

// The actions' arguments are checked when the scenario is read.
TEST(ReceiverActions, BadArgumentsAreNamedWhenTheScenarioIsRead) {
  struct Case {
    const char* line;
    const char* error;
  } const cases[] = {
      {"sky at 91 0", "line 1: sky: bad latitude '91' (degrees, -90 to 90)"},
      {"sky at 10 20 alt", "line 1: sky: expected 'sky at LAT LON [alt METRES]'"},
      {"sky at 10 x", "line 1: sky: bad longitude 'x' (degrees, -180 to 180)"},
      {"sky track -3 90", "line 1: sky: bad speed '-3' (knots, 0 to 2000)"},
      {"sky circle 0.5 3",
       "line 1: sky: bad radius '0.5' (metres, at least 1; negative turns left)"},
      {"sky time 2026-02-30T00:00:00Z",
       "line 1: sky: bad time '2026-02-30T00:00:00Z' (e.g. 2026-03-01T12:00:00Z, 1980-2179)"},
      {"sky fix 9", "line 1: sky: bad quality '9' (0 no fix to 8)"},
      {"sky fly", "line 1: sky: expected at, track, circle, time, fix or sats"},
      {"receiver gps on", "line 1: receiver: expected 'receiver stl|m10 ...'"},
      {"receiver m10 pfom 3", "line 1: receiver: only the STL receiver has a PFOM"},
      {"receiver stl pfom 1e3",
       "line 1: receiver: expected 'receiver stl pfom N' (a decimal number, e.g. 3 or 3.0)"},
      {"receiver stl ubx 01 02", "line 1: receiver: only the M10 sends UBX frames"},
      {"receiver m10 ubx 01 2",
       "line 1: receiver: expected 'receiver m10 ubx CLASS ID [PAYLOAD]' in hex (e.g. 0A 38 00 "
       "01)"},
      {"receiver m10 on now", "line 1: receiver: 'on' takes no arguments"},
      {"receiver stl offset 10",
       "line 1: receiver: expected 'receiver NAME offset METRES BEARING'"},
      {"receiver stl time-offset soon",
       "line 1: receiver: expected 'receiver NAME time-offset [-]DURATION' (e.g. -2s)"},
      {"receiver stl line", "line 1: receiver: nothing to send"},
      {"receiver m10 fix 9",
       "line 1: receiver: expected 'receiver NAME fix QUALITY|sky' (0 no fix to 8)"},
      {"receiver stl no-banner yes",
       "line 1: receiver: expected 'receiver stl no-banner [on|off]'"},
      {"receiver m10 reply-dollar",
       "line 1: receiver: expected on, off, silent, garbage, pfom, pass-through, offset, "
       "time-offset, fix, line, ubx, ubx-cut, ubx-length, ubx-badsum, spoof, jam, version, "
       "firmware, serial, subscription, no-banner, reply-unterminated, reply-oversize or "
       "reply-dollar"},
      {"receiver stl serial",
       "line 1: receiver: expected 'receiver stl serial TEXT' (1 to 200 "
       "characters, one line)"},
      {"receiver stl firmware 1.0\\r\\n2.0",
       "line 1: receiver: expected 'receiver stl firmware TEXT' (1 to 200 characters, one line)"},
      {"receiver stl subscription begin 2026",
       "line 1: receiver: expected 'receiver stl subscription start|end|valid|status|features "
       "TEXT'"},
      {"expect-stl PRO OFF", "line 1: expect-stl: expected '... within DURATION'"},
      {"uart-error m10 loud", "line 1: uart-error: expected framing, noise, overrun or parity"},
  };
  for (const Case& c : cases) {
    scenario::Script script;
    std::string error;
    EXPECT_FALSE(scenario::parse(c.line, &script, &error)) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
  }
  scenario::Script script;
  std::string error;
  EXPECT_TRUE(
      scenario::parse("sky at -33.9 151.2 alt 4\nsky circle -200 5\nreceiver m10 time-offset "
                      "-1500ms\nuart-error stl noise\nreceiver stl pass-through on\n"
                      "receiver m10 fix sky\nreceiver stl reply-oversize off\n"
                      "receiver stl subscription features STL,TIME\n",
                      &script, &error))
      << error;
  EXPECT_EQ(script.steps.size(), 8u);
}

}  // namespace
