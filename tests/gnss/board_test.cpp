// The terminal's firmware on the whole board with the world's receivers:
// the UTC clock taken from GNSS time, as the application log's stamps show
// it ("UTC, ticks, text"): 0 until the clock is set, the receivers' time
// from then on, again after the sky's time jumps and the terminal restarts.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "flashimg.h"
#include "scenario.h"

int fw_main();

namespace board_test {
namespace {

struct LogLine {
  long long utc = 0;
  long long ticks = 0;
  std::string text;
};

class GnssOnBoard : public BoardFixture {
 protected:
  void start() {
    std::string error;
    ASSERT_TRUE(flashimg::provisionStateDir(stateDir(), flashimg::kDefaultDeviceCfg, error))
        << error;
    boot(fw_main);
  }
  bool act(const std::string& text) {
    scenario::Script script;
    std::string error;
    EXPECT_TRUE(scenario::parse(text, &script, &error)) << error;
    scenario::Runner runner(world(), devices(), nullptr);
    return runner.run(script);
  }
  std::vector<LogLine> log() {
    std::string error;
    std::string text;
    auto image = flashimg::Image::open(stateDir(), false, error);
    if (!image || image->mount() != 0 || image->readFile("/appLog.log", text) != 0) return {};
    std::vector<LogLine> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      LogLine l;
      int used = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (std::sscanf(line.c_str(), "%lld, %lld, %n", &l.utc, &l.ticks, &used) == 2) {
        l.text = line.substr(static_cast<std::size_t>(used));
        out.push_back(l);
      }
    }
    return out;
  }
  static const LogLine* find(const std::vector<LogLine>& lines, const std::string& start,
                             std::size_t nth = 0) {
    for (const LogLine& l : lines) {
      if (l.text.rfind(start, 0) == 0 && nth-- == 0) return &l;
    }
    return nullptr;
  }
};

constexpr long long k20260301Noon = 1772366400;
constexpr long long k20260302Noon = k20260301Noon + 86400;

TEST_F(GnssOnBoard, LogStampsFollowTheClockSetFromGnssTime) {
  start();
  ASSERT_TRUE(act("sky time 2026-03-01T12:00:00Z\nsky at 59.9 10.7 alt 3\n"));
  advance(60 * kSec);
  std::vector<LogLine> lines = log();
  const LogLine* restart = find(lines, "Restart reason:");
  const LogLine* note = find(lines, "Valid position acquired.");
  ASSERT_NE(restart, nullptr);
  ASSERT_NE(note, nullptr) << hostOutput();
  EXPECT_EQ(restart->utc, 0);  // before any receiver spoke
  // Booted at the sky's noon: the stamp is noon plus the time since boot.
  EXPECT_NEAR(note->utc, k20260301Noon + note->ticks / 1000, 1) << note->text;
  double lat = 0;
  double lon = 0;
  ASSERT_EQ(
      std::sscanf(note->text.c_str(), "Valid position acquired. Lat: %lf Long: %lf", &lat, &lon),
      2);
  EXPECT_NEAR(lat, 59.9, 1e-5);
  EXPECT_NEAR(lon, 10.7, 1e-5);

  // The sky's time jumps a day; the terminal restarts: its first line has
  // no clock again, its note the new time.
  ASSERT_TRUE(act("sky time 2026-03-02T12:00:00Z\n"));
  const Time jump = world().now();
  advance(5 * kSec);
  pinReset();
  const Time reboot = world().now();
  advance(60 * kSec);
  lines = log();
  const LogLine* restart2 = find(lines, "Restart reason:", 1);
  const LogLine* note2 = find(lines, "Valid position acquired.", 1);
  ASSERT_NE(restart2, nullptr);
  ASSERT_NE(note2, nullptr);
  EXPECT_EQ(restart2->utc, 0);
  const long long sinceJump = static_cast<long long>((reboot - jump) / kSec) + note2->ticks / 1000;
  EXPECT_NEAR(note2->utc, k20260302Noon + sinceJump, 1) << note2->text;
}

}  // namespace
}  // namespace board_test
