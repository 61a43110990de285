// The scenario actions of the board's inputs and indicators:
//   io CH level VOLTS | io CH current MA | io CH pulse COUNT RATE [VOLTS]
//   sensor temp C | sensor mcu C | sensor supply MV MA | sensor fault NAME [COUNT]
//   expect-led LED on|off|blink PERIOD over DURATION
#pragma once

#include <array>

#include "scenario.h"

namespace sim::sensors {

bool parseIo(std::string_view args, scenario::Step* st, std::string* error);
bool parseSensor(std::string_view args, scenario::Step* st, std::string* error);
bool runInput(scenario::Runner& r, const scenario::Step& st);
bool parseExpectLed(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectLed(scenario::Runner& r, const scenario::Step& st);

inline constexpr std::array kActions = {
    scenario::Action{.keyword = "io", .parse = parseIo, .run = runInput, .input = true},
    scenario::Action{.keyword = "sensor", .parse = parseSensor, .run = runInput, .input = true},
    scenario::Action{
        .keyword = "expect-led", .parse = parseExpectLed, .run = runExpectLed, .input = false},
};

}  // namespace sim::sensors
