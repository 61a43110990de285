// The receivers on the whole board: the MCU's pins power them, their bytes
// reach the MCU's UARTs through the HAL stand-in (a small firmware relays
// them to the host port), and the scenario actions drive them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "board_fixture.h"
#include "nmea_out.h"
#include "receivers.h"
#include "relay_firmware.h"
#include "scenario.h"
#include "world_devices.h"

namespace {

using board_test::kMs;
using board_test::kSec;
using sim::gnss::M10Receiver;
using sim::gnss::StlReceiver;

// Runs the relay firmware in place of the real one. Tests type commands at the host port to set
// pins or send text to a UART, and read what the receivers send as host lines tagged "3:" (STL) or
// "5:" (M10). Tests that look at one stretch of time note hostOutput().size() first and pass it to
// relayed as `from`.
class ReceiversOnTheBoard : public board_test::BoardFixture {
 protected:
  // Every test calls this first, so that the relay has announced itself before a command is typed.
  // A failed ASSERT in a helper leaves only the helper, not the test.
  void start() {
    boot(relayFirmwareMain);
    ASSERT_TRUE(expectHost("RELAY UP\r\n", 2 * kSec));
  }
  // The default reply matches any line end; tests that set a pin pass "OK\r\n" to be sure it was
  // accepted.
  void command(const std::string& line, const char* reply = "\r\n") {
    hostWrite(line + "\r");
    ASSERT_TRUE(expectHost(reply, kSec)) << line;
  }
  // The relayed lines of one UART ("3" or "5") in the host output from `from`.
  std::vector<std::string> relayed(char uart, std::size_t from = 0) const {
    std::vector<std::string> out;
    const std::string& h = hostOutput();
    std::size_t at = from;
    const std::string tag = std::string(1, uart) + ":";
    while ((at = h.find(tag, at)) != std::string::npos) {
      const std::size_t lf = h.find('\n', at);
      // A last line whose LF has not come yet is left out.
      if (lf == std::string::npos) break;
      // Skips the two tag characters and keeps the line end: "3:OK\r\n" gives "OK\r\n".
      out.push_back(h.substr(at + 2, lf + 1 - at - 2));
      at = lf + 1;
    }
    return out;
  }
  static std::size_t countSentences(const std::vector<std::string>& lines,
                                    const std::string& kind) {
    std::size_t n = 0;
    // rfind from position 0 is a prefix test, and the comma makes the kind match whole.
    for (const std::string& l : lines)
      if (l.rfind("$" + kind + ",", 0) == 0) ++n;
    return n;
  }
  // Every relayed sentence arrived whole: its checksum holds.
  static void expectWhole(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      // Banners, replies and raw lines carry no checksum and are passed over.
      if (l.empty() || l[0] != '$') continue;
      const std::size_t star = l.find('*');
      ASSERT_NE(star, std::string::npos) << l;
      // Builds the sentence anew from the text between "$" and "*" and compares the whole line, so
      // a wrong digit or a wrong line end shows as well as a wrong body.
      EXPECT_EQ(l, sim::gnss::nmea::sentence(l.substr(1, star - 1))) << l;
    }
  }
  // Runs scenario lines against this board, its transcript kept.
  bool scenario(const std::string& text, std::string* transcript = nullptr) {
    scenario::Script script;
    std::string error;
    EXPECT_TRUE(scenario::parse(text, &script, &error)) << error;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    // The result is returned and not expected here, because some callers want a scenario to fail.
    bool ok;
    {
      // The runner writes to `out`, so its block ends before the stream is closed.
      scenario::Runner runner(world(), devices(), out);
      ok = runner.run(script);
    }
    // buf and size are only settled once the memory stream is flushed or closed, so the transcript
    // is copied after this; the buffer is then ours to free.
    std::fclose(out);
    if (transcript) *transcript = std::string(buf, size);
    std::free(buf);
    return ok;
  }
};

TEST_F(ReceiversOnTheBoard, TheStlStartsOnItsLineAndStreamsWholeSentencesEverySecond) {
  start();
  advance(3 * kSec);
  // Three seconds without its line high bring nothing, so what follows is due to the pin.
  EXPECT_TRUE(relayed('3').empty());
  command("PIN B14 1", "OK\r\n");
  ASSERT_TRUE(expectHost("3:STL receiver\r\n", 2 * kSec));
  ASSERT_TRUE(expectHost("3:$PJLTSVI,", 3 * kSec));  // the last of a second
  const std::size_t from = hostOutput().size();
  // Counting starts in the gap after one second's burst, so 9.5 s takes in nine whole bursts and
  // ends before the tenth: exactly 9 of each kind.
  advance(9500 * kMs);
  const auto lines = relayed('3', from);
  expectWhole(lines);
  for (const char* kind : {"GPGGA", "GPRMC", "GPZDA", "PJLTSTAT", "PJLTPOS", "PJLTVEL", "PJLTSVI"})
    EXPECT_EQ(countSentences(lines, kind), 9u) << kind;
  EXPECT_TRUE(relayed('5').empty());
  // Its line low: it stops.
  command("PIN B14 0", "OK\r\n");
  // Gives bytes already on their way time to come out before the silence is measured.
  advance(200 * kMs);
  const std::size_t off = hostOutput().size();
  advance(3 * kSec);
  EXPECT_TRUE(relayed('3', off).empty());
}

// One line alone, D1, gives silence for 3 s; raising E6 as well starts the receiver, whose first
// text is the sign of life waited for.
TEST_F(ReceiversOnTheBoard, TheM10NeedsBothItsLines) {
  start();
  command("PIN D1 1", "OK\r\n");
  advance(3 * kSec);
  EXPECT_TRUE(relayed('5').empty());
  command("PIN E6 1", "OK\r\n");
  ASSERT_TRUE(expectHost("5:$GNTXT,", 2 * kSec));
  const std::size_t from = hostOutput().size();
  advance(5 * kSec);
  const auto lines = relayed('5', from);
  expectWhole(lines);
  EXPECT_EQ(countSentences(lines, "GNRMC"), 5u);
  EXPECT_EQ(countSentences(lines, "GNGGA"), 5u);
  // A floor of three a second, since a GSV group takes several sentences and their number depends
  // on the satellites in view.
  EXPECT_GE(countSentences(lines, "GPGSV"), 15u);
}

TEST_F(ReceiversOnTheBoard, AResetOfTheBoardLeavesTheReceiversUnpowered) {
  start();
  command("PIN B14 1", "OK\r\n");
  ASSERT_TRUE(expectHost("3:$GPRMC,", 3 * kSec));
  pinReset();
  ASSERT_TRUE(expectHost("RELAY UP\r\n", 2 * kSec));
  // No pin command follows the reset, so the STL's line stays as the reset left it. The silence is
  // checked in the host output and the state in the device itself.
  const std::size_t from = hostOutput().size();
  advance(4 * kSec);
  EXPECT_TRUE(relayed('3', from).empty());
  EXPECT_FALSE(device<StlReceiver>("stl").running());
}

// The actions, through the scenario runner, against what the MCU sees.
TEST_F(ReceiversOnTheBoard, ScenarioActionsDriveTheSkyAndTheReceivers) {
  start();
  command("PIN B14 1", "OK\r\n");
  command("PIN E6 1", "OK\r\n");
  command("PIN D1 1", "OK\r\n");
  std::string transcript;
  // NMEA writes degrees and minutes together: 33.8568 south is 33 degrees and 0.8568 * 60 =
  // 51.4080 minutes, so 3351.4080,S, and 151.2153 gives 15112.9180,E. The M10's offset of 1000 m
  // north is about 0.54 minutes, which in the south lowers the figure to 3350.86. The date
  // 2031-07-04 reads 040731.
  EXPECT_TRUE(
      scenario("wait 3s\n"
               "sky at -33.8568 151.2153 alt 4\n"
               "sky time 2031-07-04T10:00:00Z\n"
               "receiver stl pfom 3.0\n"
               "receiver m10 offset 1000 0\n"
               "expect 3:$GPRMC,100001.00,A,3351.4080,S,15112.9180,E, within 2s\n"
               "expect ,040731, within 1s\n"
               "expect ,3.0, within 1s\n"
               "expect 5:$GNRMC,100002.00,A,3350.86 within 2s\n"
               "send TX3 SYST:SHOW?;\\r\n"
               "expect-stl SYST:SHOW?; within 1s\n"
               "send TX5 $PUBX,00*33\\r\n"
               "expect-m10 $PUBX,00*33\\r\\n within 1s\n",
               &transcript))
      << transcript;
  // Each match moves the cursor on: the same text again is not there.
  std::string again;
  EXPECT_FALSE(scenario("expect-m10 $PUBX within 100ms\n", &again));
  EXPECT_NE(again.find("expect-m10 \"$PUBX\": FAILED"), std::string::npos) << again;
  EXPECT_NE(transcript.find("stl: < SYST:SHOW?;"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("m10: < $PUBX,00*33"), std::string::npos) << transcript;

  // Raw lines and UBX frames arrive between sentences, whole.
  const std::size_t from = hostOutput().size();
  EXPECT_TRUE(
      scenario("receiver m10 line hello\\r\\n\n"
               "receiver m10 ubx 01 03 00 01 02 03\n"
               "receiver stl line Trace: off\\r\\n\\r\\n\n"
               "wait 2s\n"));
  const auto m10 = relayed('5', from);
  // The same bytes as the ubx action above: class 01, id 03, then the four bytes of payload.
  const std::string frame = M10Receiver::ubxFrame(0x01, 0x03, {0, 1, 2, 3});
  ASSERT_EQ(frame.find('\n'), std::string::npos);  // the relay cuts lines at LF
  bool hello = false, ubx = false;
  for (const std::string& l : m10) {
    hello |= l == "hello\r\n";
    // The frame has no line end of its own, so the relay puts it and the next sentence on one
    // line. That line starts with the frame and not with "$", so expectWhole passes over it.
    ubx |= l.rfind(frame + "$GNRMC,", 0) == 0;  // the next sentence follows it
  }
  EXPECT_TRUE(hello);
  EXPECT_TRUE(ubx);
  expectWhole(m10);
  EXPECT_NE(hostOutput().find("3:Trace: off\r\n", from), std::string::npos);
}

// The scenario sets what the STL answers and how its replies break; the
// MCU's queries come back through the relay with the answers.
TEST_F(ReceiversOnTheBoard, ScenarioActionsSetTheStlsAnswersAndTheirFaults) {
  start();
  std::string transcript;
  // The first five settings are made before the pin powers the STL, since the banner would come at
  // its start. A normal answer is followed by an empty line; with reply-unterminated that line is
  // missing and the next thing relayed is a sentence, hence "3:$". With reply-dollar a "$" stands
  // inside the answer itself. The last command has no expectation, so the closing wait gives it
  // time to arrive.
  EXPECT_TRUE(
      scenario("receiver stl no-banner\n"
               "receiver stl firmware 4.2.0-test\n"
               "receiver stl serial J\n"
               "receiver stl subscription features STL,TIME:2027,POSN:2027\n"
               "receiver stl subscription status EXPIRED\n"
               "send PIN B14 1\\r\n"
               "expect 3:$PJLTSVI, within 3s\n"
               "send TX3 SERV:TRACE 0;SYST:COMM:SER:ECHO OFF\\r\n"
               "expect-stl ECHO OFF within 1s\n"
               "send TX3 *IDN?;RECE:STL:AUTHSN?;RECE:STL:SUBS:FEAT?;RECE:STL:SUBS:STAT?;\\r\n"
               "expect 3:Satelles,STL receiver,J,Firmware Rev 4.2.0-test\\r\\n within 1s\n"
               "expect 3:OK\\r\\n3:\\r\\n3:J\\r\\n3:\\r\\n3:STL,TIME:2027,POSN:2027\\r\\n3:\\r\\n"
               "3:EXPIRED\\r\\n3:\\r\\n within 1s\n"
               "receiver stl reply-unterminated\n"
               "send TX3 RECE:STL:SUBS:END?\\r\n"
               "expect 3:2027-01-01T00:00:00Z\\r\\n3:$ within 2s\n"
               "receiver stl reply-unterminated off\n"
               "receiver stl reply-dollar\n"
               "send TX3 RECE:STL:SUBS:VALID?\\r\n"
               "expect 3:TR$UE\\r\\n3:\\r\\n within 1s\n"
               "send TX3 RECE:STL:GEOLOC AUTO;SENS MEDIUM\\r\n"
               "wait 100ms\n",
               &transcript))
      << transcript;
  // The *IDN? answer also holds "STL receiver", but after "Satelles,"; with the tag in front only
  // the banner can match.
  EXPECT_EQ(hostOutput().find("3:STL receiver"), std::string::npos) << "no banner";
  EXPECT_NE(transcript.find("stl: < *IDN?;RECE:STL:AUTHSN?;"), std::string::npos) << transcript;
  const StlReceiver& stl = device<StlReceiver>("stl");
  EXPECT_EQ(stl.settings().geoloc, "AUTO");
  EXPECT_EQ(stl.settings().sensitivity, "MEDIUM");  // relative to RECE:STL:
  // The second half of the line was sent as "SENS MEDIUM" and is recorded with the path of the
  // command before it.
  EXPECT_EQ(stl.commands().back(), "RECE:STL:SENS MEDIUM");
}

TEST_F(ReceiversOnTheBoard, ModesAndLineErrorsAndTheStreamComesBack) {
  start();
  command("PIN B14 1", "OK\r\n");
  ASSERT_TRUE(expectHost("3:$GPGGA,", 3 * kSec));
  // The short wait lets a sentence under way finish before the silence is measured.
  EXPECT_TRUE(scenario("receiver stl silent\nwait 200ms\n"));
  std::size_t from = hostOutput().size();
  advance(3 * kSec);
  EXPECT_TRUE(relayed('3', from).empty());
  EXPECT_TRUE(
      scenario("receiver stl garbage\n"
               "wait 3s\n"
               "uart-error stl framing\n"
               "wait 100ms\n"
               "receiver stl on\n"));
  // One framing error was injected on the STL's UART and the relay reports it in the first place;
  // the garbage before it added none.
  command("ERR", "ERR 1 0\r\n");
  from = hostOutput().size();
  advance(3 * kSec);
  const auto lines = relayed('3', from);
  // The stream may come back in the middle of a second, so 3 s are only sure to hold two.
  EXPECT_GE(countSentences(lines, "GPRMC"), 2u);
  expectWhole(lines);
  EXPECT_EQ(hostOutput().find("3:STL receiver", from), std::string::npos);  // no restart
  // Off is dead although powered; on again starts afresh.
  EXPECT_TRUE(
      scenario("receiver stl off\n"
               "wait 2s\n"
               "receiver stl on\n"
               "expect 3:STL receiver within 2s\n"
               "expect 3:$GPGGA within 2s\n"));
}

// A run of `text` on a fresh state directory: its transcript and its
// replayable record (last-run.scenario).
struct FreshRun {
  std::string transcript, record;
};
// Builds a whole world by hand instead of using the fixture, so that one test can run several,
// each with its own lookahead setting and an empty state directory.
FreshRun runFresh(const std::string& text, bool lookahead) {
  char tmpl[] = "/tmp/orbita-receivers-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  // The entry point has to be set before powerOn starts the board.
  board::firmwareEntry = relayFirmwareMain;
  world::Options o;
  o.stateDir = dir;
  o.lookahead = lookahead;
  FreshRun run;
  {
    // Declared before the world, so that it is destroyed after the world it is attached to.
    world::Devices devices;
    world::World w(o);
    EXPECT_EQ(w.error(), "");
    devices.attachTo(w);
    scenario::Script script;
    std::string error;
    EXPECT_TRUE(scenario::parse(text, &script, &error)) << error;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    bool ok;
    {
      scenario::Runner runner(w, devices, out);
      // The runner already exists when the power comes on, so it is there for the board's first
      // output.
      w.powerOn();
      ok = runner.run(script);
    }
    std::fclose(out);
    run.transcript.assign(buf, size);
    std::free(buf);
    EXPECT_TRUE(ok) << run.transcript;
  }
  // Read when the runner and the world are gone, and before the directory is removed with the
  // record in it.
  std::ifstream f(std::filesystem::path(dir) / "last-run.scenario");
  run.record.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return run;
}

// Drops the transcript lines of expect steps, so that runs can be compared by what the board and
// the receivers did.
std::string withoutExpectations(const std::string& transcript) {
  std::string out;
  std::size_t at = 0;
  while (at < transcript.size()) {
    const std::size_t nl = transcript.find('\n', at);
    const std::string l = transcript.substr(at, nl - at);
    if (l.find("] expect") == std::string::npos) out += l + "\n";
    // Without a last LF, substr has taken the rest of the text and the loop ends here; that line
    // gains an LF in the result.
    at = nl == std::string::npos ? transcript.size() : nl + 1;
  }
  return out;
}

// The board runs ahead through the receivers' bytes (they never answer at
// once): the transcript is the same as with a board that stops at every
// output. A replay of the record shows the same again.
TEST(ReceiversLookahead, ChangesNothingTheTranscriptShowsAndTheRecordReplays) {
  // Mixes what could upset running ahead: pins switched in both directions, a raw line with a byte
  // over 0x7F, queries, oversized replies, garbage, a line error and a power-down.
  const std::string script =
      "expect RELAY UP within 2s\n"
      "send PIN B14 1\\r\n"
      "send PIN E6 1\\r\n"
      "send PIN D1 1\\r\n"
      "sky track 12 300\n"
      "wait 4s\n"
      "receiver m10 line between \\x23 \\xB5\\r\\n\n"
      "receiver stl offset 30 45\n"
      "send TX3 *IDN?;\\r\n"
      "expect-stl *IDN?; within 1s\n"
      "receiver stl reply-oversize\n"
      "send TX3 SERV:TRACE 0;SYST:SHOW?\\r\n"
      "wait 200ms\n"
      "receiver stl reply-oversize off\n"
      "send TX3 RECE:STL:AUTHSN?;\\r\n"
      "wait 50ms\n"
      "receiver stl garbage\n"
      "wait 2s\n"
      "receiver stl on\n"
      "uart-error m10 framing\n"
      "wait 3s\n"
      "send PIN B14 0\\r\n"
      "wait 2s\n";
  const FreshRun with = runFresh(script, true);
  const FreshRun without = runFresh(script, false);
  // Compared in full, expectations included, as both runs had the same script.
  EXPECT_EQ(with.transcript, without.transcript);
  // These show that the script really reached the receivers; two transcripts that both lacked the
  // traffic would be equal too.
  EXPECT_NE(with.transcript.find("< 3:$GPRMC,"), std::string::npos) << with.transcript;
  EXPECT_NE(with.transcript.find("< 5:between # \\xB5"), std::string::npos) << with.transcript;
  EXPECT_NE(with.transcript.find("stl: powered down"), std::string::npos) << with.transcript;
  EXPECT_NE(with.transcript.find("< 3:JL0012345678"), std::string::npos) << with.transcript;
  // The transcript shows the character "#", while the record has to give the escape \x23 back as
  // the script wrote it.
  EXPECT_NE(with.record.find("receiver m10 line between \\x23 \\xB5\\r\\n\n"), std::string::npos)
      << with.record;
  const FreshRun replay = runFresh(with.record, true);
  // Only the expect lines are left out; all other lines must agree in text and order.
  EXPECT_EQ(withoutExpectations(replay.transcript), withoutExpectations(with.transcript));
}

}  // namespace
