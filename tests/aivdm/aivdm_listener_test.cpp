// The listener on sentences made here and on sentences published with
// gpsd's decoder; gpsdecode reads what the listener put together.
#include "aivdm_listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ais_listener::Listener;
using ais_listener::Message;

// Published examples: a position report and a two-sentence static report.
constexpr const char* kType1 = "!AIVDM,1,1,,B,177KQJ5000G?tO`K>RA1wUbN0TKH,0*5C";
constexpr const char* kType5a =
    "!AIVDM,2,1,3,B,55P5TL01VIaAL@7WKO@mBplU@<PDhh000000001S;AJ::4A80?4i@E53,0*3E";
constexpr const char* kType5b = "!AIVDM,2,2,3,B,1@0000000000000,2*55";

// Takes the body without "!" and XORs the same span that checksumHolds() covers. A sentence built
// this way passes the checksum, so a refusal must come from the fields or the fragment order.
std::string withChecksum(const std::string& body) {
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char cs[4];
  std::snprintf(cs, sizeof cs, "%02X", x);
  return "!" + body + "*" + cs;
}

// A message 14 (safety-related broadcast) with `text`, armoured here.
std::string safetyBroadcast(unsigned mmsi, const std::string& text, int* fillOut) {
  std::vector<int> bits;
  auto put = [&](unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((v >> i) & 1));
  };
  // The header takes 6 + 2 + 30 + 2 = 40 bits, which is why the text is later read back from bit
  // 40.
  put(14, 6);
  put(0, 2);
  put(mmsi, 30);
  put(0, 2);
  // The reverse of the table in Message::text(): 'G' (71) becomes 7, while a space (32) keeps its
  // value. This holds for codes 32 to 95, so lower-case letters cannot be sent.
  for (char c : text) put(static_cast<unsigned>(c >= 64 ? c - 64 : c), 6);
  // With 16 characters there are 40 + 96 = 136 bits; 136 % 6 is 4, so 2 fill bits complete 23
  // payload characters. The outer % 6 gives 0 rather than 6 when nothing is left over.
  const int fill = static_cast<int>((6 - bits.size() % 6) % 6);
  for (int i = 0; i < fill; ++i) bits.push_back(0);
  std::string payload;
  for (std::size_t i = 0; i < bits.size(); i += 6) {
    int v = 0;
    for (std::size_t j = 0; j < 6; ++j) v = v * 2 + bits[i + j];
    // The reverse of unarmour(): 39 becomes 87 and 40 jumps to 96, over the codes that are not
    // allowed.
    payload.push_back(static_cast<char>(v < 40 ? v + 48 : v + 56));
  }
  *fillOut = fill;
  return payload;
}

TEST(AivdmListener, CollectsSentencesFromTheHostOutputInAnyPieces) {
  const std::string output = std::string("OK\r\n$GPRMC,not ais*00\r\n") + kType1 +
                             "\r\n+CSQ: 3\r\n" + kType5a + "\r\n" + kType5b + "\r\n";
  Listener whole, bytes;
  whole.feed(output);
  // One byte per call makes the second listener carry its partial line across every call,
  // including between CR and LF.
  for (char c : output) bytes.feed(std::string_view(&c, 1));
  for (const Listener* l : {&whole, &bytes}) {
    EXPECT_TRUE(l->errors().empty()) << l->errors().front();
    // Counts the "!AIVDM" sentences, not the messages: one for the position report and two for the
    // static report. The other lines are neither counted nor reported as errors.
    EXPECT_EQ(l->sentences(), 3u);
    ASSERT_EQ(l->messages().size(), 2u);
    const Message& pos = l->messages()[0];
    EXPECT_EQ(pos.type(), 1u);
    EXPECT_EQ(pos.mmsi(), 477553000u);
    EXPECT_EQ(pos.bitCount(), 168u);
    EXPECT_EQ(pos.channel, 'B');
    // Longitude and latitude in 1/10000 minute.
    EXPECT_NEAR(pos.signedBits(61, 28) / 600000.0, -122.345833, 1e-6);
    EXPECT_NEAR(pos.signedBits(89, 27) / 600000.0, 47.582833, 1e-6);
    const Message& stat = l->messages()[1];
    EXPECT_EQ(stat.sentences.size(), 2u);
    EXPECT_EQ(stat.type(), 5u);
    EXPECT_EQ(stat.mmsi(), 369190000u);
    EXPECT_EQ(stat.fill, 2);
    // The two payloads hold 71 characters together: 71 * 6 = 426 bits, less the 2 fill bits.
    EXPECT_EQ(stat.bitCount(), 424u);
    EXPECT_EQ(stat.text(112, 20), "MT.MITCHELL@@@@@@@@@");
  }
  // A string that grows is read once.
  Listener following;
  // The cut at 40 falls 17 characters into the first AIS sentence, so follow() must keep both its
  // offset and the partial line. The last call passes an unchanged string and must add nothing.
  std::string growing = output.substr(0, 40);
  following.follow(growing);
  growing = output;
  following.follow(growing);
  following.follow(growing);
  EXPECT_EQ(following.messages().size(), 2u);
}

TEST(AivdmListener, RefusesWhatAPlotterWouldNotTake) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::size_t messages;
  };
  std::string badSum = kType1;
  // Only the last checksum digit changes, from 5C to 5D, so the sentence is well formed but its
  // sum no longer matches.
  badSum.back() = 'D';
  const std::vector<Case> cases = {
      {"bad checksum", {badSum}, 0},
      {"no checksum", {std::string(kType1).substr(0, std::string(kType1).find('*'))}, 0},
      {"second sentence alone", {kType5b}, 0},
      {"sentences swapped", {kType5b, kType5a}, 0},
      {"first sentence twice", {kType5a, kType5a, kType5b}, 1},
      {"a single message inside a pair", {kType5a, kType1, kType5b}, 1},
      {"sequence ids differ", {kType5a, withChecksum("AIVDM,2,2,4,B,1@0000000000000,2")}, 0},
      {"fill bits before the last sentence",
       {withChecksum("AIVDM,2,1,3,B,55P5TL01VIaAL@7WKO@mBplU@<PDhh000000001S;AJ::4A80?4i@E53,2")},
       0},
      {"payload character outside the armour", {withChecksum("AIVDM,1,1,,A,1x~,0")}, 0},
      {"fill of 6", {withChecksum("AIVDM,1,1,,A,177KQJ5000G?tO`K>RA1wUbN0TKH,6")}, 0},
      {"sentence number beyond the count", {withChecksum("AIVDM,1,2,,A,177K,0")}, 0},
  };
  // An error is expected even where one message survives. With the first sentence sent twice, the
  // earlier copy is dropped with an error and the later one completes; a single message inside a
  // pair is kept itself but breaks the pair.
  for (const Case& c : cases) {
    Listener l;
    for (const std::string& s : c.lines) l.feed(s + "\r\n");
    EXPECT_EQ(l.messages().size(), c.messages) << c.what;
    EXPECT_FALSE(l.errors().empty()) << c.what;
  }
}

TEST(AivdmListener, HandsWhatItCollectedToGpsdecode) {
  ASSERT_TRUE(ais_listener::gpsdecodeAvailable())
      << "gpsdecode (gpsd-clients) is set up by scripts/setup.sh";
  int fill = 0;
  const std::string payload = safetyBroadcast(987654321, "GNSS SIGNAL LOST", &fill);
  Listener l;
  // The sentences of the pair follow each other, because a sentence numbered 1 in between would
  // end the pending message.
  l.feed(std::string(kType1) + "\r\n" + kType5a + "\r\n" + kType5b + "\r\n" +
         withChecksum("AIVDM,1,1,,A," + payload + "," + std::to_string(fill)) + "\r\n");
  ASSERT_TRUE(l.errors().empty()) << l.errors().front();
  ASSERT_EQ(l.messages().size(), 3u);
  EXPECT_EQ(l.messages()[2].text(40, 16), "GNSS SIGNAL LOST");
  const auto json = ais_listener::gpsdecode(l.messages());
  ASSERT_TRUE(json.has_value());
  // One JSON line per message, not per sentence: four sentences went in and three lines come back,
  // which lets the checks below use the message's index.
  ASSERT_EQ(json->size(), 3u);
  EXPECT_NE((*json)[0].find("\"mmsi\":477553000"), std::string::npos) << (*json)[0];
  EXPECT_NE((*json)[1].find("\"shipname\":\"MT.MITCHELL\""), std::string::npos) << (*json)[1];
  EXPECT_NE((*json)[2].find("\"type\":14"), std::string::npos) << (*json)[2];
  EXPECT_NE((*json)[2].find("\"mmsi\":987654321"), std::string::npos) << (*json)[2];
  EXPECT_NE((*json)[2].find("\"text\":\"GNSS SIGNAL LOST\""), std::string::npos) << (*json)[2];
}

}  // namespace
