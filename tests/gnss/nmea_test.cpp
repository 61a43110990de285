// The scanner and parsers as pure functions over one sentence.
#include <gtest/gtest.h>

#include <string>

#include "nmea-Parse.h"
#include "sentences.h"

namespace {

using gnss_test::sentence;

// Checks NMEA handling at three levels: recognising a sentence's kind, scanning fields by a format
// string, and filling typed frames. Recognition verifies the checksum, so its good cases are built
// with sentence(); scanning and parsing accept a plain "*00". Scanned numbers stay an integer
// value with a scale, which allows exact comparison until a test converts them to degrees or
// float. The only state shared between calls is the pair of packet counters that recognition
// raises.
int kindOf(const std::string& s) {
  return nmeaSentenceId(s.c_str(), s.size());
}

TEST(SentenceId, KindsByTypeWhateverTheTalker) {
  struct Case {
    std::string text;
    int kind;
  };
  // Unknown and invalid differ: GPXYZ is well framed with a good checksum but of no listed type,
  // while a broken frame or checksum gives invalid. Field contents play no part, so "GPRMC,1" is
  // still an RMC.
  const Case cases[] = {
      {sentence("GPRMC,120000,A,,,,,,,010124,,"), kNmeaRmc},
      {sentence("GNRMC,120000,A,,,,,,,010124,,"), kNmeaRmc},
      {sentence("GPGGA,120000,,,,,0,,,,,,,,"), kNmeaGga},
      {sentence("GLGSV,1,1,00"), kNmeaGsv},
      {sentence("GPZDA,120000.00,01,01,2024,00,00"), kNmeaZda},
      {sentence("GPXYZ,1,2"), kNmeaUnknown},
      {sentence("PJLTSTAT,1,2,3,4"), kNmeaPjltStat},
      {sentence("PJLTPOS,1"), kNmeaPjltPos},
      {sentence("PJLTSVI,1"), kNmeaPjltSvi},
      {sentence("PJLTVEL,1"), kNmeaPjltVel},
      {sentence("GPRMC,1", true), kNmeaRmc},  // lower-case checksum digits
      {"$GPRMC,120000,A\r\n", kNmeaInvalid},  // no "*"
      {"GPRMC,1*00\r\n", kNmeaInvalid},       // no "$"
      {"$GPRMC,1*00\r\n", kNmeaInvalid},      // wrong checksum
      {"$GPRMC,1*5G\r\n", kNmeaInvalid},      // not hexadecimal
  };
  for (const Case& c : cases) EXPECT_EQ(kindOf(c.text), c.kind) << c.text;
}

// A body whose XOR is zero: a "*" without its two digits must not pass.
TEST(SentenceId, ChecksumNeedsExactlyTwoHexDigits) {
  // A missing digit read as zero would match this sum. With exactly "00" the text passes the
  // checksum and is merely unknown, since "AA" is no listed type.
  const std::string zero = "AA";  // 'A' ^ 'A' == 0
  EXPECT_EQ(kindOf("$" + zero + "*\r\n"), kNmeaInvalid);
  EXPECT_EQ(kindOf("$" + zero + "*"), kNmeaInvalid);
  EXPECT_EQ(kindOf("$" + zero + "*0\r\n"), kNmeaInvalid);
  EXPECT_EQ(kindOf("$" + zero + "*000\r\n"), kNmeaInvalid);
  EXPECT_EQ(kindOf("$" + zero + "*00\r\n"), kNmeaUnknown);
}

TEST(SentenceId, CountsOfferedAndGoodSentences) {
  // The counters are global and other tests raise them too, so only the differences are compared.
  const uint32_t all = gnssPkts;
  const uint32_t good = gnssGdPkts;
  kindOf(sentence("GPGGA,1"));
  kindOf("$GPGGA,1*00\r\n");
  EXPECT_EQ(gnssPkts - all, 2u);
  EXPECT_EQ(gnssGdPkts - good, 1u);
}

TEST(Scan, DecimalFields) {
  struct Case {
    const char* field;
    bool ok;
    int32_t value;
    int32_t scale;
  };
  // The scale is ten to the number of decimals, trailing zeros included: "12.50" gives 1250 over
  // 100. An empty field succeeds with scale 0, which tells it apart from a written zero.
  const Case cases[] = {
      {"", true, 0, 0},
      {"12.50", true, 1250, 100},
      {"-12.5", true, -125, 10},
      {"+7", true, 7, 1},
      {"  3.0", true, 30, 10},
      {"0.000001", true, 1, 1000000},
      {"2147483647", true, 2147483647, 1},
      {"2147483648", false, 0, 0},    // beyond 32 bits
      {"0.0000000001", false, 0, 0},  // scale beyond 32 bits
      {"1.2.3", false, 0, 0},         // a second point
      {"-", false, 0, 0},             // a sign without digits
      {"12a", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string s = std::string("$GPXXX,") + c.field + "*00";
    char type[6];
    // Starting at 99 shows that an empty field really writes 0 and 0 rather than leaving the
    // output alone.
    NmeaScaled f{99, 99};
    EXPECT_EQ(nmeaScan(s.c_str(), "tf", type, &f), c.ok) << c.field;
    if (c.ok) {
      EXPECT_EQ(f.value, c.value) << c.field;
      EXPECT_EQ(f.scale, c.scale) << c.field;
    }
  }
}

TEST(Scan, TimeDateDirectionIntegerAndMissingFields) {
  char type[6];
  NmeaTime t{};
  NmeaDate d{};
  // Non-empty starting values, so that the second scan has to overwrite them.
  int32_t dir = 5;
  int32_t i = 5;
  char c = 'x';
  ASSERT_TRUE(
      nmeaScan("$GPXXX,235959.1234567,311299,S,-42,V*00", "tTDdic", type, &t, &d, &dir, &i, &c));
  EXPECT_STREQ(type, "GPXXX");
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.minutes, 59);
  EXPECT_EQ(t.seconds, 59);
  // The seventh decimal is cut, not rounded: .1234567 s gives 123456.
  EXPECT_EQ(t.microseconds, 123456);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.year, 99);
  EXPECT_EQ(dir, -1);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(c, 'V');
  // Letters past the last field take their empty values.
  ASSERT_TRUE(nmeaScan("$GPXXX*00", "tTDdic", type, &t, &d, &dir, &i, &c));
  // A missing time is -1 because 0 would read as midnight.
  EXPECT_EQ(t.hours, -1);
  EXPECT_EQ(t.microseconds, -1);
  EXPECT_EQ(d.month, -1);
  EXPECT_EQ(dir, 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(c, '\0');
  // Malformed fields.
  EXPECT_FALSE(nmeaScan("$GPXXX,12345*00", "tT", type, &t));
  // A date needs all six digits, and four are refused.
  EXPECT_FALSE(nmeaScan("$GPXXX,0101*00", "tD", type, &d));
  EXPECT_FALSE(nmeaScan("$GPXXX,X*00", "td", type, &dir));
  EXPECT_FALSE(nmeaScan("$GPXXX,12x*00", "ti", type, &i));
  // The last three fail for their form, not a field value: no "$", a type of three letters instead
  // of five, and a format letter the scanner does not know.
  EXPECT_FALSE(nmeaScan("GPXXX,1*00", "ti", type, &i));
  EXPECT_FALSE(nmeaScan("$GPX,1*00", "ti", type, &i));
  EXPECT_FALSE(nmeaScan("$GPXXX,1*00", "tq", type, &i));
}

TEST(Parse, Rmc) {
  NmeaRmcFrame f{};
  const std::string s = sentence("GNRMC,081836.75,A,5030.0000,S,00230.5000,W,12.5,,130124,4.5,W");
  ASSERT_TRUE(nmeaParseRmc(&f, s.c_str()));
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.time.hours, 8);
  EXPECT_EQ(f.time.microseconds, 750000);
  // Degrees and minutes stay packed, with the hemisphere as the sign: 5030.0000 S is -50300000
  // over 10000.
  EXPECT_EQ(f.latitude.value, -50300000);
  EXPECT_EQ(f.longitude.value, -2305000);
  EXPECT_EQ(f.course.value, 0);  // empty course
  EXPECT_EQ(f.course.scale, 0);
  EXPECT_EQ(f.date.year, 24);
  EXPECT_EQ(f.variation.value, -45);
  // Unpacking divides the minutes by 60: 50 + 30/60 = 50.5, and 2 + 30.5/60 = 2.50833.
  EXPECT_FLOAT_EQ(nmeaCoordinateDegrees(f.latitude), -50.5f);
  EXPECT_NEAR(nmeaCoordinateDegrees(f.longitude), -2.5083334, 1e-5);
  // Another type with the same fields is not an RMC.
  EXPECT_FALSE(nmeaParseRmc(&f, sentence("GNXMC,081836,A,,,,,,,130124,,").c_str()));
}

TEST(Parse, GgaStoppingAfterTheAltitude) {
  NmeaGgaFrame f{};
  ASSERT_TRUE(nmeaParseGga(&f, "$GPGGA,120000,4807.038,N,01131.000,E,1,08,0.9,545.4*00"));
  EXPECT_EQ(f.fixQuality, 1);
  EXPECT_EQ(f.satellitesTracked, 8);
  EXPECT_FLOAT_EQ(nmeaFloatToFloat(f.hdop), 0.9f);
  EXPECT_FLOAT_EQ(nmeaFloatToFloat(f.altitude), 545.4f);
  EXPECT_EQ(f.altitudeUnits, '\0');
  // An absent height has scale 0 and must convert to 0, not to a division by zero.
  EXPECT_FLOAT_EQ(nmeaFloatToFloat(f.height), 0.0f);
  EXPECT_NEAR(nmeaCoordinateDegrees(f.latitude), 48.1173, 1e-5);
}

TEST(Parse, PjltRecordsAndThePfomRounded) {
  PjltStatFrame st{};
  ASSERT_TRUE(nmeaParsePjltStat(&st, "$PJLTSTAT,1,2,30,29*00"));
  EXPECT_EQ(st.fields[2], 30);
  EXPECT_EQ(st.fields[3], 29);
  PjltPosFrame pos{};
  // Two leading fields and fifteen scaled ones put the PFOM at scaled[15]; two trailing fields
  // follow it.
  std::string body = "PJLTPOS,1,2";
  for (int i = 0; i < 15; ++i) body += ",1.5";
  body += ",3.0,7,8";  // the PFOM written with a decimal
  ASSERT_TRUE(nmeaParsePjltPos(&pos, sentence(body).c_str()));
  // "3.0" is held as 30 over 10, so the PFOM has to be divided by its scale before use.
  EXPECT_EQ(pos.scaled[15].value, 30);
  EXPECT_EQ(nmeaPjltPosPfom(pos), 3);
  EXPECT_EQ(pos.trailing[1], 8);
  // Halves round away from zero on both sides, and a scale of 0 gives 0.
  EXPECT_EQ(nmeaScaledRound({25, 10}), 3);
  EXPECT_EQ(nmeaScaledRound({-25, 10}), -3);
  EXPECT_EQ(nmeaScaledRound({5, 0}), 0);
}

}  // namespace
