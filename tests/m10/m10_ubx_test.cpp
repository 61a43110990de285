// The M10 model's UBX side on a world without a board: the MCU's set-up
// frames acknowledged, the version poll and the position poll answered,
// NAV-STATUS and MON-RF at the configured rates with the states a test
// sets, frames with a bad checksum dropped, and its 9600-baud pacing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal_sim.h"
#include "nmea_out.h"
#include "receivers.h"
#include "world.h"

namespace {

using namespace sim::gnss;
using world::kMs;
using world::kSec;

// Takes ints so that values above 0x7F need no cast at the call, and builds the string byte by
// byte so that embedded zeros count towards its length.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

// The terminal's set-up frames, as its documentation writes them out.
const std::string kVersionPoll = bytes({0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34});
// After the two sync bytes come class 06, id 8A and the length 9, low byte first. The payload
// holds a four-byte head, the key 0x2091001B (1B 00 91 20, low byte first) and the value 1; the
// checksum 67 AC ends the frame.
const std::string kNavStatusRate = bytes({0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00,
                                          0x00, 0x1B, 0x00, 0x91, 0x20, 0x01, 0x67, 0xAC});
const std::string kItfm = bytes({0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0D,
                                 0x00, 0x41, 0x10, 0x01, 0xF9, 0x56});
const std::string kMonRfRate = bytes({0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00,
                                      0x5A, 0x03, 0x91, 0x20, 0x05, 0xAD, 0xF7});
// Unlike the other three settings, this one has 01 as its first payload byte; the receiver has to
// acknowledge it all the same.
const std::string kAntOpenPin = bytes({0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x01, 0x01, 0x00, 0x00,
                                       0x38, 0x00, 0xA3, 0x20, 0x03, 0x99, 0x7E});

// A UBX frame out of a byte stream: class, id and payload; checked.
struct Ubx {
  int cls = -1, id = -1;
  std::string payload;
  Time t = 0;  // its last byte
};

// Joins the receiver to a simulated world, records each byte it sends with its time, raises both
// pins and lets one second pass. A test therefore starts at one second, perhaps with output
// already in sent, and takes w.now() as a mark when only later bytes matter.
class M10UbxTest : public ::testing::Test {
 protected:
  M10UbxTest() : w(world::Options{}) {
    w.attach(rx.m10.uart(), &rx.m10);
    rx.m10.onSend = [this](Time t, std::uint8_t b) { sent.push_back({t, static_cast<char>(b)}); };
    rx.m10.boardPinChanged(w, kGnssEnablePin, true, 0);
    rx.m10.boardPinChanged(w, kGnssPowerPin, true, 0);
    run(kSec);
  }
  // Takes a duration, not a point in time. A failed assertion leaves only this helper, so the test
  // itself goes on.
  void run(Time d) { ASSERT_TRUE(w.runUntil(w.now() + d)); }
  // The MCU sends `frame` at 9600 8N1.
  void toM10(const std::string& frame) {
    // Only schedules the bytes; they arrive when the test calls run(). Each takes 10 bits, 1/960
    // s, and is delivered at the end of its character. Starting from txFree puts a second call
    // behind the first instead of on top of it.
    const world::LineSettings line{.baud = 9600, .dataBits = 8, .parity = 'N', .stopBits = 1};
    Time t = std::max(w.now(), txFree);
    for (char c : frame) {
      t += hal_sim::frameTime(line);
      // Everything but this is captured by value, because the event fires after the function has
      // returned.
      w.at(t, [this, c, t, line] { rx.m10.fromBoard(w, t, static_cast<std::uint8_t>(c), line); });
    }
    txFree = t;
  }
  // The UBX frames among the bytes sent since `from`, checksums verified.
  std::vector<Ubx> frames(Time from = 0) {
    // The receiver mixes NMEA text and UBX on one line, so this looks for the sync pair and skips
    // the rest. ts runs parallel to s to give each frame its end time. A frame already under way
    // at `from` has lost its head and is not reported.
    std::vector<Ubx> out;
    std::string s;
    std::vector<Time> ts;
    for (const auto& [t, c] : sent)
      if (t >= from) {
        s.push_back(c);
        ts.push_back(t);
      }
    // Eight bytes is the shortest frame: six of header, two of checksum, no payload.
    for (std::size_t i = 0; i + 8 <= s.size(); ++i) {
      if (s[i] != '\xB5' || s[i + 1] != '\x62') continue;
      const std::size_t len =
          static_cast<unsigned char>(s[i + 4]) | static_cast<unsigned char>(s[i + 5]) << 8;
      // The last frame may still be on the line when the run stops; it is left out, not counted as
      // an error.
      if (i + 8 + len > s.size()) break;
      std::uint8_t a = 0, b = 0;
      // Two running 8-bit sums over class, id, length and payload; the sync bytes are not part of
      // them.
      for (std::size_t k = i + 2; k < i + 6 + len; ++k) {
        a = static_cast<std::uint8_t>(a + static_cast<std::uint8_t>(s[k]));
        b = static_cast<std::uint8_t>(b + a);
      }
      EXPECT_EQ(a, static_cast<std::uint8_t>(s[i + 6 + len]));
      EXPECT_EQ(b, static_cast<std::uint8_t>(s[i + 7 + len]));
      out.push_back({static_cast<unsigned char>(s[i + 2]), static_cast<unsigned char>(s[i + 3]),
                     s.substr(i + 6, len), ts[i + 7 + len]});
      // With the loop's own step this moves 8 + len bytes on, so a sync pair inside a payload is
      // not taken for a new frame.
      i += 7 + len;
    }
    return out;
  }
  std::vector<Ubx> framesOf(int cls, int id, Time from = 0) {
    std::vector<Ubx> out;
    for (const Ubx& u : frames(from))
      if (u.cls == cls && u.id == id) out.push_back(u);
    return out;
  }
  // Declared before w, so it is destroyed after the world that was given a pointer to rx.m10.
  Receivers rx;
  world::World w;
  std::vector<std::pair<Time, char>> sent;
  Time txFree = 0;
};

TEST_F(M10UbxTest, BuildsTheSetUpFramesWithTheirDocumentedChecksums) {
  const auto valset = [](std::uint8_t version, std::uint32_t key, std::uint8_t v) {
    return M10Receiver::ubxFrame(
        0x06, 0x8A,
        {version, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(key),
         static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key >> 16),
         static_cast<std::uint8_t>(key >> 24), v});
  };
  EXPECT_EQ(M10Receiver::ubxFrame(0x0A, 0x04, {}), kVersionPoll);
  EXPECT_EQ(valset(0x00, 0x2091001B, 1), kNavStatusRate);
  EXPECT_EQ(valset(0x00, 0x1041000D, 1), kItfm);
  EXPECT_EQ(valset(0x00, 0x2091035A, 5), kMonRfRate);
  EXPECT_EQ(valset(0x01, 0x20A30038, 3), kAntOpenPin);
}

TEST_F(M10UbxTest, AcknowledgesValsetAndAnswersTheVersionPoll) {
  const Time from = w.now();
  toM10(kVersionPoll + kNavStatusRate + kAntOpenPin);
  run(500 * kMs);
  const auto acks = framesOf(0x05, 0x01, from);
  // Three frames went out but only two are acknowledged: the version poll gets its answer instead.
  // An acknowledgement's payload is the class and id of the message it accepts.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].payload, bytes({0x06, 0x8A}));
  const auto ver = framesOf(0x0A, 0x04, from);
  ASSERT_EQ(ver.size(), 1u);
  ASSERT_GE(ver[0].payload.size(), 40u);
  EXPECT_EQ(ver[0].payload.substr(0, 21), "ROM SPG 5.10 (7b202e)");
  EXPECT_EQ(ver[0].payload[29], '\0');  // the 30-byte field is terminated
  EXPECT_EQ(rx.m10.key(M10Receiver::kKeyNavStatusUart1), 1u);
  ASSERT_EQ(rx.m10.ubxReceived().size(), 3u);
  EXPECT_TRUE(rx.m10.ubxReceived()[2].checksumOk);
  // A version text a test sets.
  rx.m10.setVersion("ROM SPG 5.20 (abcdef)");
  const Time later = w.now();
  toM10(kVersionPoll);
  run(500 * kMs);
  const auto ver2 = framesOf(0x0A, 0x04, later);
  ASSERT_EQ(ver2.size(), 1u);
  EXPECT_EQ(ver2[0].payload.substr(0, 21), "ROM SPG 5.20 (abcdef)");
}

TEST_F(M10UbxTest, DropsFramesWithABadChecksumAndNaksOtherCfgMessages) {
  std::string bad = kNavStatusRate;
  // Flips one bit of the last checksum byte, AC to AD. The setting itself stays well formed, so
  // only the checksum can be the reason to refuse it.
  bad.back() = static_cast<char>(bad.back() ^ 1);
  const Time from = w.now();
  toM10(bad);
  toM10(M10Receiver::ubxFrame(0x06, 0x01, {0x01, 0x03, 0x01}));  // CFG-MSG: not on the M10
  run(500 * kMs);
  EXPECT_TRUE(framesOf(0x05, 0x01, from).empty());
  // The single NAK belongs to the second frame; the bad one gets no reply, though it is still
  // listed in ubxReceived().
  ASSERT_EQ(framesOf(0x05, 0x00, from).size(), 1u);
  ASSERT_EQ(rx.m10.ubxReceived().size(), 2u);
  EXPECT_FALSE(rx.m10.ubxReceived()[0].checksumOk);
  EXPECT_FALSE(rx.m10.key(M10Receiver::kKeyNavStatusUart1));
}

TEST_F(M10UbxTest, NavStatusEachEpochAndMonRfEveryFifthWithTheStatesSet) {
  // Nothing before the MCU sets the rates.
  run(3 * kSec);
  EXPECT_TRUE(framesOf(0x01, 0x03).empty());
  EXPECT_TRUE(framesOf(0x0A, 0x38).empty());
  toM10(kNavStatusRate + kItfm + kMonRfRate);
  // The 51 bytes of settings need about 53 ms, so they are in force before the counted ten seconds
  // start: ten epochs, and two MON-RF at every fifth.
  run(kSec);
  rx.m10.setSpoof(2);
  rx.m10.setJam(3);
  const Time from = w.now();
  run(10 * kSec);
  const auto nav = framesOf(0x01, 0x03, from);
  const auto rf = framesOf(0x0A, 0x38, from);
  EXPECT_EQ(nav.size(), 10u);
  EXPECT_EQ(rf.size(), 2u);
  ASSERT_FALSE(nav.empty());
  ASSERT_EQ(nav[0].payload.size(), 16u);
  // The state sits in bits 3 and 4 of byte 7: 2 is stored as 0x10, and shifting and masking give 2
  // back.
  EXPECT_EQ((static_cast<unsigned char>(nav[0].payload[7]) >> 3) & 3, 2);
  ASSERT_FALSE(rf.empty());
  ASSERT_EQ(rf[0].payload.size(), 4u + 24u);
  EXPECT_EQ(rf[0].payload[1], 1);  // one RF block
  // Byte 5 is the second byte of the RF block, which starts after the four-byte head; the jamming
  // state is its low two bits.
  EXPECT_EQ(rf[0].payload[5] & 3, 3);
  // Between sentences, never inside one.
  std::string text;
  for (const auto& [t, c] : sent) text.push_back(c);
  // If the last sentence has no newline yet, find gives npos and substr simply runs to the end of
  // the text.
  for (std::size_t at = 0; (at = text.find('$', at)) != std::string::npos; ++at)
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at).find('\xB5'), std::string::npos) << at;
}

TEST_F(M10UbxTest, JammingStaysUnknownWithoutTheInterferenceMonitor) {
  // kItfm is left out on purpose: the state set below must then be reported as 0, not 2.
  toM10(kMonRfRate);
  rx.m10.setJam(2);
  run(6 * kSec);
  const auto rf = framesOf(0x0A, 0x38);
  ASSERT_FALSE(rf.empty());
  EXPECT_EQ(rf.back().payload[5] & 3, 0);
}

TEST_F(M10UbxTest, RatesAreLostWithPower) {
  toM10(kNavStatusRate);
  run(2 * kSec);
  ASSERT_FALSE(framesOf(0x01, 0x03).empty());
  rx.m10.boardPinChanged(w, kGnssPowerPin, false, w.now());
  run(kSec);
  rx.m10.boardPinChanged(w, kGnssPowerPin, true, w.now());
  // Marked after power returns, so frames from before the cut do not count.
  const Time from = w.now();
  run(4 * kSec);
  EXPECT_TRUE(framesOf(0x01, 0x03, from).empty());
}

TEST_F(M10UbxTest, AnswersThePositionPollWithAPubxSentence) {
  const Time from = w.now();
  toM10("$PUBX,00*33\r\n");
  run(300 * kMs);
  std::string text;
  for (const auto& [t, c] : sent)
    if (t >= from) text.push_back(c);
  const std::size_t at = text.find("$PUBX,00,");
  ASSERT_NE(at, std::string::npos);
  const std::string s = text.substr(at, text.find('\n', at) + 1 - at);
  const std::size_t star = s.rfind('*');
  // Rebuilding the sentence from the text between '$' and '*' checks the checksum and the line
  // ending in one comparison.
  EXPECT_EQ(nmea::sentence(s.substr(1, star - 1)), s);
  // Degrees and minutes: 0.6488 * 60 = 38.928, hence 4438.928.
  EXPECT_NE(s.find(",4438.928"), std::string::npos) << s;  // 44.6488 N
  EXPECT_NE(s.find(",G3,"), std::string::npos) << s;
}

// Answers and periodic frames keep the line's pace: one character each
// 1/960 s, never two on the line at once.
TEST_F(M10UbxTest, KeepsItsNinetySixHundredBaudPacing) {
  toM10(kVersionPoll + kNavStatusRate + kItfm + kMonRfRate);
  run(6 * kSec);
  const world::LineSettings line{.baud = 9600, .dataBits = 8, .parity = 'N', .stopBits = 1};
  const Time frame = hal_sim::frameTime(line);
  // Keeps the loop from passing on little or no output; seven seconds at this rate leave room for
  // about 6700 bytes.
  ASSERT_GT(sent.size(), 1000u);
  for (std::size_t i = 1; i < sent.size(); ++i)
    ASSERT_GE(sent[i].first - sent[i - 1].first, frame) << i;
}

}  // namespace
