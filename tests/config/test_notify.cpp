// Change notification on real kernel threads: registration and the flag each
// writer raises on every registered thread.
//
// One test per process: registrations are permanent, and the kernel is fresh
// for each test.
#include <array>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "kernel_fixture.h"

namespace {

class NotifyTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // The first step of the test relies on this empty volume: with no user file the load writes
    // the defaults and raises every flag.
    volume.formatAndMount();
  }
  RamVolume volume;
};

TEST_F(NotifyTest, EveryWriterRaisesItsFlagOnEachOfTheFirstEightRegisteredThreads) {
  // One more than the eight places, so that the last thread shows what happens to a registration
  // beyond them.
  constexpr int kThreads = 9;
  std::array<std::vector<uint32_t>, kThreads> received;
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "watch" + std::to_string(i);
    osThreadId_t t = spawn(name.c_str(), osPriorityNormal, [&received, i] {
      for (;;) {
        // The wait clears the flags it returns, so each entry in the list is one notification. The
        // mask covers bits 0 to 14, the ones the steps below use.
        const uint32_t f = osThreadFlagsWait(0x7FFF, osFlagsWaitAny, osWaitForever);
        received[i].push_back(f);
      }
    });
    ASSERT_NE(t, nullptr);
    cfgRegisterThreadToNotify(t);
  }
  cfgRegisterThreadToNotify(nullptr);  // ignored, takes no place

  struct Step {
    const char* what;
    bool (*run)();
    uint32_t flag;  // 0: nothing raised
  };
  // The order matters: the first step creates the file that the second one finds, and only the
  // first of the two raises flags.
  static constexpr Step kSteps[] = {
      {"first start, no file", [] { return cfgUtilsLoadUserCfg() == 1; }, 0x7FFF},
      {"start with a file", [] { return cfgUtilsLoadUserCfg() == 1; }, 0},
      {"serial", [] { return cfgUtilsSetSerial(cfgUtilsGetSerial()) == 1; }, 0x0002},
      {"ble", [] { return cfgUtilsSetBle(cfgUtilsGetBle()) == 1; }, 0x0004},
      {"gnss", [] { return cfgUtilsSetGnss(cfgUtilsGetGnss()) == 1; }, 0x0008},
      {"sensors", [] { return cfgUtilsSetSensors(cfgUtilsGetSensors()) == 1; }, 0x0010},
      {"io", [] { return cfgUtilsSetIo(cfgUtilsGetIo()) == 1; }, 0x0020},
      {"imt", [] { return cfgUtilsSetImt(cfgUtilsGetImt()) == 1; }, 0x0040},
      {"sleep", [] { return cfgUtilsSetSleep(cfgUtilsGetSleep()) == 1; }, 0x0080},
      {"leds", [] { return cfgUtilsSetLeds(cfgUtilsGetLeds()) == 1; }, 0x0400},
      {"buzzer", [] { return cfgUtilsSetBuzzer(cfgUtilsGetBuzzer()) == 1; }, 0x1000},
      {"usb", [] { return cfgUtilsSetUsb(cfgUtilsGetUsb()) == 1; }, 0x1000},
      {"svi", [] { return cfgUtilsSetSvi(cfgUtilsGetSvi()) == 1; }, 0x2000},
      {"chart", [] { return cfgUtilsSetChart(cfgUtilsGetChart()) == 1; }, 0x4000},
      {"text that does not parse", [] { return cfgUtilsSetUserCfgStr("{\"BLE\":", 7) == 0; }, 0},
      {"whole text", [] { return cfgUtilsSetUserCfgStr("{\"BLE\": {}}", 11) == 1; }, 0x7FFF},
  };
  std::vector<std::string> failed;
  spawn("writer", osPriorityNormal, [&failed] {
    for (const auto& s : kSteps) {
      if (!s.run()) failed.emplace_back(s.what);
      // Without the pause 0x0002 and 0x0004 could arrive together as 0x0006, and the lists would
      // no longer match.
      osDelay(1);  // let the watchers take this step's flags on their own
    }
  }, 8192);
  runMs(100);

  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failed.empty()) << failed.front();
  std::vector<uint32_t> expected;
  for (const auto& s : kSteps) {
    // Two of the 16 steps raise nothing and leave 14 entries, so a stray flag from either makes a
    // received list too long.
    if (s.flag != 0) expected.push_back(s.flag);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(received[i], expected) << "thread " << i;
  EXPECT_TRUE(received[8].empty()) << "the ninth registration was taken";
}

}  // namespace
