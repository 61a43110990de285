// The NMEA 2000 output in-process on the virtual clock: the line framing
// both ways, fast-packet series, the task's schedule pass by pass, and the
// bytes of the messages whose fields were once wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Tavik-GNSS-spoof.h"
#include "Tavik-GNSS-store.h"
#include "Tavik-GNSS.h"
#include "cmsis_os2.h"
#include "core/Tavik-default-task.h"
#include "fakes.h"
#include "marine/can-receive.h"
#include "marine/nmea2000.h"
#include "n2k_frames.h"
#include "rtos_sim.h"

namespace {

using gnss_test::canFrames;
using gnss_test::fakes;
using gnss_test::N2kMessage;
using gnss_test::n2kMessages;

// Noon UTC: 19735 whole days of 86400 s and 43200 s more, so the date and time fields can be
// checked separately.
constexpr int64_t kNoon = 1705147200;

// The string is built with an explicit size, since the encoded line is a fixed-size buffer: "~",
// 20 Base64 characters, CR and 0x03, 23 bytes in all.
std::string line(const CanFrame& f) {
  uint8_t out[kCanLineSize];
  canEncodeLine(f, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

TEST(CanLine, EncodesTheRecordAndDecodesItBack) {
  const CanFrame f{.id = 0x09F80101, .length = 8, .data = {1, 2, 3, 4, 5, 6, 7, 8}};
  const std::string l = line(f);
  EXPECT_EQ(l, std::string("~AQH4CQgBAgMEBQYHCA==\r\x03", 23));
  CanFrame back{};
  // Starts after the "~" and passes the other 22 bytes, so the decoder has to accept the CR and
  // 0x03 behind the text.
  ASSERT_TRUE(canDecodeText(l.c_str() + 1, 22, &back));
  EXPECT_EQ(back.id, f.id);
  EXPECT_EQ(back.length, 8);
  EXPECT_EQ(std::memcmp(back.data, f.data, 8), 0);
}

TEST(CanLine, RefusesWhatIsNotAThirteenByteFrame) {
  struct Case {
    const char* text;
    bool frame;
  };
  // All are variations of one good text. Its 18 characters before the fill carry 108 bits, 104 of
  // them the 13 bytes, so the last four must be zero: "A" ends in zeros, "B" leaves a 1. "CQgB" is
  // 09 08 01, the identifier's top byte, the length and the first data byte; "CQkB" makes the
  // length 9, and "KQgB" makes the top byte 0x29, more than 29 bits can hold.
  const Case cases[] = {
      {"AQH4CQgBAgMEBQYHCA==", true},
      {"AQH4CQgBAgMEBQYHCA", true},         // fill left out
      {"AQH4CQgBAgMEBQYHCA==\r", true},     // the line's end
      {"AQH4CQgBAgMEBQYHCA=", true},
      {"AQH4CQgBAgMEBQYHCA===", false},     // too much fill
      {"AQH4CQgBAgMEBQYHCB==", false},      // bits left over
      {"AQH4CQgBAgMEBQYH", false},          // 12 bytes
      {"AQH4CQgBAgMEBQYHCAk=", false},      // 14 bytes
      {"AQH4CQkBAgMEBQYHCA==", false},      // data length 9
      {"AQH4KQgBAgMEBQYHCA==", false},      // identifier beyond 29 bits
      {"AQH4CQgBAg*EBQYHCA==", false},      // not Base64
      {"AQH4CQgBAgMEBQYHCA== x", false},    // text after it
      {"", false},
      {"not*base64", false},
  };
  for (const Case& c : cases) {
    CanFrame f{};
    EXPECT_EQ(canDecodeText(c.text, static_cast<uint32_t>(std::strlen(c.text)), &f), c.frame)
        << c.text;
  }
}

// Calls the task's pass function directly with a tick of its own, so a test can count what each
// 100 ms pass sends. Output gathers in fakes().hostOut until take() empties it; each count
// therefore covers the passes since the last take().
class N2kOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    gnss_test::freshGnss();
    canReceiveCreateQueue();
    pjltPosFrame.scaled[15] = {3, 1};  // PFOM 3: 75 m
  }
  // Both validity flags are set; a test drops the fix by clearing ggaValid. HDOP, course and speed
  // are the inputs behind the raw values checked in FieldsInTheirUnitsAndNotAvailableValues.
  static GnssFix fix(float lat, float lon) {
    GnssFix f{};
    f.rmcValid = 1;
    f.ggaValid = 1;
    f.latitude = lat;
    f.longitude = lon;
    f.time = gnssTimeFromUtc(kNoon);
    f.hdop = 1.2f;
    f.satellites = 9;
    f.course = 359.9f;
    f.speed = 10.0f;
    return f;
  }
  // A frame from another node, as the host port would hand it over.
  static void hear(uint32_t id) {
    // The first three bytes are 60928 (0x00EE00) in little-endian order, so with a 0xEA identifier
    // this is an ISO request for the address claim. With a 0xEE identifier they are just claim
    // data.
    const CanFrame f{.id = id, .length = 8, .data = {0x00, 0xEE, 0x00, 0, 0, 0, 0, 0}};
    const std::string l = line(f);
    // A failed ASSERT returns from hear() only; the calling test is marked failed but runs on.
    ASSERT_TRUE(canReceiveProcess(l.c_str(), static_cast<uint32_t>(l.size())));
  }
  // Passes every 100 ms for `ms`, from `now`.
  void passes(uint32_t ms) {
    // `now` carries over between calls, so later passes continue the same schedule: passes(100) is
    // one pass, passes(130000) is 1300.
    for (uint32_t t = 0; t < ms; t += 100) {
      gnssNmea2000Pass(schedule, now);
      now += 100;
      upTimeSecs = now / 1000;
    }
  }
  std::vector<N2kMessage> take() {
    int bad = 0;
    auto m = n2kMessages(canFrames(fakes().hostOut, &bad));
    EXPECT_EQ(bad, 0);
    fakes().hostOut.clear();
    return m;
  }
  static std::map<uint32_t, int> counts(const std::vector<N2kMessage>& ms) {
    std::map<uint32_t, int> c;
    for (const auto& m : ms) ++c[m.pgn];
    return c;
  }
  // The pointer leads into `ms`, so the caller must keep that vector in a variable; null when the
  // PGN is absent.
  static const N2kMessage* first(const std::vector<N2kMessage>& ms, uint32_t pgn) {
    for (const auto& m : ms)
      if (m.pgn == pgn) return &m;
    return nullptr;
  }
  N2kSchedule schedule;
  uint32_t now = 1000000;
};

TEST_F(N2kOutput, UnheardOnlyHeartbeatAndBattery) {
  // The fix is valid, so missing navigation messages can only come from no frame having been
  // heard.
  apntFixData = fix(44.6f, -63.5f);
  passes(130000);
  const auto c = counts(take());
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at(126993), 3);   // at 0, 60 and 120 s
  // 130000 / 1500 gives 86 full intervals, plus the one sent on the first pass.
  EXPECT_EQ(c.at(127508), 87);  // every 1.5 s
}

TEST_F(N2kOutput, IdentityOnTheFirstFrameAndOnRequestsOnly) {
  hear(0x18EEFF23);  // another node's address claim
  passes(100);
  auto c = counts(take());
  EXPECT_EQ(c[60928], 1);
  EXPECT_EQ(c[126996], 1);
  // One list of PGNs transmitted and one of PGNs received.
  EXPECT_EQ(c[126464], 2);
  EXPECT_EQ(c[126998], 1);
  // A second claim from yet another node must not bring the identity set again.
  hear(0x18EEFF24);
  passes(100);
  EXPECT_EQ(counts(take())[60928], 0);
  // The destination byte 0x01 is the node's own address, the same as the source byte of its claim,
  // 0x18EEFF01. The requests further down go to 0xFF, all nodes.
  hear(0x18EA0123);  // ISO request to us
  passes(100);
  EXPECT_EQ(counts(take())[60928], 1);
  // A burst of requests in one pass: one answer.
  for (int i = 0; i < 20; ++i) hear(0x18EAFF23);
  passes(100);
  EXPECT_EQ(counts(take())[60928], 1);
}

TEST_F(N2kOutput, IdentityBytes) {
  hear(0x18EEFF23);
  passes(100);
  const auto ms = take();
  const N2kMessage* claim = first(ms, 60928);
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(claim->id, 0x18EEFF01u);
  // NAME is sent lowest byte first. Each byte is widened to 64 bits before the shift, which goes
  // up to 56. The device class starts at bit 49, because bit 48 is reserved.
  uint64_t name = 0;
  for (int i = 0; i < 8; ++i) name |= uint64_t{claim->data[static_cast<size_t>(i)]} << (8 * i);
  EXPECT_EQ(name & 0x1FFFFF, 123456u);
  EXPECT_EQ((name >> 21) & 0x7FF, uint64_t{N2K_MANUFACTURER_CODE});
  EXPECT_EQ((name >> 40) & 0xFF, 145u);
  EXPECT_EQ((name >> 49) & 0x7F, 60u);
  EXPECT_EQ((name >> 60) & 0x7, 4u);
  EXPECT_EQ(name >> 63, 1u);
  std::vector<const N2kMessage*> lists;
  for (const auto& m : ms)
    if (m.pgn == 126464) lists.push_back(&m);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]->data[0], 0);
  // A function code byte, then three bytes for each PGN.
  EXPECT_EQ(lists[0]->data.size(), 1 + 3 * kN2kTransmitPgnCount);
  EXPECT_EQ(lists[1]->data[0], 1);
  ASSERT_EQ(lists[1]->data.size(), 220u);
  // Six bytes in the first frame and seven in each of the others: 31 frames hold 216 bytes, too
  // few for 220, so a 32nd is needed.
  EXPECT_EQ(lists[1]->frames, 32u);  // the last frame counter 31
  const N2kMessage* product = first(ms, 126996);
  ASSERT_NE(product, nullptr);
  ASSERT_EQ(product->data.size(), 134u);
  EXPECT_EQ(product->data[0] | product->data[1] << 8, 2100);
  // Four text fields of 32 bytes start at offset 4, after two 16-bit numbers, which puts the later
  // ones at 36, 68 and 100. Reading from a char pointer stops at the first zero, so this also
  // relies on a zero after each text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(product->data.data() + 36)), "01.02.03");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(product->data.data() + 68)),
            "TernFLOCK Assured");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(product->data.data() + 100)),
            "SIM.0000.0001");
  const N2kMessage* config = first(ms, 126998);
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->data.size(), 47u);
  // The length byte counts itself and the type byte after it: 41 characters + 2 = 43. The text
  // then starts at byte 6 and ends the 47 bytes.
  EXPECT_EQ(config->data[4], 43);
  EXPECT_EQ(std::string(config->data.begin() + 6, config->data.end()),
            "Quenmar Orbita - Remote telemetry systems");
}

TEST_F(N2kOutput, NavigationOnlyOnceHeardAndWhileTheApntFixHolds) {
  apntFixData = fix(44.6f, -63.5f);
  passes(3000);
  EXPECT_EQ(counts(take())[129025], 0);
  hear(0x18EEFF23);
  passes(1000);
  auto c = counts(take());
  // Ten passes in 1000 ms: the rapid position goes out on each of them, course and speed on four,
  // the slower messages once.
  EXPECT_EQ(c[129025], 10);
  EXPECT_EQ(c[129038], 10);
  EXPECT_EQ(c[129026], 4);
  EXPECT_EQ(c[129029], 1);
  EXPECT_EQ(c[129539], 1);
  EXPECT_EQ(c[129540], 1);
  // rmcValid stays set, so this flag alone must stop navigation.
  apntFixData.ggaValid = 0;
  passes(2000);
  c = counts(take());
  EXPECT_EQ(c[129025], 0);
  EXPECT_EQ(c[129029], 0);
  // Battery messages still arrive, which shows that the passes go on and only navigation has
  // stopped.
  EXPECT_GT(c[127508], 0);
}

TEST_F(N2kOutput, FieldsInTheirUnitsAndNotAvailableValues) {
  apntFixData = fix(44.6488f, -63.5752f);
  hear(0x18EEFF23);
  passes(1000);
  const auto ms = take();
  const N2kMessage* beat = first(ms, 126993);
  ASSERT_NE(beat, nullptr);
  EXPECT_EQ(beat->data[0] | beat->data[1] << 8, 6000);  // 60 s in 0.01 s
  const N2kMessage* dops = first(ms, 129539);
  ASSERT_NE(dops, nullptr);
  // HDOP 1.2 in steps of 0.01. The two DOPs after it are signed 16-bit fields, whose largest
  // value, 0x7FFF, means not available.
  EXPECT_EQ(dops->data[2] | dops->data[3] << 8, 120);
  EXPECT_EQ(dops->data[4] | dops->data[5] << 8, 0x7FFF);
  EXPECT_EQ(dops->data[6] | dops->data[7] << 8, 0x7FFF);
  const N2kMessage* cog = first(ms, 129026);
  ASSERT_NE(cog, nullptr);
  // 359.9 degrees is 6.28144 rad, in steps of 0.0001 rad. The speed below is 5.144 m/s.
  EXPECT_EQ(cog->data[2] | cog->data[3] << 8, 62814);  // 359.9 degrees
  EXPECT_EQ(cog->data[4] | cog->data[5] << 8, 514);    // 10 knots in 0.01 m/s
  const N2kMessage* pos = first(ms, 129029);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(pos->data.size(), 43u);
  EXPECT_EQ(pos->data[1] | pos->data[2] << 8, kNoon / 86400);
  // Seconds since midnight in steps of 0.0001 s. The top byte is cast before the shift so that it
  // cannot run into the sign bit of an int.
  EXPECT_EQ(pos->data[3] | pos->data[4] << 8 | pos->data[5] << 16 |
                static_cast<uint32_t>(pos->data[6]) << 24,
            43200u * 10000u);
  // The GNSS fix was never valid: the AIS own report carries zeros.
  const N2kMessage* own = first(ms, 129038);
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(own->data.size(), 28u);
  // Longitude and latitude, four bytes each, after the message type byte and the four-byte user
  // ID.
  for (size_t i = 5; i < 13; ++i) EXPECT_EQ(own->data[i], 0) << i;
  // A fix without a course: not available.
  apntFixData.course = -1.0f;
  passes(300);
  const auto later = take();
  const N2kMessage* none = first(later, 129026);
  ASSERT_NE(none, nullptr);
  // The course field is unsigned, so its not-available value is 0xFFFF and not 0x7FFF.
  EXPECT_EQ(none->data[2] | none->data[3] << 8, 0xFFFF);
}

TEST_F(N2kOutput, TextsGoWithTheirOwnLength) {
  // The lengths passed leave out the terminating zero. The length byte in the message is two more,
  // as it counts itself and the type byte: 18 for 16 characters, 19 for 17.
  gnssPgn129802AisAlert("GNSS SIGNAL LOST", 16);
  gnssPgn129041AisAton(900000003, "NORTH WEST (<75m)", 17, 44.6f, -63.5f);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 2u);
  ASSERT_EQ(ms[0].data.size(), 16u + 8);
  EXPECT_EQ(ms[0].data[6], 18);
  EXPECT_EQ(std::string(ms[0].data.begin() + 8, ms[0].data.end()), "GNSS SIGNAL LOST");
  ASSERT_EQ(ms[1].data.size(), 17u + 28);
  EXPECT_EQ(ms[1].data[26], 19);
  EXPECT_EQ(std::string(ms[1].data.begin() + 28, ms[1].data.end()), "NORTH WEST (<75m)");
}

TEST_F(N2kOutput, FastPacketSeries) {
  uint8_t data[223];
  // Values run from 1 to 223 and are never zero, so data cannot be mistaken for the zero fill
  // checked at the end.
  for (uint32_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    uint32_t length;
    size_t frames;
  };
  // The edges of the framing: 6 bytes fill the first frame and a 7th needs another. 223 = 6 + 31 *
  // 7 uses up the 32 values of the five-bit frame counter, so 224 sends nothing, and neither does
  // an empty message.
  for (const Case& c : {Case{0, 0}, Case{6, 1}, Case{7, 2}, Case{13, 2}, Case{223, 32},
                        Case{224, 0}}) {
    gnssFastPacketTransfer(0x19F01401, data, c.length);
    const auto frames = canFrames(fakes().hostOut);
    fakes().hostOut.clear();
    ASSERT_EQ(frames.size(), c.frames) << c.length;
    std::vector<uint8_t> back;
    for (size_t k = 0; k < frames.size(); ++k) {
      // The upper three bits hold the series number, expected to be 1 for every transfer here, the
      // lower five the frame counter.
      EXPECT_EQ(frames[k].data[0], 0x20 + k);
      // The first frame has the length after its counter byte, so its data starts one byte later.
      const size_t from = k == 0 ? 2 : 1;
      back.insert(back.end(), frames[k].data + from, frames[k].data + 8);
    }
    if (c.frames == 0) continue;
    EXPECT_EQ(frames[0].data[1], c.length);
    for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(back[i], data[i]);
    for (size_t i = c.length; i < back.size(); ++i) EXPECT_EQ(back[i], 0);
  }
}

// Everything the node sends, over a run with both rings, an alert and a
// request: exactly the PGNs of its transmit list.
TEST_F(N2kOutput, TheTransmitListIsWhatIsSent) {
  fakes().config.errorCircle = 1;
  fakes().config.errorLimitCircle = 1;
  fakes().config.posValidityTimer = 2;
  apntFixData = fix(44.6f, -63.5f);
  hear(0x18EAFF23);
  // Long enough to pass the 60 s heartbeat interval once.
  passes(70000);
  std::set<uint32_t> sent;
  std::set<uint32_t> atons;
  for (const auto& m : take()) {
    sent.insert(m.pgn);
    // The user ID in bytes 1 to 4, lowest first; the set counts distinct stations however often
    // each is sent.
    if (m.pgn == 129041) atons.insert(m.data[1] | m.data[2] << 8 | m.data[3] << 16 |
                                      static_cast<uint32_t>(m.data[4]) << 24);
  }
  const std::set<uint32_t> listed(kN2kTransmitPgns, kN2kTransmitPgns + kN2kTransmitPgnCount);
  // Equality works both ways: a PGN sent but not listed fails, and so does one listed but not sent
  // during the run. A new message therefore needs its entry in the list, and a run that triggers
  // it.
  EXPECT_EQ(sent, listed);
  EXPECT_EQ(atons.size(), 16u);  // both rings' eight points
}

TEST_F(N2kOutput, InitAgainStartsNoSecondTask) {
  ASSERT_TRUE(gnss_test::runOnTask([] {
    gnssNmea2000Init();
    gnssNmea2000Init();
    gnssNmea2000Init();
  }));
  osThreadId_t threads[64];
  const uint32_t n = osThreadEnumerate(threads, 64);
  int tasks = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char* name = osThreadGetName(threads[i]);
    if (name != nullptr && std::strcmp(name, "gnssNmea2000Task") == 0) ++tasks;
  }
  EXPECT_EQ(tasks, 1);
  // Heartbeat and battery at once, then at their intervals, from one task.
  gnss_test::runMs(500);
  const auto c = counts(take());
  const uint32_t ms = osKernelGetTickCount();
  // Below 60 s only the first heartbeat can be due, which the next check relies on.
  ASSERT_LT(ms, 60000u);
  EXPECT_EQ(c.at(126993), 1);
  // Whole intervals since the kernel's tick 0 plus the message at the start: 1 at 500 ms, 2 at
  // 1600 ms. A second task would add its own messages and break the count.
  EXPECT_EQ(c.at(127508), static_cast<int>(1 + ms / 1500)) << ms;
}

}  // namespace
