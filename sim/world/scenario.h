// Scenarios: scripted runs of the world, one action per line.
//
//   send TEXT                              host sends TEXT (\r \n \t \\ \xNN)
//   expect TEXT within DURATION            host output since the previous
//                                          match contains TEXT in time
//   expect-none TEXT within DURATION       ... does not contain it
//   wait DURATION                          500ms, 2s, 30min, 1h, 100us
//   power off | power on | reset           supply, NRST pin
//   pin PORT+NUMBER high|low               drive a board input (e.g. F12)
//   expect-pin PORT+NUMBER high|low within DURATION
//   host-line BAUD PARITY STOP             e.g. host-line 19200 N 1
//   uart-error [DEVICE] framing|noise|overrun|parity  a line error on the
//                                          UART of a world device (the host's
//                                          when none is named)
//   fault NAME [ARGS]                      a named fault injection
//   expect-log TEXT within DURATION        appLog.log on the flash contains TEXT
//   power-cut at-flash-op N                the N-th flash program or erase from
//                                          here is cut half way; power returns 1 s later
//   # comment (alone, or after a blank at the end of a line)
// and the actions of the world devices (world_devices.h) and of the board's
// own inputs (sensor_actions.h: io, sensor, expect-led).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "world.h"

namespace world {
class Devices;
}

namespace scenario {

struct Action;

struct Step {
  int line = 0;
  const Action* action = nullptr;  // a row of an action table
  std::string text;                // send / expect text, fault name, device name
  std::string args;                // fault args, uart-error kind
  world::Time duration = 0;
  std::int64_t number = 0;  // a count, a code, a UART
  board::PinRef pin;
  bool level = false;
  world::LineSettings hostLine;
};

struct Script {
  std::vector<Step> steps;
};

// Parses a whole script. On a bad line: false and "line N: reason" in *error.
bool parse(std::string_view text, Script* out, std::string* error);
// Parses one line (the monitor's); a blank or comment line gives line 0.
bool parseLine(std::string_view line, Step* out, std::string* error);
// The board table's pins the world drives (In) or watches (Out), e.g.
// "A9 C13 E5 F12".
std::string pinList(board::PinDir dir);
// Whether the step is a world input (no waiting, no expectation): what the
// monitor runs.
bool isInput(const Step& st);

// For the parsers of the actions: blanks off both ends; "TEXT within
// DURATION" (TEXT unescaped), split at the last " within ".
std::string_view trim(std::string_view s);
bool parseWithin(std::string_view args, std::string* text, world::Time* d, std::string* error);

class Runner;

// One action of the scenario language: a row of the scenario's own table or
// of a world device's (world_devices.h). `parse` checks the arguments (the
// text after the keyword and one blank) into a Step; `run` carries it out
// and says whether an expectation held.
using ParseFn = bool (*)(std::string_view args, Step* st, std::string* error);
using RunFn = bool (*)(Runner& r, const Step& st);
struct Action {
  std::string_view keyword;
  ParseFn parse;
  RunFn run;
  bool input;  // a world input, which the monitor runs too (no waiting, no expectation)
};

// Runs a script against a world whose devices are `devices` (attached by
// the caller), printing the transcript to `transcript`. True when every
// expectation held. With no transcript it observes nothing and only runs
// steps (the monitor's inputs).
class Runner {
 public:
  Runner(world::World& w, world::Devices& devices, std::FILE* transcript);
  ~Runner();
  bool run(const Script& script);
  bool step(const Step& st);

  // For the actions.
  world::World& world() { return w_; }
  world::Devices& devices() { return devices_; }
  world::HostPort& host() { return host_; }
  void print(const std::string& text);
  std::size_t cursor = 0;  // host output after the previous match
  // The same for what the MCU sent a device, by device name.
  std::map<std::string, std::size_t> deviceCursor;

 private:
  void onOutput(world::Time t, char c);
  void flushLine(world::Time t);

  world::World& w_;
  world::Devices& devices_;
  world::HostPort& host_;
  std::FILE* out_;
  bool observing_;
  std::string line_;
  bool lastWasCr_ = false;
  bool unknownFault_ = false;
};

}  // namespace scenario
