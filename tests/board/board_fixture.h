// System-test fixture: boots the whole board in its own process (forked per
// boot, so the firmware starts with pristine statics) with a fresh
// temporary state directory, and gives the test the world's controls: the
// host port, pins, the clock, power and resets, fault injection. Time is
// virtual and runs only when the test advances it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board_table.h"
#include "world.h"
#include "world_devices.h"

namespace board_test {

using world::kMs;
using world::kSec;
using world::Time;

class BoardFixture : public ::testing::Test {
 protected:
  BoardFixture();
  ~BoardFixture() override;

  // Boots `firmware` (its main) with power on. Options may be changed before.
  void boot(int (*firmware)());
  world::Options options;
  // A test that provokes a livelock or a board crash sets this; otherwise a
  // world error (the board died, stopped answering) fails the test.
  bool worldErrorExpected = false;
  void TearDown() override;

  world::World& world() { return *world_; }
  world::HostPort& host() { return host_; }
  // A world device of the default set (world_devices.h), to set it up or to
  // read what it recorded, e.g. device<modem::Modem>("modem").
  template <class T>
  T& device(std::string_view name) {
    return devices_.get<T>(name);
  }
  world::Devices& devices() { return devices_; }
  const std::string& stateDir() const { return dir_; }

  // ---- host port ----
  void hostWrite(std::string_view bytes);
  // Runs until `text` appears in the host output after the previous match
  // (which it then becomes), at most `within`.
  ::testing::AssertionResult expectHost(std::string_view text, Time within);
  // Sends a command line (CR added) and waits for the reply line that
  // begins with `replyPrefix`; returns it without its CR.
  std::string ask(std::string_view cmd, std::string_view replyPrefix, Time within = 1 * kSec);
  // The next host line that begins with `prefix`, without its CR.
  std::string hostLine(std::string_view prefix, Time within = 1 * kSec);
  // Runs `within` and fails if `text` shows up after the previous match.
  ::testing::AssertionResult expectNoHost(std::string_view text, Time within);
  const std::string& hostOutput() const { return host_.output(); }
  // World time at which the host received each character.
  const std::vector<std::pair<Time, char>>& hostTimeline() const { return timeline_; }
  void setHostLine(const world::LineSettings& line) { host_.line = line; }

  // ---- pins ----
  std::optional<bool> boardPin(std::string_view name);  // e.g. "E3"
  void drivePin(std::string_view name, bool level);

  // ---- clock, power, resets, faults ----
  void advance(Time d);
  void powerOff() { world_->powerOff(); }
  void powerOn() { world_->powerOn(); }
  void pinReset() { world_->pinReset(); }
  const std::string& lastResetCause() const { return world_->lastResetCause(); }
  unsigned bootCount() const { return world_->bootCount(); }
  void fault(std::string_view name, std::string_view args = {}) { world_->fault(name, args); }
  // "board: ..." event lines seen so far.
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::string dir_;
  world::Devices devices_;  // outlives the world
  std::unique_ptr<world::World> world_;
  world::HostPort& host_ = devices_.host();
  std::size_t cursor_ = 0;
  std::vector<std::pair<Time, char>> timeline_;
  std::vector<std::string> events_;
};

}  // namespace board_test
