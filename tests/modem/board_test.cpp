// The modem link on the whole board: the terminal's firmware boots in the
// board process, the world's modem model sits on UART4 and its power lines,
// and a host talks to the terminal on the serial port, as a user would.
#include <algorithm>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "flashimg.h"
#include "modem_model.h"

// Declared outside the namespaces, since inside them it would name a different function from the
// firmware's entry point.
int fw_main();

namespace board_test {
namespace {

using modem::Modem;

class ModemOnBoard : public BoardFixture {
 protected:
  // The state directory is filled before the boot so that the firmware finds its configuration.
  // Modem settings that should count from the first exchange have to be changed before this call.
  void bootTerminal() {
    std::string error;
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error))
        << error;
    boot(fw_main);
    ASSERT_TRUE(expectHost("Serial Number: ", 5 * kSec));
    ASSERT_TRUE(expectHost("\r", 1 * kSec));
  }
  Modem& modem() { return device<Modem>("modem"); }

  // Runs in 10 ms steps until `done`, at most `within`.
  template <typename Done>
  bool runUntil(Done done, Time within) {
    // The condition is tested before time moves, so one that already holds costs no time. A change
    // is seen up to 10 ms late, which the timing checks below have to allow for.
    const Time end = world().now() + within;
    while (!done()) {
      if (world().now() >= end) return false;
      advance(10 * kMs);
    }
    return true;
  }

  // Reads the log out of the flash image afresh at each call. A failure to open, mount or read
  // gives an empty string, so a polling caller just counts 0 and tries again.
  std::string appLog() {
    std::string error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    if (!image || image->mount() != 0) return "";
    std::string out;
    return image->readFile("/appLog.log", out) == 0 ? out : "";
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  size_t requestCount(const std::string& line) {
    const std::vector<std::string> lines = modem().requestLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The log keeps old entries, so this stays true after the link is lost. A test waiting for a
  // second connection compares the count with 2 instead.
  bool connected() { return count(appLog(), "Iridium connected") > 0; }

  // The host port answers at once, whatever the modem does.
  ::testing::AssertionResult hostAnswers() {
    hostWrite("AT+CGMI\r");
    return expectHost("+CGMI: Quenmar Orbita\rOK\r", 1 * kSec);
  }
};

TEST_F(ModemOnBoard, PowerCycleInOrderThenConnectedAndTheHostReadsTheModemsIdentity) {
  modem().settings.imei = "300434069999990";
  modem().settings.serial = "IMT-55555";
  modem().settings.iccid = "8988169700000000042";
  modem().settings.firmware = {4, 2, 7};
  bootTerminal();
  ASSERT_TRUE(runUntil([&] { return connected(); }, 30 * kSec)) << appLog();
  const std::vector<std::string> order = {
      "GET apiVersion", "PUT apiVersion",         "GET operationalState", "GET hwInfo",
      "PUT simConfig",  "GET provisioningStatus", "GET simStatus",        "GET errorLog",
      "PUT pccConfig",  "PUT serviceConfig",      "PUT operationalState", "GET messageProvisioning",
  };
  const std::vector<std::string> lines = modem().requestLines();
  // Guards the range below, which would run past the end of a shorter list. Only the first twelve
  // requests are compared; later ones are free.
  ASSERT_GE(lines.size(), order.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + order.size()), order);
  EXPECT_EQ(modem().activeApi(), (modem::Version{1, 6, 0})) << "the highest of 1.4.0, 1.5.2, 1.6.0";
  EXPECT_EQ(modem().operationalState(), "active");
  const modem::Request* pcc = modem().lastRequest("pccConfig");
  ASSERT_NE(pcc, nullptr);
  EXPECT_NE(pcc->body.find("\"prod\": \"40000000000\""), std::string::npos) << pcc->body;
  EXPECT_NE(pcc->body.find("\"ver\": \"v1.0.0\""), std::string::npos) << pcc->body;
  EXPECT_EQ(count(appLog(), "Iridium connected"), 1u);
  EXPECT_EQ(count(appLog(), "Good signal strength 5"), 1u);

  // The three answers have to match the settings made before the boot, with firmware {4, 2, 7}
  // read back as "4.2.7".
  hostWrite("AT+CGSN\r");
  EXPECT_TRUE(expectHost("+CGSN: \"300434069999990\"\rOK\r", 1 * kSec));
  hostWrite("AT+CCID\r");
  EXPECT_TRUE(expectHost("+CCID: \"8988169700000000042\"\rOK\r", 1 * kSec));
  hostWrite("AT+CIRV\r");
  EXPECT_TRUE(expectHost("+CIRV: \"4.2.7\"\rOK\r", 1 * kSec));
}

TEST_F(ModemOnBoard, ADeafModemIsRestartedAfterTwoMinutesAndTheLinkComesBackWhenProvisioned) {
  // Without topics the modem still becomes active but the terminal does not report a connection,
  // which is what lets the time-out expire.
  modem().settings.topics.clear();
  bootTerminal();
  ASSERT_TRUE(runUntil(
      [&] {
        // The pointer is tested first, because there is no such request until the terminal has
        // made one.
        return modem().lastRequest("operationalState") != nullptr &&
               modem().operationalState() == "active";
      },
      30 * kSec));
  const Time active = modem().lastRequest("operationalState")->t;
  // The 125 s limit leaves some room beyond the two minutes, so a late restart fails on the bounds
  // below with its measured time.
  ASSERT_TRUE(runUntil([&] { return boardPin("B8") == false; }, 125 * kSec));
  const Time down = world().now();
  // The timer runs from the answer to the active state; the modem task
  // takes the restart at its next 100 ms look.
  EXPECT_GE(down - active, 120000 * kMs);
  EXPECT_LE(down - active, 120250 * kMs);
  EXPECT_EQ(count(appLog(), "Iridium connection time-out. Modem restarting"), 1u);
  ASSERT_TRUE(runUntil([&] { return boardPin("B8") == true; }, 3 * kSec));
  // Power stays off for two seconds; the 50 ms tolerance takes in the 10 ms polling at both edges.
  EXPECT_NEAR(static_cast<double>(world().now() - down) / kMs, 2000.0, 50.0);
  // The first power-up at boot counts as one.
  EXPECT_EQ(modem().powerUps(), 2u);
  EXPECT_TRUE(hostAnswers());

  modem().provision(world(), {{244, "default"}, {247, "management"}}, 0);
  ASSERT_TRUE(runUntil([&] { return connected(); }, 30 * kSec)) << appLog();
  // Still 2, so the link came up on the new topics alone, without another power cycle.
  EXPECT_EQ(modem().powerUps(), 2u);
}

TEST_F(ModemOnBoard, ModemFaultsNeverStopTheHostPortAndTheLinkRecovers) {
  bootTerminal();
  ASSERT_TRUE(runUntil([&] { return connected(); }, 30 * kSec));
  // An entry with raw bytes sends them from the modem; one with uartError raises that error on the
  // line instead.
  struct Fault {
    const char* name;
    std::string raw;  // bytes the modem sends
    const char* uartError;
  };
  // The entries follow one another without a restart, so the line lacking a carriage return is
  // still unfinished when the 4 KB one is sent. The first string is given its length because it
  // begins with a zero byte, where a plain literal would end.
  const Fault faults[] = {
      {"garbage", std::string("\x00\xff\x13 299 299\r200\r\r500 x\r", 20), nullptr},
      {"no carriage return", "299 constellationState {\"signal_bars\":0" + std::string(1000, ' '),
       nullptr},
      {"a 4 KB line", "299 constellationState {\"pad\":\"" + std::string(4096, 'x') + "\"}\r",
       nullptr},
      {"framing", {}, "framing"},
      {"noise", {}, "noise"},
      {"overrun", {}, "overrun"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    if (!f.raw.empty()) modem().sendRaw(world(), f.raw);
    if (f.uartError != nullptr) fault("uart-error", std::string("modem ") + f.uartError);
    EXPECT_TRUE(hostAnswers());
    // Gives the terminal time to take in this fault before the next one arrives.
    advance(200 * kMs);
  }
  // A line after them all still counts.
  modem().sendRaw(world(), "\r");
  // The carriage return just sent ends any unfinished line, so this event starts on its own. The
  // log entry then shows that the terminal still reads the modem.
  modem().setSignal(world(), 1);
  ASSERT_TRUE(runUntil([&] { return count(appLog(), "Low signal strength 1") == 1; }, 2 * kSec))
      << appLog();

  // A modem that stops answering altogether across a restart, then
  // recovers.
  modem().silence("all");
  // The modem is silenced first, so that it is already mute when this event makes the terminal
  // restart it.
  modem().sendEvent(world(), "systemEvent", "{\"code\":1}");
  ASSERT_TRUE(runUntil([&] { return modem().powerUps() == 2; }, 5 * kSec));
  EXPECT_TRUE(hostAnswers());
  advance(60 * kSec);
  EXPECT_TRUE(hostAnswers());
  modem().silence("none");
  // The first connection is still in the log, hence 2. The 130 s limit is longer than the
  // two-minute connection time-out, leaving room for a restart by that timer.
  ASSERT_TRUE(runUntil([&] { return count(appLog(), "Iridium connected") == 2; }, 130 * kSec))
      << appLog();
  EXPECT_EQ(count(appLog(), "PPP Failure. Modem restarting"), 1u);
}

TEST_F(ModemOnBoard, ASpontaneousModemBootRebootsTheTerminal) {
  bootTerminal();
  ASSERT_TRUE(runUntil([&] { return connected(); }, 30 * kSec));
  modem().sendEvent(world(), "systemEvent", "{\"code\":2}");
  advance(3 * kSec);
  EXPECT_EQ(modem().powerUps(), 1u) << "code 2 does nothing";
  // Taken just before the modem reboots, so that the difference counts this reboot alone.
  const unsigned boots = bootCount();
  modem().reboot(world());
  ASSERT_TRUE(expectHost("Quenmar Orbita ", 10 * kSec));
  EXPECT_EQ(bootCount(), boots + 1);
  EXPECT_EQ(count(appLog(), "Reboot requested from"), 1u) << appLog();
  // The log is kept in flash across the terminal's reboot, so the second entry is the new
  // connection.
  ASSERT_TRUE(runUntil([&] { return count(appLog(), "Iridium connected") == 2; }, 30 * kSec));
}

}  // namespace
}  // namespace board_test
