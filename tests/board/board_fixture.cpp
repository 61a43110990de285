/*
 * Runs a firmware entry function inside a simulated board and lets a test talk to it over the host
 * port and the pins. boot builds the world, connects the devices and callbacks and powers it on,
 * so it has to come before the helpers that use the world. Waiting is done in simulated time, by
 * running the world until a condition holds or a deadline passes. Searches of the host output
 * start at a shared cursor, which moves past each match, so expectations are met in order.
 */
#include "board_fixture.h"

#include <stdlib.h>

#include <filesystem>

#include "board.h"

namespace board_test {

BoardFixture::BoardFixture() {
  // mkdtemp replaces the X characters in place, so this must be a writable array. If it fails,
  // dir_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/orbita-board-XXXXXX";
  const char* d = mkdtemp(tmpl);
  dir_ = d ? d : "";
  options.stateDir = dir_;
  options.livelockWallMs = 5000;
}

BoardFixture::~BoardFixture() {
  // The world goes first, so that it no longer uses the directory being deleted. The error_code
  // overload reports a failed removal without throwing from a destructor.
  world_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void BoardFixture::TearDown() {
  if (world_ && !worldErrorExpected) {
    EXPECT_EQ(world_->error(), "") << "the board failed during the test";
  }
}

void BoardFixture::boot(int (*firmware)()) {
  board::firmwareEntry = firmware;
  // The old world lets go of the state directory first.
  world_.reset();
  // Each boot in a test gets the same options, so a second one starts on the state directory the
  // first one left. The cursor is not reset here.
  world_ = std::make_unique<world::World>(options);
  ASSERT_TRUE(world_->error().empty()) << world_->error();
  devices_.attachTo(*world_);
  // The callbacks are set before power-on so that the earliest output and events are recorded.
  host_.onOutput = [this](Time t, char c) { timeline_.emplace_back(t, c); };
  world_->onEvent = [this](Time, const std::string& text) { events_.push_back(text); };
  world_->powerOn();
}

void BoardFixture::hostWrite(std::string_view bytes) {
  host_.send(*world_, bytes);
}

::testing::AssertionResult BoardFixture::expectHost(std::string_view text, Time within) {
  std::size_t found = std::string::npos;
  const std::string& out = host_.output();
  world_->runUntil(world_->now() + within, [&] {
    found = out.find(text, cursor_);
    return found != std::string::npos;
  });
  // Looks once more after the run, for text that was there without the condition having seen it,
  // as may happen when within is 0.
  if (found == std::string::npos) found = out.find(text, cursor_);
  if (found == std::string::npos) {
    return ::testing::AssertionFailure()
           << "\"" << text << "\" not seen within " << within << " us; output after "
           << "the previous match: \"" << out.substr(cursor_) << "\""
           << (world_->error().empty() ? "" : "; " + world_->error());
  }
  // Output before the match is skipped for good: after "BOOT" is found at 0, the next search
  // starts at 4.
  cursor_ = found + text.size();
  return ::testing::AssertionSuccess();
}

std::string BoardFixture::ask(std::string_view cmd, std::string_view replyPrefix, Time within) {
  hostWrite(std::string(cmd) + "\r");
  const std::string line = hostLine(replyPrefix, within);
  // Failure gives a readable marker instead of an empty string, so a failed comparison shows which
  // command went unanswered.
  return line.empty() ? "<no reply to " + std::string(cmd) + ">" : line;
}

std::string BoardFixture::hostLine(std::string_view prefix, Time within) {
  if (!expectHost(prefix, within)) return {};
  const std::string& out = hostOutput();
  const std::size_t start = out.rfind(std::string(prefix));
  std::size_t end = out.find('\r', start);
  // The time limit covers only the prefix. The rest of the line is awaited in 1 ms steps until its
  // carriage return comes or the world reports an error, in which case the partial line is
  // returned.
  while (end == std::string::npos && world_->error().empty()) {
    advance(1 * kMs);
    end = out.find('\r', start);
  }
  // Moves the cursor past this line's end, so the next search cannot match inside it.
  expectHost("\r", 0);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

::testing::AssertionResult BoardFixture::expectNoHost(std::string_view text, Time within) {
  const std::string& out = host_.output();
  bool seen = false;
  world_->runUntil(world_->now() + within, [&] {
    // Unread output from before the call counts too. The cursor stays put, so the text can still
    // be matched later.
    seen = out.find(text, cursor_) != std::string::npos;
    return seen;
  });
  if (seen) return ::testing::AssertionFailure() << "\"" << text << "\" appeared";
  return ::testing::AssertionSuccess();
}

std::optional<bool> BoardFixture::boardPin(std::string_view name) {
  auto pin = board::parsePin(name);
  // An unknown pin name gives nullopt, which differs from a pin that reads low.
  if (!pin) return std::nullopt;
  return world_->boardPin(*pin);
}

void BoardFixture::drivePin(std::string_view name, bool level) {
  auto pin = board::parsePin(name);
  ASSERT_TRUE(pin.has_value()) << name;
  world_->drivePin(*pin, level);
}

void BoardFixture::advance(Time d) {
  world_->advance(d);
}

}  // namespace board_test
