// Module bring-up order, the event scheduler's rhythm, the version readers,
// the reset cause names, the temperature watch and the self-test report, in
// process with fakes of every module.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <array>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "core/Tavik-default-task.h"
#include "core/freertos.h"
#include "core/selfTest.h"
#include "core/task-map.h"
#include "fakes.h"
#include "rtos_sim.h"

namespace {

using core_fakes::calls;
using core_fakes::state;

// Runs the core on simulated time against the recording fakes. The firmware's globals outlive a
// test because all tests share one process, so bTasksUp is cleared by hand. Tests that loop over
// cases call SetUp() again to get a fresh kernel and an empty call list.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    rtos_sim::reset();
    core_fakes::reset();
    osKernelInitialize();
    bTasksUp = 0;
  }

  // One tick is 1 ms, so milliseconds convert through the length of a tick in microseconds.
  void runMs(uint64_t ms) { rtos_sim::runFor(ms * rtos_sim::kUsPerTick); }

  static void startThread(void (*fn)(void*), const char* name) {
    osThreadAttr_t attr{};
    attr.name = name;
    attr.stack_size = 4096;
    attr.priority = osPriorityNormal;
    ASSERT_NE(osThreadNew(fn, nullptr, &attr), nullptr);
  }
};

// Two configuration flags and the exact text the gnssInit fake must record for them: primary port,
// secondary port, clock.
struct ReceiverCase {
  uint8_t stl;
  uint8_t m10;
  const char* gnssCall;
};

// Without an STL receiver the M10 on UART5 is the only receiver, whatever
// the M10 flag says.
constexpr ReceiverCase kReceiverCases[] = {
    {1, 1, "gnssInit huart3 huart5 hrtc"},
    {1, 0, "gnssInit huart3 none hrtc"},
    {0, 1, "gnssInit huart5 none hrtc"},
    {0, 0, "gnssInit huart5 none hrtc"},
};

TEST_F(Core, TasksUpStartsModulesInOrderWithTheirPorts) {
  for (const ReceiverCase& c : kReceiverCases) {
    // Without this the second case would find the first one's calls at the front of the list and
    // its threads still in the kernel.
    SetUp();
    state.stlFitted = c.stl;
    state.localM10 = c.m10;
    startThread(
        [](void*) {
          tasksUp();
          // A FreeRTOS task must not return from its entry function, so the thread ends itself
          // once tasksUp is done.
          osThreadExit();
        },
        "caller");
    // 50 ms falls inside the 100 ms wait, so the modem's start must be the last call and bTasksUp
    // still 0. The next 100 ms lead to 150 ms, past the wait.
    runMs(50);
    EXPECT_EQ(bTasksUp, 0) << "set before the modules are up";
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "iridiumInit huart4 none 1") << "the 100 ms wait follows the modem";
    runMs(100);
    const std::vector<std::string> expected = {
        "indicatorsInit",
        "brioUsbStatusInit",
        "userSerialInit huart2",
        "brioIntegIoInit",
        "i2cSensorsInit hi2c2",
        "bleInit huart1",
        "iridiumInit huart4 none 1",
        c.gnssCall,
        "cdmInit",
    };
    // Only the front of the list is compared, because the event scheduler adds its own calls once
    // it runs. The min keeps the range inside the list when too few calls were made, so the test
    // then fails on the comparison.
    std::vector<std::string> upCalls(calls.begin(),
                                     calls.begin() + std::min(calls.size(), expected.size()));
    EXPECT_EQ(upCalls, expected);
    EXPECT_EQ(bTasksUp, 1);
    // The event scheduler comes last, with its row of the task map.
    std::array<rtos_sim::ThreadInfo, 16> threads{};
    const size_t n = rtos_sim::listThreads(threads.data(), threads.size());
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (std::string(threads[i].name) == "EventScheduler") {
        found = true;
        EXPECT_EQ(threads[i].stackBytes, 4096u);
        EXPECT_EQ(threads[i].priority, osPriorityLow);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(Core, ModulesGoDownInTheShutDownOrder) {
  // The flag is set by hand and no module was started, which works because the fakes only record.
  // The expected order is not the reverse of the start order: the indicators come first and the
  // CDM last both ways.
  bTasksUp = 1;
  tavDefaultModulesDown();
  const std::vector<std::string> expected = {"indicatorsDeinit", "gnssDeinit", "brioIntegIoDeinit",
                                             "userSerialDeinit", "bleDeinit",  "i2cSensorsDeinit",
                                             "iridiumDeinit",    "cdmDeinit"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(bTasksUp, 0);
}

TEST_F(Core, EventSchedulerWaitsForTheClockThenKeepsAOneSecondRhythm) {
  // The report fake delays its caller by this much. A scheduler that slept a full second after its
  // work would show steps of 1300 ms instead of 1000.
  state.reportWorkMs = 300;  // the work must not stretch the period
  startThread(tavDefaultEventShedProcess, "EventScheduler");
  // The clock still reads 0 here, so 5.5 s pass with the two init calls and no report.
  runMs(5500);
  EXPECT_EQ(core_fakes::callsStartingWith("gnssReportProcess").size(), 0u);
  EXPECT_EQ(core_fakes::callsStartingWith("tavDiscIoReportProcess").size(), 0u);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "gnssReportInit");
  EXPECT_EQ(calls[1], "tavDiscIoReportInit");

  // The value is 4294967296 + 5. The GNSS report receives all of it, 4294967301, and the I/O
  // report the low half, 5.
  state.utc = 0x100000005ull;  // the I/O report gets the low 32 bits
  calls.clear();
  runMs(5000);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "gnssReportProcess 4294967301");
  EXPECT_EQ(calls[1], "tavDiscIoReportProcess 5");
  const std::vector<uint32_t>& t = core_fakes::reportTicks;
  ASSERT_EQ(t.size(), 5u);
  for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i] - t[i - 1], 1000u);
}

// The application version is read from header words 6 to 8, where an erased word reads as 99. The
// bootloader's words are returned as signed numbers, so an erased one is -1. Index 3 gives 0
// although a fourth word, 77, exists.
TEST_F(Core, VersionReadersWithErasedWordsAndBadIndices) {
  std::array<uint32_t, 16> header{};
  header[6] = 3;
  header[7] = 0xFFFFFFFFu;
  header[8] = 12;
  const std::array<uint32_t, 4> boot = {1, 0, 0xFFFFFFFFu, 77};
  pHeader = header.data();
  blVersion = boot.data();
  EXPECT_EQ(tavDefaultGetAppVer(0), 3);
  EXPECT_EQ(tavDefaultGetAppVer(1), 99);
  EXPECT_EQ(tavDefaultGetAppVer(2), 12);
  EXPECT_EQ(tavDefaultGetAppVer(3), 0);
  EXPECT_EQ(blGetFwVersion(0), 1);
  EXPECT_EQ(blGetFwVersion(2), -1);  // no 99 rule for the bootloader
  EXPECT_EQ(blGetFwVersion(3), 0);
}

TEST_F(Core, ResetCauseNames) {
  constexpr std::array<const char*, 8> kNames = {
      "UNKNOWN",
      "LOW_POWER_RESET",
      "WATCHDOG RESET",
      "SOFTWARE RESET",
      "POWER-ON_RESET (POR) / POWER-DOWN_RESET (PDR)",
      "EXTERNAL_RESET_PIN_RESET",
      "BROWNOUT_RESET (BOR)",
      "UNKNOWN",
  };
  for (size_t code = 0; code < kNames.size(); ++code) {
    resetCause = static_cast<uint8_t>(code);
    EXPECT_STREQ(getResetCauseName(), kNames[code]) << code;
  }
}

TEST_F(Core, SleepModeSetAcceptsZeroToTwo) {
  for (uint8_t mode : {0, 1, 2}) {
    EXPECT_EQ(sleepModeSet(mode), 1);
    EXPECT_EQ(eSleepMode, mode);
  }
  // A refused mode leaves the last accepted one, 2, in place.
  EXPECT_EQ(sleepModeSet(3), 0);
  EXPECT_EQ(eSleepMode, 2);
}

TEST_F(Core, TemperatureLinesWithHysteresis) {
  struct Step {
    float pcb;
    float mcu;
    const char* line;  // nullptr: nothing logged
  };
  // The rows depend on their order, since the watch remembers that it has logged. The PCB line
  // comes above 70.0 and again only after a reading below 65.0, so 65.0 does not re-arm it and
  // 64.9 does. For the MCU the limit is 100.0; a drop to 96.0 is not enough, one to 94.0 is.
  constexpr Step kSteps[] = {
      {70.0f, 100.0f, nullptr},
      {70.1f, 30.0f, "PCB Temperature high: 70.1"},
      {72.0f, 30.0f, nullptr},
      {65.0f, 30.0f, nullptr},  // not yet below 65.0
      {71.0f, 30.0f, nullptr},
      {64.9f, 30.0f, nullptr},
      {71.0f, 30.0f, "PCB Temperature high: 71.0"},
      {25.0f, 100.5f, "MCU Temperature high: 100.5"},
      {25.0f, 96.0f, nullptr},
      {25.0f, 101.0f, nullptr},
      {25.0f, 94.0f, nullptr},
      {25.0f, 101.0f, "MCU Temperature high: 101.0"},
  };
  // The remembered state lives outside the fixture, so an earlier check could otherwise suppress
  // the first line.
  tavDefaultTemperatureClear();
  for (const Step& s : kSteps) {
    core_fakes::logLines.clear();
    state.pcbTemp = s.pcb;
    state.mcuTemp = s.mcu;
    tavDefaultTemperatureCheck();
    if (s.line == nullptr) {
      // The streamed text is evaluated only when the expectation fails, and then the list has at
      // least one entry to index.
      EXPECT_TRUE(core_fakes::logLines.empty())
          << s.pcb << " " << s.mcu << ": " << core_fakes::logLines[0];
    } else {
      ASSERT_EQ(core_fakes::logLines.size(), 1u) << s.pcb << " " << s.mcu;
      EXPECT_EQ(core_fakes::logLines[0], s.line);
    }
  }
}

TEST_F(Core, SelfTestReportStartsWithTheIdentity) {
  std::array<uint32_t, 16> header{};
  header[6] = 2;
  header[7] = 1;
  header[8] = 7;
  const std::array<uint32_t, 4> boot = {1, 0, 3, 0};
  pHeader = header.data();
  blVersion = boot.data();
  // json-c prints keys in the order they were added, so the exact text also fixes the order in
  // which the modules' self-tests run. The version strings come from header words 6 to 8 and the
  // first three bootloader words.
  json_object* report = json_object_new_object();
  runSelfTest(report);
  EXPECT_STREQ(
      json_object_to_json_string_ext(report, JSON_C_TO_STRING_PLAIN),
      R"({"TernRELAY-PRO":{"Tern3Names":"111.222.333","Version":"2,1,7","Bootloader":"1,0,3"},)"
      R"("QSPI":{},"BLE":{},"GNSS":{},"GPIO":{},"Sensors":{},"Iridium":{}})");
  json_object_put(report);

  state.names[0] = state.names[1] = state.names[2] = nullptr;
  report = json_object_new_object();
  runSelfTest(report);
  json_object* id = nullptr;
  // The lookups lend references that belong to the report, so releasing the report at the end is
  // the only release needed.
  ASSERT_TRUE(json_object_object_get_ex(report, "TernRELAY-PRO", &id));
  json_object* names = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(id, "Tern3Names", &names));
  EXPECT_STREQ(json_object_get_string(names), "(null).(null).(null)");
  json_object_put(report);
}

}  // namespace
