// The supervisor on the whole board: restart reasons in the application
// log, the supply watch, watchdog starvation, the configuration reset input
// and deep sleep, driven through pins, power and the host port.
#include <json-c/json.h>

#include <string>

#include "board_fixture.h"
#include "core/Tavik-default-task.h"
#include "flashimg.h"
#include "hal_sim.h"
#include "rtos_sim.h"

int fw_main();

namespace board_test {
namespace {

constexpr const char* kBannerStart = "Quenmar Orbita ";

// The terminal's firmware, starving the watchdog 3 s into any start that
// did not come from the watchdog.
int starvingFirmware() {
  constexpr uint32_t kIwdgFlag = 1u << 29;
  // The scheduled starving is tied to the reset flags because this entry runs again after every
  // reset. Once the watchdog has reset the board its flag is set, nothing is scheduled, and the
  // second start runs normally; without the test the board would reset in a loop.
  if ((hal_sim::resetFlags() & kIwdgFlag) == 0) {
    rtos_sim::scheduleIsr(rtos_sim::now() + 3 * rtos_sim::kUsPerTick * 1000,
                          [] { tavDefaultStarveWatchdog(); });
  }
  return fw_main();
}

class SupervisorOnBoard : public BoardFixture {
 protected:
  // Must run before boot(), since the firmware reads its configuration while starting. With an
  // empty userCfg no /user.cfg is written. A failed ASSERT returns from this helper only, not from
  // the test that called it.
  void provision(const std::string& userCfg = {}) {
    std::string error;
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error))
        << error;
    if (!userCfg.empty()) writeFile("/user.cfg", userCfg);
  }

  void writeFile(const std::string& path, const std::string& text) {
    std::string error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->mount(), 0);
    ASSERT_EQ(image->writeFile(path, text), 0);
    ASSERT_TRUE(image->save(error)) << error;
  }

  // A file of volume A as it is now, "" when absent.
  std::string readFile(const std::string& path) {
    // Failures to open, mount or read all give the same "" as an absent file, so a count of zero
    // in the log means little unless another check shows that the log has text.
    std::string error;
    auto image = flashimg::Image::open(stateDir(), false, error);
    if (!image || image->mount() != 0) return "";
    std::string out;
    return image->readFile(path, out) == 0 ? out : "";
  }

  std::string appLog() { return readFile("/appLog.log"); }

  // Boots, switches off, sets the pins, and powers up again, so that the
  // levels hold from the first instant of the start.
  void bootWithPins(int (*firmware)(), std::initializer_list<std::pair<const char*, bool>> pins) {
    // This makes two starts, so tests that use it take bootCount() afterwards as their base
    // instead of comparing with 1.
    boot(firmware);
    powerOff();
    for (const auto& [name, level] : pins) drivePin(name, level);
    powerOn();
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count: "aa" is
    // found twice in "aaa". An empty `what` would match at every position.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(SupervisorOnBoard, PowerOnAndPinResetAreLoggedByName) {
  provision();
  boot(fw_main);
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  advance(1 * kSec);
  EXPECT_EQ(count(appLog(), "Restart reason: POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)"), 1u)
      << appLog();
  EXPECT_EQ(count(appLog(), "Restart reason: EXTERNAL_RESET_PIN_RESET"), 0u) << appLog();
  pinReset();
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  advance(1 * kSec);
  EXPECT_EQ(count(appLog(), "Restart reason: EXTERNAL_RESET_PIN_RESET"), 1u) << appLog();
  // The log is kept across the reset, so the line of the first start is still there. A count of 1
  // shows that the pin reset did not add a power-on line of its own.
  EXPECT_EQ(count(appLog(), "Restart reason: POWER-ON"), 1u) << appLog();
}

TEST_F(SupervisorOnBoard, SupplyLossOfMoreThan900msRebootsThroughTheSupervisor) {
  provision();
  boot(fw_main);
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  // Short losses, each broken by a high sample: no reboot.
  for (int i = 0; i < 3; ++i) {
    drivePin("F12", false);
    advance(700 * kMs);
    drivePin("F12", true);
    advance(150 * kMs);
  }
  advance(2 * kSec);
  EXPECT_EQ(bootCount(), 1u);
  EXPECT_EQ(count(appLog(), "Reboot requested from"), 0u);

  drivePin("F12", false);
  advance(800 * kMs);
  EXPECT_EQ(bootCount(), 1u) << "rebooted before 900 ms";
  // This brings the loss to 2100 ms: enough for the tenth low sample and for the supervisor to act
  // on it in its next pass.
  advance(1300 * kMs);
  ASSERT_EQ(bootCount(), 2u);
  EXPECT_EQ(lastResetCause(), "software");
  // The supply must be back before the new start has run for long, or the watch would count a
  // second loss and reboot again.
  drivePin("F12", true);
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  advance(1 * kSec);
  const std::string log = appLog();
  const size_t reboot = log.find("Reboot requested from: tavDefaultTask");
  ASSERT_NE(reboot, std::string::npos) << log;
  // Searching from the reboot line onwards proves the order and keeps the first start's restart
  // reason from counting.
  EXPECT_NE(log.find("Restart reason: SOFTWARE RESET", reboot), std::string::npos) << log;
}

TEST_F(SupervisorOnBoard, StarvedWatchdogIsTheNextRestartReason) {
  provision();
  boot(starvingFirmware);
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  // Feeding stops 3 s into the start. With the banner at b seconds, this point lies b seconds
  // after the last feeding and the next check b + 5 seconds after it, so the reset has to fall
  // between the two.
  advance(3 * kSec);
  EXPECT_EQ(bootCount(), 1u) << "reset before the watchdog period";
  advance(5 * kSec);
  ASSERT_EQ(bootCount(), 2u);
  EXPECT_EQ(lastResetCause(), "watchdog");
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  advance(1 * kSec);
  EXPECT_EQ(count(appLog(), "Restart reason: WATCHDOG RESET"), 1u) << appLog();
  advance(10 * kSec);
  EXPECT_EQ(bootCount(), 2u) << "fed again after the watchdog start";
}

TEST_F(SupervisorOnBoard, ConfigurationResetInputRestoresFactorySettings) {
  provision(R"({"Serial": {"Enabled": true, "mode": "RS232", "baud": 38400}})");
  bootWithPins(fw_main, {{"E5", false}});
  // Five blinks of the run LED (lit while low), 1 s lit and 1 s dark.
  int lit = 0;
  bool wasLit = false;
  // 24 samples of 500 ms cover 12 s, two for each 1 s phase, so no phase is missed. Only changes
  // from dark to lit are counted: five blinks and the final lit state make 6. A pin without a
  // level compares unequal to false and counts as dark.
  for (int i = 0; i < 24; ++i) {
    advance(500 * kMs);
    const bool isLit = boardPin("E3") == std::optional<bool>(false);
    if (isLit && !wasLit) ++lit;
    wasLit = isLit;
  }
  EXPECT_EQ(lit, 6) << "five blinks, then left lit";
  EXPECT_TRUE(wasLit);
  // The factory serial settings are in force: 115200 baud.
  EXPECT_TRUE(expectHost(kBannerStart, 5 * kSec));
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectHost("+CGMI: Quenmar Orbita\rOK\r", 1 * kSec));
  EXPECT_EQ(readFile("/user.cfg").find("38400"), std::string::npos) << readFile("/user.cfg");
}

TEST_F(SupervisorOnBoard, DeepSleepWaitsForTheWakeInputAndEndsInStop2AndAReset) {
  provision(R"({"SleepMode": "SleepModeB"})");
  bootWithPins(fw_main, {{"C13", false}});
  const unsigned boots = bootCount();
  // The other tests see the banner within the same 5 s, so silence here means that the start is
  // being held back.
  EXPECT_TRUE(expectNoHost(kBannerStart, 5 * kSec))
      << "no module starts while the wake input is low";
  EXPECT_EQ(bootCount(), boots);
  drivePin("C13", true);
  ASSERT_TRUE(expectHost(kBannerStart, 2 * kSec));
  hostWrite("AT+CGMI\r");
  ASSERT_TRUE(expectHost("+CGMI: Quenmar Orbita\rOK\r", 1 * kSec));
  drivePin("C13", false);
  advance(3 * kSec);
  EXPECT_EQ(bootCount(), boots) << "asleep in Stop 2 until the wake input rises";
  // An unchanged boot count would also fit a board that is still awake. The missing reply to a
  // command answered a moment ago is what shows that it sleeps.
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectNoHost("OK", 1 * kSec));
  drivePin("C13", true);
  advance(500 * kMs);
  EXPECT_EQ(bootCount(), boots + 1) << "reset on wake";
  EXPECT_TRUE(expectHost(kBannerStart, 3 * kSec));
}

// Both halves of the deep sleep behaviour are ruled out: the banner comes although the wake input
// is low, and a later high-to-low change leaves the board answering.
TEST_F(SupervisorOnBoard, SleepModeABehavesAsNoSleep) {
  provision(R"({"SleepMode": "SleepModeA"})");
  bootWithPins(fw_main, {{"C13", false}});
  const unsigned boots = bootCount();
  ASSERT_TRUE(expectHost(kBannerStart, 5 * kSec));
  drivePin("C13", true);
  advance(2 * kSec);
  drivePin("C13", false);
  advance(3 * kSec);
  EXPECT_EQ(bootCount(), boots);
  hostWrite("AT+CGMI\r");
  EXPECT_TRUE(expectHost("+CGMI: Quenmar Orbita\rOK\r", 1 * kSec));
}

}  // namespace
}  // namespace board_test
