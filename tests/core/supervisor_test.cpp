// The supervisor task in process: its start-up steps, the configuration
// reset input, reboot requests, the supply watch, deep sleep, the heap watch
// and the reset causes, on the HAL stand-in's pins and reset flags.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/Tavik-default-task.h"
#include "core/freertos.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "host/user-serial.h"
#include "main.h"
#include "rtos_sim.h"

namespace {

using core_fakes::calls;
using core_fakes::state;

// Ports are numbered by letter from A = 0, so C is 2, E is 4 and F is 5.
constexpr int kPortA = 0;
constexpr int kPortC = 2;
constexpr int kPortE = 4;
constexpr int kPortF = 5;

struct PinChange {
  int port;
  int pin;
  bool level;
  uint64_t ms;
};

// Kept at file level because the handlers installed in SetUp capture nothing and can reach only
// such variables.
std::vector<hal_sim::ResetCause> resets;
std::vector<PinChange> pinChanges;
int stop2Entries = 0;

// Runs the real start-up code on simulated pins and time. Resets, Stop 2 entries and pin changes
// are collected by handlers, and the first two also go into the fakes' call list, so their place
// among the module calls can be checked.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    hal_sim::resetForTest();
    core_fakes::reset();
    resets.clear();
    pinChanges.clear();
    stop2Entries = 0;
    bTasksUp = 0;
    // On the chip a reset would initialise these variables again; here the process lives on, so
    // each case has to put them back itself.
    eResetType = 0;
    eSleepMode = 0;
    bLastSleepState = 0;
    upTimeSecs = 0;
    currFreeHeap = 0;
    // Ending the thread matters: the code that asked for the reset does not expect to come back,
    // and would otherwise run on and add calls after "reset".
    hal_sim::setResetHandler([](hal_sim::ResetCause cause) {
      resets.push_back(cause);
      calls.push_back("reset");
      // The board would start afresh; here the resetting thread just ends.
      osThreadExit();
    });
    hal_sim::setStop2Handler([] {
      ++stop2Entries;
      calls.push_back("stop2");
    });
    hal_sim::setGpioSink([](int port, int pin, bool level, hal_sim::Time t) {
      pinChanges.push_back({port, pin, level, t / rtos_sim::kUsPerTick});
    });
    // Supply present, configuration reset input released, wake input high.
    hal_sim::setInputLevel(kPortF, 12, true);
    // Either of F12 and A9 being high counts as supply. Holding A9 low leaves F12 alone to decide,
    // so a test can cut the supply with one pin.
    hal_sim::setInputLevel(kPortA, 9, false);
    hal_sim::setInputLevel(kPortE, 5, true);
    hal_sim::setInputLevel(kPortC, 13, true);
    // Static, because pHeader still points at it after SetUp has returned. Words 6 to 8 are the
    // application version, here 1, 2, 3.
    static const uint32_t header[16] = {0, 0, 0, 0, 0, 0, 1, 2, 3};
    pHeader = header;
  }

  // What main does before the kernel runs, then the kernel.
  void boot() {
    // The cause is read first, while the flags still describe the reset that led to this start.
    // The pins are set up before the kernel because the supervisor reads them in its first steps.
    getResetCause();
    MX_GPIO_Init();
    MX_IWDG_Init();
    osKernelInitialize();
    MX_FREERTOS_Init();
  }

  // runUntil may return before the requested time, hence the loop until the clock has really
  // reached it.
  static void runMs(uint64_t ms) {
    const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
    while (rtos_sim::now() < end) rtos_sim::runUntil(end);
  }

  // The time is absolute, counted from the reset of the clock in SetUp, and not from the moment of
  // the call.
  static void atMs(uint64_t ms, std::function<void()> fn) {
    rtos_sim::scheduleIsr(ms * rtos_sim::kUsPerTick, fn);
  }

  // The whole entry must match, arguments included. An absent call yields the size of the list,
  // which sorts after every recorded one.
  static size_t indexOf(const std::string& call) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == call) return i;
    }
    return calls.size();
  }
  static bool called(const std::string& call) { return indexOf(call) < calls.size(); }
};

TEST_F(Supervisor, StartUpStepsInOrderThenModules) {
  for (uint8_t usb : {0, 1}) {
    SetUp();
    state.usbEnabled = usb;
    state.serialMode = 2;
    boot();
    runMs(300);
    // The file system comes first because the steps after it use its files. The serial mode
    // follows the configuration it is read from, and the restart reason is logged before USB and
    // the modules start. The USB pair is expected only when USB is enabled.
    std::vector<std::string> expected = {
        "lfsQspiBdInit hospi1 1",
        "flashUtilInstallPendingBootloader",
        "cfgUtilsLoadUserCfg",
        "cfgUtilsLoadDeviceCfg",
        "cfgUtilsLoadKalmanCfg",
        "userSerialSetMode 2",
        "log Restart reason: POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)",
    };
    if (usb) {
      expected.push_back("MX_USB_OTG_FS_PCD_Init");
      expected.push_back("MX_USB_DEVICE_Init");
    }
    expected.push_back("indicatorsInit");
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected)
        << int(usb);
    EXPECT_FALSE(called("lfs_remove /user.cfg"));
    EXPECT_EQ(bTasksUp, 1);
    // SetUp zeroed this value, so it also shows that the supervisor has measured the heap. 8192 is
    // the level the low-heap test goes below.
    EXPECT_GT(currFreeHeap, 8192u);
  }
}

TEST_F(Supervisor, ConfigurationResetInputRemovesUserFileAndBlinksFiveTimes) {
  hal_sim::setInputLevel(kPortE, 5, false);
  boot();
  // Five blinks of 2 s take 10 s, and the modules start only after them; the rest is margin.
  runMs(12000);
  // Removed before the configuration is loaded, so the factory copy loads.
  ASSERT_TRUE(called("lfs_remove /user.cfg"));
  EXPECT_LT(indexOf("lfs_remove /user.cfg"), indexOf("cfgUtilsLoadUserCfg"));
  std::vector<PinChange> led;
  for (const PinChange& c : pinChanges) {
    if (c.port == kPortE && c.pin == 3) led.push_back(c);
  }
  // Lit while low: five times 1 s lit and 1 s dark, then left lit.
  std::vector<bool> levels;
  for (const PinChange& c : led) levels.push_back(c.level);
  ASSERT_GE(led.size(), 11u);
  // Setting up the pins may record earlier changes, so only the end is compared: five pairs of lit
  // and dark plus the final lit state, 11 changes. The size check before it keeps the iterator
  // inside the list.
  std::vector<bool> last11(levels.end() - 11, levels.end());
  EXPECT_EQ(last11, (std::vector<bool>{false, true, false, true, false, true, false, true, false,
                                       true, false}));
  // Eleven changes have ten gaps between them, and each must be exactly one second.
  for (size_t i = led.size() - 10; i < led.size(); ++i) EXPECT_EQ(led[i].ms - led[i - 1].ms, 1000u);
  EXPECT_FALSE(hal_sim::outputLevel(kPortE, 3));
  EXPECT_EQ(bTasksUp, 1);
}

TEST_F(Supervisor, RebootRequestLogsTheSupervisorAndTakesModulesDown) {
  boot();
  runMs(1500);
  calls.clear();
  // The call only leaves a request. The supervisor finds it in its next pass, about once a second,
  // which is why 1100 ms are enough and why the log names its task.
  reboot();
  runMs(1100);
  const std::vector<std::string> expected = {
      "log Reboot requested from: tavDefaultTask",
      "indicatorsDeinit",
      "gnssDeinit",
      "brioIntegIoDeinit",
      "userSerialDeinit",
      "bleDeinit",
      "i2cSensorsDeinit",
      "iridiumDeinit",
      "cdmDeinit",
      "reset",
  };
  EXPECT_EQ(calls, expected);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], hal_sim::ResetCause::Software);
  EXPECT_EQ(bTasksUp, 0);
}

TEST_F(Supervisor, SystemResetNamesItsCallerInFull) {
  boot();
  runMs(500);
  calls.clear();
  osThreadAttr_t attr{};
  attr.name = "caller";
  attr.stack_size = 2048;
  attr.priority = osPriorityNormal;
  // The logged name is the argument and not the thread's name, "caller". The reset is carried out
  // in the calling thread, so 10 ms are enough and no supervisor pass is needed.
  osThreadNew([](void*) { tavDefaultSystemReset("userSerialRspCrbt"); }, nullptr, &attr);
  runMs(10);
  ASSERT_FALSE(core_fakes::logLines.empty());
  EXPECT_EQ(core_fakes::logLines.back(), "Reboot requested from: userSerialRspCrbt");
  EXPECT_EQ(calls.back(), "reset");
}

TEST_F(Supervisor, TenSupplyLessTicksRebootOneHighSampleRestartsTheCount) {
  struct Case {
    bool glitch;  // one high sample in the middle of the loss
    bool reboots;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SetUp();
    boot();
    // The up-time timer samples at 100 ms steps from the start; the supply
    // goes at 1050 ms, so that the samples at 1100 ... 2000 ms are low.
    atMs(1050, [] { hal_sim::setInputLevel(kPortF, 12, false); });
    if (c.glitch) {
      // A9 is high from 1450 to 1550 ms, so the sample at 1500 ms sees supply and the count starts
      // over. The samples from 1600 to 2400 ms are nine low ones, and F12 returns at 2450 ms, just
      // before a tenth.
      atMs(1450, [] { hal_sim::setInputLevel(kPortA, 9, true); });
      atMs(1550, [] { hal_sim::setInputLevel(kPortA, 9, false); });
      atMs(2450, [] { hal_sim::setInputLevel(kPortF, 12, true); });
    }
    // At 1990 ms the samples from 1100 to 1900 ms make nine, one short of a reboot. The tenth
    // comes at 2000 ms, and the 1100 ms that follow leave time for a supervisor pass to act on it.
    runMs(1990);
    EXPECT_EQ(eResetType, 0) << c.glitch;
    runMs(1100);
    EXPECT_EQ(called("log Reboot requested from: tavDefaultTask"), c.reboots) << c.glitch;
    EXPECT_EQ(resets.size(), c.reboots ? 1u : 0u) << c.glitch;
    if (c.reboots) {
      EXPECT_EQ(eResetType, 2);
    }
  }
}

TEST_F(Supervisor, DeepSleepKeepsModulesDownUntilWakeThenStop2AndReset) {
  state.sleepMode = 2;
  hal_sim::setInputLevel(kPortC, 13, false);
  boot();
  runMs(5000);
  EXPECT_FALSE(called("indicatorsInit"));
  EXPECT_EQ(bTasksUp, 0);
  EXPECT_EQ(stop2Entries, 0) << "never woken: no Stop 2";

  hal_sim::setInputLevel(kPortC, 13, true);
  runMs(1100);
  EXPECT_TRUE(called("indicatorsInit"));
  EXPECT_EQ(bTasksUp, 1);
  // This remembers that the wake input has been high. A low input before that only holds the
  // modules back, while a low input after it takes them down and leads to Stop 2.
  EXPECT_EQ(bLastSleepState, 1);

  calls.clear();
  hal_sim::setInputLevel(kPortC, 13, false);
  runMs(1100);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "indicatorsDeinit");
  EXPECT_TRUE(called("MX_USB_DEVICE_DeInit"));
  EXPECT_LT(indexOf("cdmDeinit"), indexOf("stop2"));
  EXPECT_EQ(stop2Entries, 1);
  ASSERT_EQ(resets.size(), 1u) << "reset on wake";
  EXPECT_EQ(calls.back(), "reset");
}

TEST_F(Supervisor, NoSleepModeStartsModulesWhateverTheWakeInput) {
  state.sleepMode = 0;  // also what "SleepModeA" reads as
  hal_sim::setInputLevel(kPortC, 13, false);
  boot();
  runMs(300);
  EXPECT_TRUE(called("indicatorsInit"));
  hal_sim::setInputLevel(kPortC, 13, true);
  runMs(1100);
  hal_sim::setInputLevel(kPortC, 13, false);
  runMs(2100);
  EXPECT_EQ(stop2Entries, 0);
  EXPECT_TRUE(resets.empty());
  // A count of one shows that the changes of the input neither stopped the modules nor started
  // them a second time.
  EXPECT_EQ(core_fakes::callsStartingWith("indicatorsInit").size(), 1u);
}

TEST_F(Supervisor, LowHeapRebootsThroughTheSupervisor) {
  boot();
  runMs(1500);
  // Take the heap down to a few kilobytes.
  std::vector<void*> blocks;
  // Each size is allocated until it fails, then halved, so the large blocks go first and the
  // smaller ones fill what is left, down to 256 bytes.
  for (size_t size = 65536; size >= 256; size /= 2) {
    while (void* p = pvPortMalloc(size)) blocks.push_back(p);
  }
  ASSERT_LT(xPortGetFreeHeapSize(), 8192u);
  runMs(3100);
  EXPECT_TRUE(called("log Reboot requested from: tavDefaultTask"));
  EXPECT_EQ(resets.size(), 1u);
  // The heap belongs to the process and not to the simulated board, so keeping the blocks would
  // leave later tests short.
  for (void* p : blocks) vPortFree(p);
}

TEST_F(Supervisor, EachStartReportsItsOwnResetCause) {
  // The flags are sticky on the chip; each start must still name the cause
  // of its own reset, not an older one that ranks higher.
  struct Step {
    hal_sim::ResetCause cause;
    const char* name;
  };
  constexpr Step kSteps[] = {
      {hal_sim::ResetCause::PowerOn, "POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)"},
      {hal_sim::ResetCause::Pin, "EXTERNAL_RESET_PIN_RESET"},
      {hal_sim::ResetCause::Watchdog, "WATCHDOG RESET"},
      {hal_sim::ResetCause::Software, "SOFTWARE RESET"},
      {hal_sim::ResetCause::Pin, "EXTERNAL_RESET_PIN_RESET"},
      {hal_sim::ResetCause::LowPower, "LOW_POWER_RESET"},
      {hal_sim::ResetCause::Software, "SOFTWARE RESET"},
      {hal_sim::ResetCause::PowerOn, "POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)"},
  };
  // The flags persist across boots in this file, as in the board's state.
  const std::string flagsFile = ::testing::TempDir() + "reset-flags-" + std::to_string(::getpid());
  std::remove(flagsFile.c_str());
  for (const Step& s : kSteps) {
    hal_sim::Config config;
    config.cause = s.cause;
    config.resetFlagsPath = flagsFile;
    std::string error;
    ASSERT_TRUE(hal_sim::boot(config, &error)) << error;
    getResetCause();
    EXPECT_STREQ(getResetCauseName(), s.name) << hal_sim::resetCauseName(s.cause);
  }
  std::remove(flagsFile.c_str());
}

TEST_F(Supervisor, UpTimerCountsSecondsAndAgesTheToken) {
  boot();
  userSerialToken = 4321;
  userSerialTokenValid = 2;
  // The extra 50 ms keep each check clear of the second's edge. The valid count goes 2, 1, 0 in
  // two seconds with the token untouched; the third second finds it at 0 and clears the token.
  runMs(1050);
  EXPECT_EQ(upTimeSecs, 1u);
  EXPECT_EQ(userSerialTokenValid, 1u);
  runMs(1000);
  EXPECT_EQ(userSerialTokenValid, 0u);
  EXPECT_EQ(userSerialToken, 4321u);
  runMs(1000);
  EXPECT_EQ(userSerialToken, 0u);
  EXPECT_EQ(upTimeSecs, 3u);
  // The difference is taken without sign: with 3 s of up-time, both 5 and 1 are 2 away.
  EXPECT_EQ(upTimeSecDiff(5), 2u);
  EXPECT_EQ(upTimeSecDiff(1), 2u);
}

}  // namespace
