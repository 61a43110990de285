// The board's inputs on the whole board: the scenario actions reach the
// board process (and the next boot, through the state directory), and a
// small firmware reads them back through the HAL stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board_fixture.h"
#include "probe_firmware.h"
#include "scenario.h"

namespace {

using board_test::kMs;
using board_test::kSec;

// Boots the probe firmware and changes its world only through scenario text, then compares the
// report lines. A test calls start() first, as the other helpers need a running board.
class SensorsOnTheBoard : public board_test::BoardFixture {
 protected:
  void start() {
    boot(probeFirmwareMain);
    ASSERT_FALSE(hostLine("T=", 2 * kSec).empty());
  }
  // Runs scenario lines against this board; the transcript in *transcript.
  bool scenario(const std::string& text, std::string* transcript = nullptr) {
    scenario::Script script;
    std::string error;
    EXPECT_TRUE(scenario::parse(text, &script, &error)) << error;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    bool ok;
    {
      scenario::Runner runner(world(), devices(), out);
      ok = runner.run(script);
    }
    // The buffer and its size are valid only once the stream is flushed or closed, so the copy
    // comes after this. The runner is gone by then, and the buffer is the caller's to free.
    std::fclose(out);
    if (transcript) *transcript = std::string(buf, size);
    std::free(buf);
    return ok;
  }
  // The firmware's next complete report after the inputs settled.
  std::string report() {
    // This line may hold samples from before the change, so it is dropped and the next one is
    // returned.
    hostLine("T=", kSec);
    return "T=" + hostLine("T=", kSec).substr(2);
  }
};

TEST_F(SensorsOnTheBoard, ValuesSetInTheWorldReachTheMcuAndOutliveAPowerCycle) {
  start();
  // 25 C is 25 * 256 = 0x1900, 150 mA at 100 uA per count is 1500 = 0x05DC, and 1.8 W at 2.5 mW
  // per count is 720 = 0x02D0.
  EXPECT_EQ(report(), "T=1900 P=2580,05DC,02D0 A=A4 IO=0,0,0,0 M=1490")
      << "defaults: 25 C, 12 V at 150 mA, die at 25 C";
  ASSERT_TRUE(
      scenario("sensor temp -0.5\nsensor supply 12000 500\nsensor mcu 30\n"
               "io 1 level 5.0\nio 2 current 12.5\nio 4 level 30\n"));
  EXPECT_EQ(report(), "T=FF80 P=2580,1388,0960 A=A4 IO=990,2500,0,4095 M=1515");
  ASSERT_TRUE(scenario("power off\nwait 1s\npower on\n"));
  EXPECT_EQ(report(), "T=FF80 P=2580,1388,0960 A=A4 IO=990,2500,0,4095 M=1515");
}

TEST_F(SensorsOnTheBoard, FaultsShowAsTheMcuSeesThemUntilCleared) {
  start();
  ASSERT_TRUE(
      scenario("sensor fault temp-missing\nsensor fault accel-nack\n"
               "sensor fault bus3-stuck\n"));
  // A missing device and one that refuses look the same to the MCU. Each of the three power reads
  // times out by itself.
  EXPECT_EQ(report(), "T=NACK P=TMO,TMO,TMO A=NACK IO=0,0,0,0 M=1490");
  ASSERT_TRUE(scenario("reset\n"));
  EXPECT_EQ(report(), "T=NACK P=TMO,TMO,TMO A=NACK IO=0,0,0,0 M=1490") << "kept across a reset";
  ASSERT_TRUE(scenario("sensor fault none\nsensor fault power-nack 2\n"));
  // The two refused transfers may still fall into this line, so only its temperature is checked.
  // The following report must be whole again.
  const std::string next = report();
  EXPECT_EQ(next.substr(0, 7), "T=1900 ") << next;
  EXPECT_EQ(report(), "T=1900 P=2580,05DC,02D0 A=A4 IO=0,0,0,0 M=1490");
}

TEST_F(SensorsOnTheBoard, ExpectLedReadsTheBlinkPatternOverTime) {
  start();
  std::string transcript;
  EXPECT_TRUE(
      scenario("expect-led RED_LED blink 250ms over 2s\nexpect-led BLUE_LED on over 1s\n"
               "expect-led RUN_LED off over 1s\n",
               &transcript))
      << transcript;
  struct Case {
    const char* line;
    const char* why;
  };
  // The periods lie on both sides of the real 250 ms. E4 is the pin the firmware holds low for the
  // blue LED, so it shows one lit phase of 2 s.
  constexpr Case kFailing[] = {
      {"expect-led RED_LED blink 500ms over 2s", "phases"},
      {"expect-led RED_LED blink 100ms over 2s", "phases"},
      {"expect-led RED_LED on over 1s", "dark at"},
      {"expect-led BLUE_LED off over 1s", "lit at"},
      {"expect-led E4 blink 250ms over 2s", "phases lit 2s"},
  };
  for (const Case& c : kFailing) {
    EXPECT_FALSE(scenario(std::string(c.line) + "\n", &transcript)) << c.line;
    EXPECT_NE(transcript.find(c.why), std::string::npos) << c.line << "\n" << transcript;
  }
}

}  // namespace
