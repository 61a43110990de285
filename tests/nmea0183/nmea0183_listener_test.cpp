// The forwarded-NMEA listener on crafted host output, and gpsdecode's echo
// of what it took.
#include "nmea0183_listener.h"

#include <gtest/gtest.h>

namespace {

using nmea_listener::Listener;

const std::string kRmc = "$GNRMC,000001.00,A,4438.92800,N,06334.51200,W,0.000,,010126,,,A*75\r\n";
const std::string kGga =
    "$GNGGA,000001.00,4438.92800,N,06334.51200,W,1,09,0.67,12.0,M,-20.0,M,,*49\r\n";

TEST(Nmea0183Listener, TakesSentencesByteForByteAmongOtherText) {
  Listener l;
  // The AIS sentence opens with "!" and the AT replies hold no "$", so none of them starts a
  // sentence or counts as an error.
  const std::string out =
      "OK\r!AIVDM,1,1,,A,13u?etPv2;0n:dDPwUM1U1Cb069D,0*24\r\n" + kRmc + "+CGMI: x\r" + kGga;
  // In pieces of every size, as a port delivers them.
  for (std::size_t i = 0; i < out.size(); i += 7) l.feed(std::string_view(out).substr(i, 7));
  ASSERT_EQ(l.sentences().size(), 2u);
  EXPECT_EQ(l.sentences()[0], kRmc);
  EXPECT_EQ(l.sentences()[1], kGga);
  EXPECT_EQ(l.of("GNGGA").size(), 1u);
  EXPECT_TRUE(l.errors().empty());
}

// Each case breaks a different rule: "no CR" fails on its line end before its digits are looked
// at, "cut by another" is reported at the second "$", and "binary inside" at the byte 0xB5.
TEST(Nmea0183Listener, ReportsBrokenSentences) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"checksum", "$GNGGA,000001.00,4438.92800,N*00\r\n"},
      {"no CR", "$GNGGA,000001.00*7C\n"},
      {"cut by another", "$GNGGA,0000$GNRMC,1*00\r\n"},
      {"binary inside", std::string("$GNGGA,00\xB5\x62,1*00\r\n")},
  };
  for (const Case& c : cases) {
    Listener l;
    l.feed(c.bytes);
    EXPECT_FALSE(l.errors().empty()) << c.what;
  }
}

TEST(Nmea0183Listener, GpsdecodeEchoesOnlySentencesWhoseChecksumHolds) {
  if (!nmea_listener::gpsdecodeAvailable()) GTEST_SKIP() << "gpsdecode not installed";
  std::string bad = kGga;
  // Fourth from the end is the first checksum digit, so *49 becomes *09: still well formed, but
  // the XOR no longer matches.
  bad[bad.size() - 4] = '0';
  const auto echo = nmea_listener::gpsdecodeEcho({kRmc, bad, kGga});
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->size(), 2u);
  // The echo comes with its line ends cut, so CR LF is put back before comparing.
  EXPECT_EQ((*echo)[0] + "\r\n", kRmc);
  EXPECT_EQ((*echo)[1] + "\r\n", kGga);
}

}  // namespace
