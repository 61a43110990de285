// The CAN adapter's row of the world's device table and its scenario actions:
//   host-device host|can          what is attached to the host port (the host
//                                 by default; the host keeps seeing the line)
//   can request PGN [SRC [DST]]   an ISO Request for PGN (from 0x20, to all)
//   can claim SRC NAME            another node's address claim (NAME: 16 hex digits)
//   can frame ID [DATA]           a frame (hex identifier, up to 8 hex bytes)
//   can line TEXT                 bytes as they stand, no line end added
//   can flood N INTERVAL          N frames of PGN 130306, one each INTERVAL
//   can log PATH                  every frame from here on to a candump log
//   expect-can PGN within DURATION       the terminal sent a message of PGN
//                                        since the previous expect-can match
//   expect-can-none PGN within DURATION  ... it sends none during DURATION
#pragma once

#include <array>
#include <memory>

#include "scenario.h"
#include "world.h"

namespace sim::can {

std::unique_ptr<world::UartDevice> makeCanAdapter();

bool parseHostDevice(std::string_view args, scenario::Step* st, std::string* error);
bool runHostDevice(scenario::Runner& r, const scenario::Step& st);
bool parseCan(std::string_view args, scenario::Step* st, std::string* error);
bool runCan(scenario::Runner& r, const scenario::Step& st);
bool parseExpectCan(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectCan(scenario::Runner& r, const scenario::Step& st);
bool runExpectCanNone(scenario::Runner& r, const scenario::Step& st);

using scenario::Action;
inline constexpr std::array kCanActions = {
    Action{.keyword = "host-device", .parse = parseHostDevice, .run = runHostDevice, .input = true},
    Action{.keyword = "can", .parse = parseCan, .run = runCan, .input = true},
    Action{.keyword = "expect-can", .parse = parseExpectCan, .run = runExpectCan, .input = false},
    Action{.keyword = "expect-can-none",
           .parse = parseExpectCan,
           .run = runExpectCanNone,
           .input = false},
};

}  // namespace sim::can
