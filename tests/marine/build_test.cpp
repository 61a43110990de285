// The AIS builders: each message's fields bit for bit, the armouring with
// its fill bits, the sentence frame and checksum, and gpsdecode reading
// what we build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aivdm.h"
#include "marine/Tavik-GNSS-ais.h"

namespace {

using aivdm::Bits;

// The builder's return value is the length without the NUL, which strlen confirms.
std::string build1(const AisMsg1Record& r) {
  char out[kAisSentenceSize];
  const uint8_t n = gnssBuildAisMsg1(r, out, sizeof out);
  EXPECT_EQ(n, std::strlen(out));
  return {out, n};
}

// Gives the builder `size` bytes followed by 64 guard characters, so a write past the end shows up
// as a changed #. The length must stay below `size`, which leaves room for the NUL.
std::string build14(const char* text, uint32_t size = kAisSentenceSize) {
  AisMsg14Record r{.messageType = 14, .repeat = 0, .mmsi = kAisOwnMmsi, .spare = 0, .text = {}};
  std::strncpy(r.text, text, kAisMsg14TextMax);
  std::string out(size + 64, '#');  // the bytes past `size` must stay as they are
  const uint8_t n = gnssBuildAisMsg14(r, out.data(), size);
  EXPECT_EQ(out.substr(size), std::string(64, '#')) << "written past the buffer";
  EXPECT_LT(n, size);
  return out.substr(0, n);
}

std::string build21(const AisMsg21Record& r) {
  char out[kAisSentenceSize];
  return {out, gnssBuildAisMsg21(r, out, sizeof out)};
}

// Both sentences of a message 5.
std::string build5(const AisMsg5Record& r) {
  // The two sentences go into separate buffers and are joined here in sending order, each up to
  // its NUL; the builder returns 1 when both fit.
  char a[kAisSentenceSize];
  char b[kAisSentenceSize];
  EXPECT_EQ(gnssBuildAisMsg5(r, a, sizeof a, b, sizeof b), 1);
  return std::string(a) + b;
}

// For messages that fit one sentence: part 1 of 1, with the sequence number left empty. The checks
// don't stop the test, so after a bad frame the fields come back at their defaults.
aivdm::Sentence single(const std::string& s) {
  const auto p = aivdm::parse(s);
  EXPECT_TRUE(p.ok) << p.error << " in " << s;
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.seq, "");
  EXPECT_EQ(p.channel, "A");
  return p;
}

// A vessel at 0, 0 without speed, course or heading.
AisMsg1Record idleAtTheOrigin(uint32_t mmsi) {
  return {.messageType = 1,
          .repeat = 0,
          .mmsi = mmsi,
          .longitude = 0,
          .latitude = 0,
          .sog = 0,
          .cog = 0,
          .trueHeading = 511,
          .navStatus = 0};
}

AisMsg21Record atonRecord(uint32_t mmsi, int32_t longitude, int32_t latitude) {
  // Fields not set below stay zero, which the message 21 test relies on when it expects its last
  // 53 bits to be 0. The name is filled with spaces rather than zeros, as zeros would go out as at
  // signs.
  AisMsg21Record r{};
  r.messageType = 21;
  r.mmsi = mmsi;
  r.aidType = 11;
  std::memset(r.name, ' ', 20);
  r.accuracy = 1;
  r.longitude = longitude;
  r.latitude = latitude;
  return r;
}

// Packed six-bit characters as payload characters.
std::string armoured(const uint8_t* bits, int chars) {
  // The reverse of the Bits constructor, so that text packed without a sentence around it can be
  // read back with Bits. Bits are taken from the top of each byte down: bit 6, the first of the
  // second character, is bit 1 of byte 0. Value 39 becomes W (87) and 40 a backquote (96),
  // skipping the eight codes between.
  std::string out;
  for (int i = 0; i < chars; ++i) {
    unsigned v = 0;
    for (int b = 6 * i; b < 6 * i + 6; ++b) v = (v << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1U);
    out += static_cast<char>(v < 40 ? v + 48 : v + 56);
  }
  return out;
}

AisMsg5Record staticRecord(const char* callSign, const char* name) {
  // The record starts zeroed and strncpy fills up with NULs, so short texts go out padded with at
  // signs. A text as long as its limit gets no NUL from strncpy.
  AisMsg5Record r{};
  r.messageType = 5;
  r.mmsi = 900000003;
  std::strncpy(r.callSign, callSign, 7);
  std::strncpy(r.name, name, 20);
  std::strncpy(r.destination, "BRAMHOLT", 20);
  r.dte = 1;
  return r;
}

TEST(AisBuild, Message1IdleAtTheOriginIsTwentyEightCharactersWithNoFill) {
  const std::string s = build1(idleAtTheOrigin(kAisOwnMmsi));
  const auto p = single(s);
  // 168 bits / 6 = 28 characters, with nothing over.
  EXPECT_EQ(p.payload.size(), 28U);
  EXPECT_EQ(p.payload[0], '1');
  EXPECT_EQ(p.fill, 0);
  EXPECT_EQ(s.substr(0, 14), "!AIVDM,1,1,,A,");
}

TEST(AisBuild, Message1FieldsBitForBit) {
  // South and west: the coordinates go out as two's complement; the speed
  // keeps its low 10 bits.
  const AisMsg1Record r{.messageType = 1,
                        .repeat = 3,
                        .mmsi = 123456789,
                        .longitude = -7200000,
                        .latitude = -20339400,
                        .sog = 1025,
                        .cog = 3599,
                        .trueHeading = 511,
                        .navStatus = 0x1F};
  const Bits b(single(build1(r)).payload);
  ASSERT_EQ(b.size(), 168U);
  EXPECT_EQ(b.u(0, 6), 1U);
  EXPECT_EQ(b.u(6, 2), 3U);
  EXPECT_EQ(b.u(8, 30), 123456789U);
  // Only the low four bits of 0x1F fit the field.
  EXPECT_EQ(b.u(38, 4), 0xFU);
  // -128 is the rate of turn's "not available", and 60 in the time stamp below means the same; the
  // record sets neither.
  EXPECT_EQ(b.s(42, 8), -128);
  EXPECT_EQ(b.u(50, 10), 1U);  // 1025 & 0x3FF
  EXPECT_EQ(b.u(60, 1), 0U);
  // Coordinates are in 1/600000 degree: -12 degrees is -7200000 and -33.899 degrees is -20339400.
  EXPECT_EQ(b.s(61, 28), -7200000);
  EXPECT_EQ(b.s(89, 27), -20339400);
  EXPECT_EQ(b.u(116, 12), 3599U);
  EXPECT_EQ(b.u(128, 9), 511U);
  EXPECT_EQ(b.u(137, 6), 60U);
  EXPECT_EQ(b.u(143, 25), 0U);  // manoeuvre, spare, RAIM, radio status
}

TEST(AisBuild, Message14SignalLostIsTwentyThreeCharactersWithFillTwo) {
  const auto p = single(build14("GNSS SIGNAL LOST"));
  // 40 bits of header and 16 * 6 of text are 136; 23 characters carry 138, hence the fill of 2.
  EXPECT_EQ(p.payload.size(), 23U);
  EXPECT_EQ(p.fill, 2);
  const Bits b(p.payload);
  EXPECT_EQ(b.u(0, 6), 14U);
  EXPECT_EQ(b.u(8, 30), kAisOwnMmsi);
  EXPECT_EQ(b.text(40, 16), "GNSS SIGNAL LOST");
}

TEST(AisBuild, Message21IsFortySixCharactersWithFillFour) {
  // 180 degrees less one step (28 bits) and 90 south (27 bits).
  const auto p = single(build21(atonRecord(900000008, 108000000 - 1, -54000000)));
  // 272 bits need 46 characters, which carry 276, so four are fill.
  EXPECT_EQ(p.payload.size(), 46U);
  EXPECT_EQ(p.fill, 4);
  const Bits b(p.payload);
  EXPECT_EQ(b.u(0, 6), 21U);
  EXPECT_EQ(b.u(8, 30), 900000008U);
  EXPECT_EQ(b.u(38, 5), 11U);
  EXPECT_EQ(b.text(43, 20), std::string(20, ' '));
  EXPECT_EQ(b.u(163, 1), 1U);
  // Both values come close to the ends of the coordinate ranges, so a field cut short or read
  // without its sign would show.
  EXPECT_EQ(b.s(164, 28), 108000000 - 1);
  EXPECT_EQ(b.s(192, 27), -54000000);
  EXPECT_EQ(b.u(219, 53), 0U);  // dimensions .. assigned, spare
}

TEST(AisBuild, Message5TwoSentencesOfFortyEightAndTwentyThreeWithFillTwo) {
  const auto parts = aivdm::splitSentences(build5(staticRecord("GNSS", "GNSS POSITION")));
  ASSERT_EQ(parts.size(), 2U);
  const auto a = aivdm::parse(parts[0]);
  const auto b = aivdm::parse(parts[1]);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(parts[0].substr(0, 15), "!AIVDM,2,1,0,A,");
  EXPECT_EQ(parts[1].substr(0, 15), "!AIVDM,2,2,0,A,");
  // 48 characters are 288 bits, so the cut falls inside the zero fields between name and
  // destination. The remaining 424 - 288 = 136 bits take 23 characters with 2 bits of fill.
  EXPECT_EQ(a.payload.size(), 48U);
  EXPECT_EQ(a.fill, 0);
  EXPECT_EQ(b.payload.size(), 23U);
  EXPECT_EQ(b.fill, 2);
  // Field positions count from the start of the message, so the payloads are joined before
  // anything is read. The first part has no fill, which would otherwise shift all that follows.
  const Bits bits(a.payload + b.payload);
  EXPECT_EQ(bits.u(0, 6), 5U);
  EXPECT_EQ(bits.u(8, 30), 900000003U);
  EXPECT_EQ(bits.u(38, 32), 0U);  // AIS version, IMO
  EXPECT_EQ(bits.text(70, 7), "GNSS@@@");
  EXPECT_EQ(bits.text(112, 20), "GNSS POSITION@@@@@@@");
  EXPECT_EQ(bits.u(232, 70), 0U);  // ship type .. draught
  EXPECT_EQ(bits.text(302, 20), "BRAMHOLT@@@@@@@@@@@@");
  EXPECT_EQ(bits.u(422, 1), 1U);  // DTE
  EXPECT_EQ(bits.u(423, 1), 0U);
}

TEST(AisBuild, TextIsSentInCapitals) {
  // A decoder ends a name at its first at sign, so a lower-case letter
  // sent as one would cut "NORTH (<75m)" to "NORTH (<75".
  uint8_t bits[16] = {};
  // The return value is the bit position after the text: 20 characters of 6 bits from 0 end at
  // 120, whatever the length of the input.
  EXPECT_EQ(gnssPackCharBuffer(bits, 0, 20, "north (<75m)"), 120U);
  EXPECT_EQ(Bits(armoured(bits, 20)).text(0, 20), "NORTH (<75M)@@@@@@@@");
}

TEST(AisBuild, CharactersOutsideTheSetAndAfterTheEndAreAtSigns) {
  uint8_t bits[8] = {};
  // The literal is split before B because a hex escape takes in every hex digit that follows:
  // \x01B would be one character. The three characters between A and B each become an at sign, so
  // B keeps its place, and the sixth position is padding.
  const char text[] =
      "A~\x7f\x01"
      "B";
  const uint32_t end = gnssPackCharBuffer(bits, 0, 6, text);
  EXPECT_EQ(end, 36U);
  EXPECT_EQ(Bits(armoured(bits, 6)).text(0, 6), "A@@@B@");
  uint8_t stop[8] = {};
  gnssPackCharBuffer(stop, 0, 3, "A\0B");
  // A is 1, or 000001 in six bits; with two zero bits of the next character the first byte is
  // 00000100.
  EXPECT_EQ(stop[0], 0x04);  // "A" then at signs: the NUL ends the text
  EXPECT_EQ(stop[1] | stop[2], 0);
}

TEST(AisBuild, LongAlertTextStaysInsideTheBufferAndSplitsIntoSentences) {
  // The longest text a record holds: 1006 bits, 168 payload characters.
  std::string text;
  while (text.size() < kAisMsg14TextMax) text += "GNSS SPOOFING DETECTED: 1234 METRES FROM APNT ";
  text.resize(kAisMsg14TextMax);

  struct Case {
    uint32_t size;
    size_t sentences;
    size_t chars;  // of the text that goes out
  };
  // 160 bytes hold two sentences of the text's first 108 characters; 256
  // hold all of it in three.
  for (const Case c : {Case{kAisSentenceSize, 2, 108}, Case{256, 3, kAisMsg14TextMax},
                       Case{82, 1, 53}, Case{29, 1, 0}}) {
    SCOPED_TRACE(c.size);
    const std::string out = build14(text.c_str(), c.size);
    const auto parts = aivdm::splitSentences(out);
    ASSERT_EQ(parts.size(), c.sentences);
    std::string payload;
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto p = aivdm::parse(parts[i]);
      ASSERT_TRUE(p.ok) << p.error;
      EXPECT_LE(parts[i].size(), 82U) << "longer than a sentence may be";
      EXPECT_EQ(p.total, static_cast<int>(c.sentences));
      EXPECT_EQ(p.index, static_cast<int>(i + 1));
      EXPECT_EQ(p.seq, c.sentences > 1 ? "0" : "");
      // Only the last sentence may have fill. 40 % 6 is 4 and the text adds whole characters, so
      // it is 2 here for each length; the outer % 6 would turn a 6 into 0.
      EXPECT_EQ(p.fill,
                i + 1 == parts.size() ? static_cast<int>((6 - (40 + 6 * c.chars) % 6) % 6) : 0);
      payload += p.payload;
    }
    EXPECT_EQ(Bits(payload).text(40, c.chars), text.substr(0, c.chars));
    // Adding 5 rounds up to whole characters: 53 characters of text give 363 / 6 = 60.
    EXPECT_EQ(payload.size(), (40 + 6 * c.chars + 5) / 6);
  }
  // Too small even for an empty text: nothing.
  EXPECT_EQ(build14(text.c_str(), 28), "");
}

TEST(AisBuild, BuffersTooSmallGiveNothing) {
  const AisMsg1Record r1 = idleAtTheOrigin(1);
  char out[49];
  EXPECT_EQ(gnssBuildAisMsg1(r1, out, sizeof out), 0);  // 49 bytes and the NUL
  // A refused build still leaves an empty string in the buffer.
  EXPECT_EQ(out[0], '\0');
  char big[50];
  EXPECT_EQ(gnssBuildAisMsg1(r1, big, sizeof big), 49);
  char a[kAisSentenceSize];
  char b[40];
  // The second sentence needs 15 + 23 + 7 characters and a NUL, 46 bytes. One buffer too small
  // fails the whole message, even though the first sentence would fit.
  EXPECT_EQ(gnssBuildAisMsg5(staticRecord("X", "Y"), a, sizeof a, b, sizeof b), 0);
}

// gpsdecode reads each message as we meant it.
class AisGpsdecode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (aivdm::gpsdecodePath().empty())
      GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed: run scripts/setup.sh";
  }
  // The caller owns the result and must json_object_put it. Extra messages are released here, and
  // with none decoded an empty object is returned, so later lookups report absent members instead
  // of working on a null pointer.
  json_object* decodeOne(const std::string& sentences) {
    auto all = aivdm::gpsdecode(sentences);
    EXPECT_EQ(all.size(), 1U) << sentences;
    for (size_t i = 1; i < all.size(); ++i) json_object_put(all[i]);
    return all.empty() ? json_object_new_object() : all[0];
  }
};

TEST_F(AisGpsdecode, ReadsEachMessageType) {
  const AisMsg1Record r1{.messageType = 1,
                         .repeat = 0,
                         .mmsi = kAisOwnMmsi,
                         .longitude = -7200000,
                         .latitude = 30900000,
                         .sog = 123,
                         .cog = 2705,
                         .trueHeading = 511,
                         .navStatus = 0};
  json_object* m1 = decodeOne(build1(r1));
  EXPECT_EQ(aivdm::num(m1, "type"), 1);
  EXPECT_EQ(aivdm::num(m1, "mmsi"), kAisOwnMmsi);
  // 30900000 / 600000 = 51.5; speed and course are sent in tenths, so 123 reads as 12.3 and 2705
  // as 270.5.
  EXPECT_NEAR(aivdm::real(m1, "lat"), 51.5, 1e-6);
  EXPECT_NEAR(aivdm::real(m1, "lon"), -12.0, 1e-6);
  EXPECT_NEAR(aivdm::real(m1, "speed"), 12.3, 1e-6);
  EXPECT_NEAR(aivdm::real(m1, "course"), 270.5, 1e-6);
  EXPECT_EQ(aivdm::num(m1, "heading"), 511);
  json_object_put(m1);

  json_object* m5 = decodeOne(build5(staticRecord("GNSS", "north (<75m)")));
  EXPECT_EQ(aivdm::num(m5, "type"), 5);
  EXPECT_EQ(aivdm::num(m5, "mmsi"), 900000003);
  EXPECT_EQ(aivdm::str(m5, "callsign"), "GNSS");
  // The name went in as lower case; it comes back in capitals and without the at signs that pad
  // it.
  EXPECT_EQ(aivdm::str(m5, "shipname"), "NORTH (<75M)");
  EXPECT_EQ(aivdm::str(m5, "destination"), "BRAMHOLT");
  json_object_put(m5);

  json_object* m14 = decodeOne(build14("APNT SIGNAL UNSTABLE"));
  EXPECT_EQ(aivdm::num(m14, "type"), 14);
  EXPECT_EQ(aivdm::num(m14, "mmsi"), kAisOwnMmsi);
  EXPECT_EQ(aivdm::str(m14, "text"), "APNT SIGNAL UNSTABLE");
  json_object_put(m14);

  // 4.239 east, 33.899 south.
  json_object* m21 = decodeOne(build21(atonRecord(900000002, 2543400, -20339400)));
  EXPECT_EQ(aivdm::num(m21, "type"), 21);
  EXPECT_EQ(aivdm::num(m21, "mmsi"), 900000002);
  EXPECT_EQ(aivdm::num(m21, "aid_type"), 11);
  EXPECT_NEAR(aivdm::real(m21, "lat"), -33.899, 1e-6);
  EXPECT_NEAR(aivdm::real(m21, "lon"), 4.239, 1e-6);
  EXPECT_EQ(aivdm::num(m21, "accuracy"), 1);
  json_object_put(m21);
}

TEST_F(AisGpsdecode, ReadsTheWholeLongestAlertText) {
  std::string text;
  while (text.size() < kAisMsg14TextMax) text += "APNT SIGNAL UNSTABLE, GNSS SIGNAL LOST; ";
  text.resize(kAisMsg14TextMax);
  // 256 bytes, as the default size would cut the text after 108 characters. The 161 characters are
  // four rounds of the 40-character phrase and one more A.
  json_object* m = decodeOne(build14(text.c_str(), 256));
  EXPECT_EQ(aivdm::str(m, "text"), text);
  json_object_put(m);
}

}  // namespace
