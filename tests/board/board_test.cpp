// System tests of the board and the world, driven as a user would: through
// the host port, the pins, power and resets, with a small test firmware.
#include "board.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_fixture.h"
#include "hal_sim.h"
#include "scenario.h"
#include "test_firmware.h"
#include "world_devices.h"

namespace board_test {
namespace {

// Reset flags as the firmware prints them, eight hex digits: 0C000000 has bits 27 and 26 set. A
// software reset adds bit 28 (1C000000) and a watchdog reset bit 29 (2C000000), so the banner
// shows which resets have piled up since power-on.
constexpr const char* kPowerOnFlags = "0C000000";  // BORRST | PINRST

// Most board tests start here instead of calling boot themselves. Because the board is a forked
// process, the tests see it through the host port, the pins and the counters kept by the world.
class Board : public BoardFixture {
 protected:
  // Matches only the start of the banner, so the flags digits behind it remain unread output that
  // later matches skip over. The assertion ends this helper, not the test that called it: a failed
  // boot is recorded and the test body still goes on.
  void bootTestFirmware() {
    boot(testFirmwareMain);
    ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  }
};

TEST_F(Board, BootsWithPowerOnFlagsAndAnswers) {
  boot(testFirmwareMain);
  // The closing CR makes the match exact: the flags must be the last thing on the banner line.
  ASSERT_TRUE(expectHost(std::string("TEST FW UP ") + kPowerOnFlags + "\r", 1 * kSec));
  EXPECT_EQ(ask("PING", "PONG"), "PONG");
  EXPECT_EQ(ask("VER", "VER"), "VER 1.0.0 BL 1.0.0");
  EXPECT_EQ(lastResetCause(), "power-on");
}

// Checks the watchdog period from both sides, then what a reset keeps (flash) and what it loses
// (the firmware's variables).
TEST_F(Board, UnfedWatchdogResetsAfterFourSecondsAndStateSurvives) {
  bootTestFirmware();
  ASSERT_EQ(ask("FLASH W 1122334455667788", "OK"), "OK");
  ask("PING", "PONG");
  ask("PING", "PONG");
  // Four commands so far: FLASH, two PINGs and this COUNT, which counts itself. After the reset,
  // FLASH R and COUNT make 2, so the counter has restarted.
  ASSERT_EQ(ask("COUNT", "COUNT"), "COUNT 4");
  ASSERT_EQ(ask("STARVE", "STARVING"), "STARVING");
  // The last refresh was at most one loop pass (100 ms) before the reply.
  const Time replied = hostTimeline().back().first;
  // Absolute times, so the time spent in earlier calls does not matter. With a 4 s period and a
  // refresh up to 100 ms before the reply, the reset is due 3900 to 4000 ms after it; the checks
  // at 3800 and 4100 ms leave 100 ms on either side.
  world().runUntil(replied + 3800 * kMs);
  EXPECT_EQ(bootCount(), 1u) << "reset before the watchdog period";
  world().runUntil(replied + 4100 * kMs);
  ASSERT_EQ(bootCount(), 2u) << "no reset after 4 s without a refresh";
  EXPECT_EQ(lastResetCause(), "watchdog");
  ASSERT_TRUE(expectHost("TEST FW UP 2C000000", 1 * kSec)) << "IWDGRST | BORRST | PINRST";
  EXPECT_EQ(ask("FLASH R", "FLASH"), "FLASH 1122334455667788");
  EXPECT_EQ(ask("COUNT", "COUNT"), "COUNT 2") << "statics start afresh after a reset";
  // A fed watchdog keeps the board up.
  advance(30 * kSec);
  // Thirty seconds are more than seven watchdog periods, so a board that had stopped refreshing
  // would have reset by now.
  EXPECT_EQ(bootCount(), 2u);
}

TEST_F(Board, ResetFlagsFollowEachCauseAndPowerOnClearsThem) {
  bootTestFirmware();
  hostWrite("RESET\r");
  ASSERT_TRUE(expectHost("TEST FW UP 1C000000", 1 * kSec)) << "SFTRST added";
  EXPECT_EQ(lastResetCause(), "software");
  // A pin reset sets bit 26, which is already set since power-on, so the banner is the same as
  // before. What tells the two resets apart is the cause the world reports.
  pinReset();
  ASSERT_TRUE(expectHost("TEST FW UP 1C000000", 1 * kSec)) << "flags of earlier resets stay";
  EXPECT_EQ(lastResetCause(), "pin");
  powerOff();
  advance(1 * kSec);
  powerOn();
  ASSERT_TRUE(expectHost(std::string("TEST FW UP ") + kPowerOnFlags, 1 * kSec));
  // Power-on, software, pin and the second power-on make four boots.
  EXPECT_EQ(bootCount(), 4u);
}

TEST_F(Board, RtcRunsOnThroughResetsAndPowerOff) {
  bootTestFirmware();
  ASSERT_EQ(ask("TIME 12:00:00", "OK"), "OK");
  powerOff();
  advance(10 * kSec);
  powerOn();
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  const std::string t = ask("TIME", "TIME");
  // Setting the time, booting and asking take a little time on top of the 10 s, which may carry
  // the clock into the next second; hence two accepted answers.
  EXPECT_TRUE(t == "TIME 12:00:10" || t == "TIME 12:00:11") << t;
}

TEST_F(Board, PinsAreSeenAndDrivenByTheWorld) {
  bootTestFirmware();
  // The LED is active low: a high pin is off, and LED ON pulls it down to false.
  EXPECT_EQ(boardPin("E3"), std::optional<bool>(true)) << "run LED off after set-up";
  ask("LED ON", "OK");
  EXPECT_EQ(boardPin("E3"), std::optional<bool>(false));
  // A level set while the board is off holds at power-up.
  powerOff();
  EXPECT_EQ(boardPin("E3"), std::nullopt) << "an unpowered board drives nothing";
  // Driven while the board has no power, so the new process must pick the level up at boot instead
  // of seeing it change.
  drivePin("F12", false);
  powerOn();
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  EXPECT_EQ(ask("IN F12", "F12="), "F12=0");
  drivePin("F12", true);
  EXPECT_EQ(ask("IN F12", "F12="), "F12=1");
}

// Measures the pace of the output by the arrival times in the host timeline, not by how long the
// test ran.
TEST_F(Board, CharactersTakeTheirTimeOnTheLine) {
  bootTestFirmware();
  hostWrite("BURST 100\r");
  // BURST repeats the alphabet: 100 characters are three full rounds (78) and 22 more, A to V.
  // Waiting for the whole text puts its last character at the end of the timeline.
  ASSERT_TRUE(
      expectHost("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABC"
                 "DEFGHIJKLMNOPQRSTUV",
                 1 * kSec));
  const auto& tl = hostTimeline();
  ASSERT_GE(tl.size(), 100u);
  // The burst is the last 100 entries. Between 100 arrivals lie 99 character times, 99 x 86.806 =
  // about 8594 us.
  const auto first = tl[tl.size() - 100].first, last = tl.back().first;
  // 8N1 at 115200: 10 bits, 86.8 us a character.
  EXPECT_NEAR(static_cast<double>(last - first), 99 * 86.806, 2.0);
}

// One setting of the host's line against the board's fixed one. Whether the text gets through and
// whether errors are flagged are separate questions: with even parity both are true.
struct LineCase {
  const char* name;
  world::LineSettings host;
  bool understood;  // the command gets through
  bool errors;      // the board's 115200 8N1 receiver flags line errors
};

TEST_F(Board, HostLineSettingsMustMatchTheBoards) {
  // In the even parity row, P (0x50), N (0x4E) and G (0x47) have an even number of ones, so their
  // parity bit is 0 and reads as a missing stop bit. I (0x49) and CR (0x0D) have three ones, their
  // parity bit is 1 and they pass as proper 8N1 characters.
  static const LineCase cases[] = {
      {"slower baud", {9600, 8, 'N', 1}, false, true},
      {"faster baud", {230400, 8, 'N', 1}, false, true},
      // The parity bit lands where the stop bit belongs: a zero there is a
      // framing error, but the data bits are intact.
      {"even parity", {115200, 8, 'E', 1}, true, true},
      {"two stop bits", {115200, 8, 'N', 2}, true, false},
  };
  bootTestFirmware();
  const world::LineSettings good{115200, 8, 'N', 1};
  for (const auto& c : cases) {
    setHostLine(c.host);
    hostWrite("PING\r");
    // Lets the characters out before the settings change back: PING and CR are 5 x 10 bits, about
    // 5.2 ms even at 9600 baud.
    advance(50 * kMs);
    setHostLine(good);
    if (c.understood) {
      EXPECT_TRUE(expectHost("PONG", 200 * kMs)) << c.name;
    } else {
      EXPECT_TRUE(expectNoHost("PONG", 200 * kMs)) << c.name;
    }
    // Ends the line that wrongly received characters may have begun; otherwise they would stand in
    // front of ERR and spoil the command.
    hostWrite("\r");
    // Any code but 0 counts as an error here. The last row expects 0 right after a row with
    // errors, so a code must not linger once it has been asked for.
    EXPECT_EQ(ask("ERR", "ERR ") != "ERR 0", c.errors) << c.name;
    EXPECT_EQ(ask("PING", "PONG"), "PONG") << c.name << ": reception does not recover";
  }
}

TEST_F(Board, InjectedLineErrorsReachTheErrorCallbackAndReceptionGoesOn) {
  struct Case {
    const char* kind;
    const char* code;  // HAL_UART_ERROR_* seen by the callback
  };
  // The codes are bits: noise 2, framing 4, overrun 8. As the rows run on one boot, noise must
  // give 2 and not 6, which would be framing and noise added up.
  static const Case cases[] = {
      {"framing", "ERR 4"}, {"noise", "ERR 2"}, {"overrun", "ERR 8"}, {"parity", "ERR 0"}};
  bootTestFirmware();
  for (const auto& c : cases) {
    fault("uart-error", c.kind);
    advance(10 * kMs);
    hostWrite("\r");  // ends whatever the error left in the line
    // 8N1 has no parity checking: a parity error cannot be signalled.
    EXPECT_EQ(ask("ERR", "ERR "), c.code) << c.kind;
    EXPECT_EQ(ask("PING", "PONG"), "PONG") << c.kind;
  }
}

TEST_F(Board, Stop2WaitsForTheWakePinWithTimeAndWatchdogFrozen) {
  bootTestFirmware();
  // Low before the board goes to sleep, so that driving the pin high later is a change that can
  // wake it.
  drivePin("C13", false);
  ASSERT_EQ(ask("SLEEP", "SLEEPING"), "SLEEPING");
  // One hour of virtual time, 900 watchdog periods: a watchdog still running would have reset the
  // board long before the end.
  EXPECT_TRUE(expectNoHost("WOKE", 3600 * kSec));
  EXPECT_EQ(bootCount(), 1u) << "the watchdog must not run in Stop 2";
  hostWrite("PING\r");  // a stopped MCU hears nothing
  drivePin("C13", true);
  ASSERT_TRUE(expectHost("WOKE", 1 * kSec));
  EXPECT_EQ(ask("PING", "PONG"), "PONG");
}

TEST_F(Board, LivelockIsReportedWithTheThreads) {
  // Both must be set before the board runs: options are read at boot, and without
  // worldErrorExpected the livelock itself would fail the test.
  options.livelockWallMs = 1000;
  worldErrorExpected = true;
  bootTestFirmware();
  hostWrite("SPIN\r");
  advance(1 * kSec);  // returns once the guard has given up on the board
  ASSERT_TRUE(world().livelocked());
  EXPECT_NE(world().error().find("livelock"), std::string::npos) << world().error();
  // The report must name the thread that spins, so that a hung firmware can be traced to its
  // culprit.
  EXPECT_NE(world().error().find("testMain"), std::string::npos) << world().error();
}

TEST_F(Board, PowerCutFaultRestartsFromPowerOn) {
  bootTestFirmware();
  // Adds the software flag first. Its absence in the banner after the cut then proves a real
  // power-on and not just another reset.
  hostWrite("RESET\r");
  ASSERT_TRUE(expectHost("TEST FW UP 1C000000", 1 * kSec));
  fault("power-cut", "50");
  // 40 ms into a cut of 50 ms the supply is still off; the board then comes back without a powerOn
  // call.
  advance(40 * kMs);
  EXPECT_FALSE(world().powered());
  ASSERT_TRUE(expectHost(std::string("TEST FW UP ") + kPowerOnFlags, 1 * kSec));
  EXPECT_EQ(bootCount(), 3u);
  // Switched off while the supply is cut, it stays off.
  fault("power-cut", "500");
  advance(100 * kMs);
  powerOff();
  // Well past the end of the 500 ms cut, so a return of the supply would have shown as a fourth
  // boot.
  advance(2 * kSec);
  EXPECT_FALSE(world().powered());
  EXPECT_EQ(bootCount(), 3u);
  powerOn();
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  fault("no-such-fault");
  advance(1 * kMs);
  EXPECT_EQ(events().back(), "board: unknown fault 'no-such-fault'");
}

// A device on UART4 that answers each CR-ended line with "ECHO:<line>".
class EchoDevice : public world::UartDevice {
 public:
  world::LineSettings line{230400, 8, 'N', 1};
  int powerCycles = 0;
  // Collects characters up to a CR and then schedules the whole answer at once, with arrival times
  // in the future. The CR is not kept in pending_.
  void fromBoard(world::World& w, Time t, std::uint16_t value,
                 const world::LineSettings& boardLine) override {
    // Decoded with the device's own settings, so a board sending at another rate or format yields
    // wrong characters here, as on a real line.
    const char c = static_cast<char>(hal_sim::decodeCharacter(boardLine, line, value).word);
    if (c != '\r') {
      pending_.push_back(c);
      return;
    }
    const std::string answer = "ECHO:" + pending_ + "\r";
    pending_.clear();
    Time at = t + 1 * kMs;
    for (char b : answer) {
      // The time moves on by one frame per character, so the answer arrives at line speed and not
      // all in one instant.
      at += hal_sim::frameTime(line);
      w.sendToBoard(4, at, static_cast<std::uint8_t>(b), line);
    }
  }
  // Drops a half-received line, which would otherwise end up in front of the first line after
  // power returns.
  void powerCycled(world::World&) override {
    ++powerCycles;
    pending_.clear();
  }

 private:
  std::string pending_;
};

TEST_F(Board, DevicesPlugInByUartAndOnlyPowerCyclesResetThem) {
  EchoDevice echo;
  bootTestFirmware();
  world().attach(4, &echo);
  EXPECT_EQ(ask("TO4 hello", "SENT"), "SENT");
  EXPECT_TRUE(expectHost("M4 ECHO:hello\r", 100 * kMs));
  // Lines longer than the DMA ring wrap around it.
  for (char c : {'5', '6', '7'}) {
    // The third, with what came before, runs past the end of the 8192-byte ring.
    const std::string longLine(4000, c);
    EXPECT_EQ(ask("TO4 " + longLine, "SENT"), "SENT");
    // The ring has taken ECHO:hello and CR, 11 bytes, and 4006 for each long answer. After two of
    // them it stands at 8023, so the third crosses the end after 169 bytes.
    EXPECT_TRUE(expectHost("M4 ECHO:" + longLine + "\r", 1 * kSec));
  }
  hostWrite("RESET\r");
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  EXPECT_EQ(echo.powerCycles, 0) << "an MCU reset leaves the devices alone";
  EXPECT_EQ(ask("TO4 again", "SENT"), "SENT");
  EXPECT_TRUE(expectHost("M4 ECHO:again\r", 100 * kMs));
  powerOff();
  EXPECT_EQ(echo.powerCycles, 1);
  powerOn();
  ASSERT_TRUE(expectHost("TEST FW UP", 1 * kSec));
  // The device is a local of this test while the world belongs to the fixture, so it must be
  // detached before it goes out of scope.
  world().attach(4, nullptr);
}

// ---- scenarios ----

std::string runScenario(const std::string& text, const std::string& dir, bool* passed,
                        bool lookahead = true) {
  scenario::Script script;
  std::string error;
  // Returns before anything is booted and leaves *passed as the caller set it.
  if (!scenario::parse(text, &script, &error)) return "parse error: " + error;
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  {
    // The inner block ends the runner and the world before the stream they may write to is closed.
    // Devices is declared before the world, so it is destroyed after it.
    world::Options o;
    o.stateDir = dir;
    o.lookahead = lookahead;
    world::Devices devices;
    world::World w(o);
    devices.attachTo(w);
    scenario::Runner runner(w, devices, out);
    w.powerOn();
    *passed = runner.run(script);
  }
  // buf and len are valid only once the stream is closed or flushed; the buffer then belongs to
  // the caller, hence the free below.
  std::fclose(out);
  std::string result(buf, len);
  std::free(buf);
  return result;
}

// The board runs ahead through output nobody answers at once and sends it
// in batches; the transcript must be the one of a board that stops at every
// output, also where the world acts the moment a text or a pin level shows
// up in the middle of the board's output (a reset, a pin, a power off).
TEST_F(Board, SameScenarioGivesTheSameTranscript) {
  // These runs build their own world and do not go through boot, so the firmware's entry point is
  // set by hand.
  board::firmwareEntry = testFirmwareMain;
  const std::string script =
      "expect TEST FW UP within 1s\n"
      "send PING\\r\n"
      "expect PONG within 1s\n"
      "send BURST 40\\r\n"
      "wait 20ms\n"
      "send BURST 40\\r\n"
      "expect FGH within 1s\n"
      "reset\n"
      "expect TEST FW UP within 1s\n"
      "send BURST 30\\r\n"
      "expect KL within 1s\n"
      "send PING\\r\n"
      "expect PONG within 1s\n"
      "send SLEEP\\r\n"
      "expect SLEEPING within 1s\n"
      "wait 3s\n"
      "pin C13 low\n"
      "wait 1ms\n"
      "pin C13 high\n"
      "expect WOKE within 1s\n"
      "send BURST 20\\r\n"
      "expect CD within 1s\n"
      "fault power-cut 30\n"
      "expect TEST FW UP within 1s\n"
      "send RESET\\r\n"
      "expect TEST FW UP 1C within 1s\n"
      "uart-error framing\n"
      "send \\rERR\\r\n"
      "expect ERR 4 within 1s\n"
      "pin F12 low\n"
      "send IN F12\\r\n"
      "expect F12=0 within 1s\n"
      "expect-pin E3 high within 1s\n"
      "send LED ON\\r\n"
      "expect-pin E3 low within 1s\n"
      "expect-none PONG within 500ms\n"
      "power off\n"
      "wait 2s\n"
      "power on\n"
      "expect TEST FW UP 0C within 1s\n";
  bool pass1 = false, pass2 = false;
  // Separate state directories keep the flash and flags of one run from changing the next. The
  // first two runs are alike and show repeatability; the third, without lookahead, is the
  // reference for the batching.
  const std::string a = runScenario(script, stateDir() + "/one", &pass1);
  const std::string b = runScenario(script, stateDir() + "/two", &pass2);
  bool pass3 = false;
  const std::string stopping = runScenario(script, stateDir() + "/three", &pass3, false);
  EXPECT_TRUE(pass1) << a;
  EXPECT_TRUE(pass2) << b;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, stopping);
  // Guards against transcripts that are equal merely because they hold no board output.
  EXPECT_NE(a.find("< PONG"), std::string::npos) << a;
}

TEST_F(Board, FailedExpectationFailsTheScenario) {
  board::firmwareEntry = testFirmwareMain;
  // Preset to the wrong answer, so a false can come only from the run itself. The second half does
  // the same for text that must not appear.
  bool passed = true;
  const std::string t =
      runScenario("send PING\\r\nexpect PANG within 500ms\n", stateDir() + "/s", &passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(t.find("FAILED"), std::string::npos) << t;
  passed = true;
  runScenario("send PING\\r\nexpect-none PONG within 500ms\n", stateDir() + "/t", &passed);
  EXPECT_FALSE(passed);
}

TEST(ScenarioParse, BadLinesAreNamedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Messages are compared whole. Numbering counts blank and comment lines, and the first bad line
  // is the one reported. The 99999999999h row is about 3.6e20 us, more than 64 bits hold, and must
  // be refused, not wrapped.
  static const Case cases[] = {
      {"wait 2s\nfly away\n", "line 2: unknown action 'fly'"},
      // Bytes of a damaged or binary file come back escaped, on one line.
      {"se\x01nd x\n", "line 1: unknown action 'se\\x01nd'"},
      {"wait 1\xFF\ns\n", "line 1: wait: bad duration '1\\xFF'"},
      {"send \\\x1B\n", "line 1: send: unknown escape \\\\x1B"},
      {"wait 2 s\n", "line 1: wait: bad duration '2 s'"},
      {"wait 99999999999h\n", "line 1: wait: bad duration '99999999999h'"},
      {"# c\n\nexpect OK\n", "line 3: expect: expected '... within DURATION'"},
      {"expect OK within soon\n", "line 1: expect: bad duration 'soon'"},
      {"send \\q\n", "line 1: send: unknown escape \\q"},
      {"send \\x4\n", "line 1: send: \\x needs two hex digits"},
      {"send\n", "line 1: send: nothing to send"},
      {"pin Z9 high\n", "line 1: pin: bad pin 'Z9' (e.g. F12)"},
      {"pin F12 up\n", "line 1: pin: expected high or low"},
      {"host-line 19200 X 1\n", "line 1: host-line: parity is N, E or O"},
      {"host-line fast N 1\n", "line 1: host-line: bad baud rate 'fast'"},
      {"uart-error loud\n", "line 1: uart-error: expected framing, noise, overrun or parity"},
      {"uart-error nobody framing\n",
       "line 1: uart-error: no device 'nobody' (devices: host modem stl m10 ble)"},
      {"uart-error host loud\n", "line 1: uart-error: expected framing, noise, overrun or parity"},
      {"power off now\n", "line 1: power off: takes no arguments"},
      {"expect-pin E3 high\n",
       "line 1: expect-pin: expected 'PORT+NUMBER high|low within DURATION'"},
      // A fault nobody registers would inject nothing, even as the last line.
      {"wait 1s\nfault no-such-fault\n",
       "line 2: fault: unknown fault 'no-such-fault' (known: uart-error power-cut "
       "watchdog-starve threads flash-bus-fail psram-fail psram-missing flash-power-cut io "
       "sensor usb-stats)"},
      // Pins the world is not wired to, or not in that direction.
      {"expect-pin E1 high within 1s\n",
       "line 1: expect-pin: the world watches no pin E1 (board outputs: A1 A5 A6 A15 B5 B8 B14 D1 "
       "D6 D7 E3 E6 F5 F14 F15 E2 E4 E15 E7 E8 E11 E14 F11 G1 E10 E13 B2 G0 E9 E12)"},
      {"expect-pin F12 high within 1s\n",
       "line 1: expect-pin: the world watches no pin F12 (board outputs: A1 A5 A6 A15 B5 B8 B14 D1 "
       "D6 D7 E3 E6 F5 F14 F15 E2 E4 E15 E7 E8 E11 E14 F11 G1 E10 E13 B2 G0 E9 E12)"},
      {"pin E3 low\n", "line 1: pin: the world drives no pin E3 (board inputs: A9 B4 C13 E5 F12)"},
      // A comment after an action is not part of its duration.
      {"wait 1s # one second\nwait 1s#x\n", "line 2: wait: bad duration '1s#x'"},
  };
  for (const auto& c : cases) {
    scenario::Script s;
    std::string error;
    EXPECT_FALSE(scenario::parse(c.text, &s, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ScenarioParse, AcceptsEveryActionAndDuration) {
  const char* text =
      "# all of them\r\n"
      "send AT+CGMI\\r\\n\\x41\\\\ \n"
      "expect +CGMI: within 1.5s\n"
      "expect-none ERROR within 250us\n"
      "wait 30min\n"
      "wait 2h\n"
      "power off\n"
      "power on\n"
      "reset\n"
      "pin f12 low\n"
      "expect-pin E3 high within 100ms\n"
      "host-line 19200 E 2\n"
      "uart-error overrun\n"
      "fault power-cut 20  # cut for 20 ms\n"
      "send AT\x23X #comment\n"
      "expect O#K within 1s\t# the reply\n";
  scenario::Script s;
  std::string error;
  ASSERT_TRUE(scenario::parse(text, &s, &error)) << error;
  ASSERT_EQ(s.steps.size(), 15u);
  // The escapes become CR, LF, A and a backslash, and the blank at the end of the line is kept as
  // part of the text.
  EXPECT_EQ(s.steps[0].text, "AT+CGMI\r\nA\\ ");
  EXPECT_EQ(s.steps[1].text, "+CGMI:");
  EXPECT_EQ(s.steps[1].duration, 1500 * kMs);
  EXPECT_EQ(s.steps[2].duration, 250u);
  EXPECT_EQ(s.steps[3].duration, 1800 * kSec);
  EXPECT_EQ(s.steps[4].duration, 7200 * kSec);
  // Ports count from A = 0, so F is 5; the script's lower-case f is accepted.
  EXPECT_EQ(s.steps[8].pin, (board::PinRef{5, 12}));
  EXPECT_FALSE(s.steps[8].level);
  EXPECT_EQ(s.steps[10].hostLine, (world::LineSettings{19200, 8, 'E', 2}));
  EXPECT_EQ(s.steps[12].text, "power-cut");
  EXPECT_EQ(s.steps[12].args, "20");
  // A # inside a word is text; after a blank or a tab it starts a comment, which goes together
  // with the blank before it.
  EXPECT_EQ(s.steps[13].text, "AT#X");
  EXPECT_EQ(s.steps[14].text, "O#K");
  EXPECT_EQ(s.steps[14].duration, kSec);
}

// A device's keyword that an earlier row swallowed (a keyword that is a
// word-prefix of it) would never run.
TEST(ScenarioParse, EveryWorldDeviceActionIsReachedByItsKeyword) {
  for (const auto& dev : world::worldDevices()) {
    for (const auto& act : dev.actions) {
      scenario::Step st;
      std::string error;
      // Parses the bare keyword. An action that needs no arguments succeeds and must point at this
      // very table row; one that needs some must fail with its own keyword in front of the
      // message, which shows the same row was reached.
      const bool ok = scenario::parseLine(act.keyword, &st, &error);
      if (ok) {
        EXPECT_EQ(st.action, &act) << act.keyword;
      } else {
        EXPECT_EQ(error.rfind(std::string(act.keyword) + ": ", 0), 0u)
            << act.keyword << ": " << error;
      }
    }
  }
}

TEST(ScenarioParse, UartErrorNamesTheDeviceWhoseLineItHits) {
  scenario::Script s;
  std::string error;
  ASSERT_TRUE(scenario::parse(
      "uart-error noise\nuart-error host parity\nuart-error modem overrun\n", &s, &error))
      << error;
  ASSERT_EQ(s.steps.size(), 3u);
  // Without a device name the host's line is meant. A name is turned into its UART number (modem
  // is 4) and only the kind of error stays in args.
  EXPECT_EQ(s.steps[0].number, board::kHostUart);
  EXPECT_EQ(s.steps[1].number, board::kHostUart);
  EXPECT_EQ(s.steps[2].number, 4);
  EXPECT_EQ(s.steps[2].args, "overrun");
}

}  // namespace
}  // namespace board_test
