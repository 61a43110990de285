// The CAN adapter: the "~" line framing both ways, fast-packet series, the
// adapter on a world without a board, and its candump log decoded by
// canboatjs.
#include "can_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "n2k_listener.h"
#include "world.h"

namespace {

using namespace sim::can;
using world::kMs;

// The record as the terminal lays it out: identifier little-endian, length, data.
std::string record(std::uint32_t id, std::uint8_t len, std::array<std::uint8_t, 8> data) {
  std::uint8_t b[13] = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                        static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24),
                        len};
  std::copy(data.begin(), data.end(), b + 5);
  return base64Encode(b, 13);
}

TEST(CanFraming, Base64OfTheThirteenByteRecord) {
  // An address claim from source 1: 20 characters, one fill character.
  const std::string text = record(0x18EEFF01, 8, {0x40, 0xE2, 0x01, 0x00, 0x00, 0x91, 0x78, 0xC0});
  EXPECT_EQ(text, "Af/uGAhA4gEAAJF4wA==");
  std::string why;
  const auto f = decodeFrameText(text, &why);
  ASSERT_TRUE(f) << why;
  EXPECT_EQ(f->id, 0x18EEFF01u);
  EXPECT_EQ(f->length, 8);
  EXPECT_EQ(f->data[5], 0x91);
  EXPECT_EQ(encodeFrameText(*f), "~" + text);
}

TEST(CanFraming, RefusesWhatIsNotAFrame) {
  std::uint8_t twelve[12] = {}, fourteen[14] = {};
  std::uint8_t longData[13] = {1, 0, 0, 0, 9};
  std::uint8_t wideId[13] = {0, 0, 0, 0x20, 8};
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"bad character", "Af/uGAhA4gEAAJF4w!=="},
      {"not a multiple of four", "Af/uGAhA4gEAAJF4wA="},
      {"fill inside", "Af==GAhA4gEAAJF4wA=="},
      {"12 bytes", base64Encode(twelve, 12)},
      {"14 bytes", base64Encode(fourteen, 14)},
      {"length 9", base64Encode(longData, 13)},
      {"identifier of 30 bits", base64Encode(wideId, 13)},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(decodeFrameText(c.text, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(CanFraming, IdentifierFields) {
  const struct {
    std::uint32_t id, pgn;
    int prio, src, dst;
  } cases[] = {
      {0x18EEFF01, 60928, 6, 1, 255},  // PDU1: destination in the PS byte
      {0x18EA2301, 59904, 6, 1, 0x23},
      {0x09F80101, 129025, 2, 1, 255},  // PDU2: group extension
      {0x1DF01101, 126993, 7, 1, 255},
  };
  for (const auto& c : cases) {
    const IdFields f = splitId(c.id);
    EXPECT_EQ(f.pgn, c.pgn) << std::hex << c.id;
    EXPECT_EQ(f.priority, c.prio);
    EXPECT_EQ(f.source, c.src);
    EXPECT_EQ(f.destination, c.dst);
    EXPECT_EQ(makeId(c.pgn, static_cast<std::uint8_t>(c.prio), static_cast<std::uint8_t>(c.src),
                     static_cast<std::uint8_t>(c.dst)),
              c.id);
  }
}

// A fast-packet series laid out by hand: 0x20 | counter, the length in the
// first frame, six then seven bytes, the rest of the last frame 0x00.
std::vector<Frame> series(std::uint32_t id, const std::vector<std::uint8_t>& data,
                          std::uint8_t seq = 1) {
  std::vector<Frame> out;
  std::size_t at = 0;
  for (std::uint8_t counter = 0; at < data.size(); ++counter) {
    Frame f;
    f.id = id;
    f.data.fill(0);
    f.data[0] = static_cast<std::uint8_t>(seq << 5 | counter);
    std::size_t i = 1;
    if (counter == 0) f.data[i++] = static_cast<std::uint8_t>(data.size());
    for (; i < 8 && at < data.size(); ++i) f.data[i] = data[at++];
    out.push_back(f);
  }
  return out;
}

TEST(FastPacket, A220BytePgnListIs32FramesAndComesBackWhole) {
  std::vector<std::uint8_t> list(220);
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint8_t>(i * 7);
  const auto frames = series(0x19EEFF01, list);
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_EQ(frames.back().data[0] & 0x1F, 31);
  FastPacketAssembler a;
  std::optional<Message> m;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    m = a.add(i, frames[i]);
    EXPECT_EQ(m.has_value(), i + 1 == frames.size()) << i;
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id.pgn, 126464u);
  EXPECT_EQ(m->data, list);
  EXPECT_TRUE(a.errors.empty());
}

TEST(FastPacket, SeriesOfTwoSourcesInterleaveAndAFrameOutOfOrderDropsOne) {
  std::vector<std::uint8_t> a(20, 0xA1), b(20, 0xB2);
  const auto fa = series(0x19F01401, a), fb = series(0x19F01402, b);
  FastPacketAssembler asm1;
  std::vector<Message> done;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (auto m = asm1.add(0, fa[i])) done.push_back(*m);
    if (auto m = asm1.add(0, fb[i])) done.push_back(*m);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].data, a);
  EXPECT_EQ(done[1].data, b);

  FastPacketAssembler asm2;
  EXPECT_FALSE(asm2.add(0, fa[0]));
  EXPECT_FALSE(asm2.add(0, fa[2]));  // frame 1 lost
  EXPECT_FALSE(asm2.add(0, fa[1]));
  EXPECT_EQ(asm2.errors.size(), 2u);
  // The next series from its start comes through.
  std::optional<Message> m;
  for (const Frame& f : fa) m = asm2.add(0, f);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, a);
}

// The adapter on the host port of a world without a board: the terminal's
// lines are handed to it character by character.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() : w(world::Options{}) { can.plugIn(w, host); }
  void fromTerminal(std::string_view bytes) {
    for (char c : bytes) {
      t += 87;  // about a character time at 115200
      can.fromBoard(w, t, static_cast<std::uint8_t>(c), host.line);
    }
  }
  void frame(const Frame& f) { fromTerminal(encodeFrameText(f) + "\r\x03"); }
  world::World w;
  world::HostPort host;
  CanAdapter can;
  world::Time t = 0;
};

TEST_F(AdapterTest, DecodesTheTerminalsLinesAndLetsOtherTextThrough) {
  Frame pos;
  pos.id = 0x09F80101;
  pos.data = {0x60, 0xA8, 0x9C, 0x1A, 0x70, 0xA8, 0x11, 0xDA};
  fromTerminal("OK\r");
  frame(pos);
  fromTerminal("~not base64!\r\x03~QUJD\r\x03");  // bad Base64; 3 bytes
  fromTerminal("+CSQ: 5\r");
  ASSERT_EQ(can.frames().size(), 1u);
  EXPECT_EQ(can.frames()[0].frame, pos);
  ASSERT_EQ(can.messages().size(), 1u);
  EXPECT_EQ(can.messages()[0].id.pgn, 129025u);
  EXPECT_EQ(can.errors().size(), 2u);
  // The host still sees the whole line.
  EXPECT_NE(host.output().find("OK\r~"), std::string::npos);
  EXPECT_NE(host.output().find("+CSQ: 5\r"), std::string::npos);
}

TEST_F(AdapterTest, WritesWhatItCarriesAsACandumpLog) {
  char path[] = "/tmp/can-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string why;
  ASSERT_TRUE(can.logTo(path, &why)) << why;
  std::vector<std::uint8_t> product(134, 0);
  for (const Frame& f : series(0x19F01401, product)) frame(f);
  ASSERT_TRUE(can.sendIsoRequest(w, 60928, 0x20));
  const auto logged = n2k_listener::readCandumpFile(path);
  std::remove(path);
  ASSERT_EQ(logged.size(), 21u);  // 20 frames of the series and the request
  EXPECT_EQ(logged[0].second, can.frames()[0].frame);
  EXPECT_EQ(logged.back().second.id, 0x18EAFF20u);  // from 0x20 to all
  EXPECT_EQ(logged.back().second.length, 3);
  EXPECT_EQ(logged.back().second.data[1], 0xEE);  // 60928 = 0x00EE00
  ASSERT_EQ(can.messages().size(), 1u);
  EXPECT_EQ(can.messages()[0].data.size(), 134u);
}

TEST(AdapterUnplugged, SendsNothing) {
  world::World w(world::Options{});
  world::HostPort host;
  CanAdapter can;
  EXPECT_FALSE(can.sendAddressClaim(w, 0x30, 0x1234));
  can.plugIn(w, host);
  can.unplug(w, host);
  EXPECT_FALSE(can.sendIsoRequest(w, 60928, 0x30));
  EXPECT_TRUE(can.frames().empty());
}

// Frames built by hand, the way the terminal sends them, through the adapter
// into its log, and decoded by canboatjs.
TEST_F(AdapterTest, CanboatjsDecodesTheLogPgnByPgn) {
  std::string why;
  if (n2k_listener::canboatUnreachable(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(n2k_listener::canboatAvailable(&why)) << why;
  char path[] = "/tmp/can-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(can.logTo(path, &why)) << why;
  // Address claim: unique number 123456, manufacturer 999, function 145,
  // class 60, industry group 4, arbitrary-address capable.
  const std::uint64_t name =
      123456ULL | 999ULL << 21 | 145ULL << 40 | 60ULL << 49 | 4ULL << 60 | 1ULL << 63;
  Frame claim;
  claim.id = 0x18EEFF01;
  for (std::size_t i = 0; i < 8; ++i) claim.data[i] = static_cast<std::uint8_t>(name >> (8 * i));
  frame(claim);
  // 129025: 44.6488 N, 63.5752 W.
  Frame pos;
  pos.id = 0x09F80101;
  const auto lat = static_cast<std::int32_t>(std::lround(44.6488 * 1e7));
  const auto lon = static_cast<std::int32_t>(std::lround(-63.5752 * 1e7));
  for (int i = 0; i < 4; ++i) {
    pos.data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(lat >> (8 * i));
    pos.data[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(lon >> (8 * i));
  }
  frame(pos);
  // 126993 heartbeat: interval 6000 (60 s in its 0.01 s unit).
  Frame beat;
  beat.id = 0x1DF01101;
  beat.data = {0x70, 0x17, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  frame(beat);
  // 129802 safety broadcast as a fast packet: "SPOOF", its length + 2.
  std::vector<std::uint8_t> alert = {0x0E, 0xB1, 0x68, 0xDE, 0x3A, 0x01, 7, 0x01};
  for (char c : std::string("SPOOF")) alert.push_back(static_cast<std::uint8_t>(c));
  for (const Frame& f : series(0x15FB0A01, alert)) frame(f);
  const auto decoded = n2k_listener::canboatAnalyze(path);
  std::remove(path);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 4u);
  const auto& d = *decoded;
  EXPECT_EQ(d[0].pgn, 60928u);
  EXPECT_EQ(d[0].src, 1);
  EXPECT_EQ(d[0].number("Unique Number"), 123456);
  EXPECT_EQ(d[0].text("Manufacturer Code"), "Signal K");  // code 999
  EXPECT_EQ(d[0].number("Device Function"), 145);
  EXPECT_EQ(d[0].text("Device Class"), "Navigation");
  EXPECT_EQ(d[0].text("Industry Group"), "Marine Industry");
  EXPECT_EQ(d[0].text("Arbitrary address capable"), "Yes");
  EXPECT_EQ(d[1].pgn, 129025u);
  EXPECT_NEAR(d[1].number("Latitude").value_or(0), 44.6488, 1e-7);
  EXPECT_NEAR(d[1].number("Longitude").value_or(0), -63.5752, 1e-7);
  EXPECT_EQ(d[2].pgn, 126993u);
  EXPECT_EQ(d[2].text("Data transmit offset"), "00:01:00") << d[2].json;
  EXPECT_EQ(d[3].pgn, 129802u);
  EXPECT_EQ(d[3].number("Source ID"), 987654321);
  EXPECT_EQ(d[3].text("Safety Related Text"), "SPOOF") << d[3].json;
}

}  // namespace
