// The receivers' rows of the world's device table: how each is made with
// its embedded default (both fitted, on a fixed point with a valid fix and
// the virtual clock's time), and the scenario actions of the sky and the
// receivers:
//   sky at LAT LON [alt A]            a fixed point (degrees, metres)
//   sky track SPEED COURSE            straight on from here (knots, degrees true)
//   sky circle RADIUS SPEED           round a circle from here (metres, knots;
//                                     a negative radius turns left)
//   sky time ISO8601                  the UTC time now (2026-03-01T12:00:00Z)
//   sky fix QUALITY                   GGA fix quality, 0 for no fix
//   sky sats N                        satellites used (0-12)
//   receiver stl|m10 on|off|silent|garbage
//   receiver stl pfom N               the PJLTPOS figure of merit, as written
//   receiver stl pass-through on|off  GNRMC and GNGGA of the sky from the STL too
//   receiver stl|m10 offset METRES BEARING    its position off the sky's
//   receiver stl|m10 time-offset [-]DURATION  its time off the sky's
//   receiver stl|m10 fix QUALITY|sky  its own fix quality (0: lost), or the sky's
//   receiver stl|m10 line TEXT        raw bytes, between sentences
//   receiver stl firmware|serial TEXT           what its identity queries answer
//   receiver stl subscription start|end|valid|status|features TEXT
//   receiver stl no-banner|reply-unterminated|reply-oversize|reply-dollar [on|off]
//   receiver m10 ubx CLASS ID [HEX]   a UBX frame, its checksum added
//   receiver m10 ubx-cut N|ubx-length N|ubx-badsum CLASS ID [HEX]
//                                     the same cut after N bytes, announcing
//                                     length N, or with a spoilt checksum
//   receiver m10 spoof N|jam N        NAV-STATUS / MON-RF states (0-3)
//   receiver m10 version TEXT         the MON-VER software version text
//   expect-stl TEXT within DURATION   the MCU sent TEXT on USART3 since the
//                                     previous expect-stl match
//   expect-m10 TEXT within DURATION   ... on UART5
//   expect-m10-ubx CLASS ID within DURATION
//                                     a UBX frame of that class and id with a
//                                     good checksum, since the previous match
#pragma once

#include <array>
#include <memory>

#include "scenario.h"
#include "world.h"

namespace sim::gnss {

// Made in this order, the M10 shares the sky of the STL made just before it.
std::unique_ptr<world::UartDevice> makeStl();
std::unique_ptr<world::UartDevice> makeM10();

bool parseSky(std::string_view args, scenario::Step* st, std::string* error);
bool runSky(scenario::Runner& r, const scenario::Step& st);
bool parseReceiver(std::string_view args, scenario::Step* st, std::string* error);
bool runReceiver(scenario::Runner& r, const scenario::Step& st);
bool parseExpectReceiver(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectStl(scenario::Runner& r, const scenario::Step& st);
bool runExpectM10(scenario::Runner& r, const scenario::Step& st);
bool parseExpectUbx(std::string_view args, scenario::Step* st, std::string* error);
bool runExpectUbx(scenario::Runner& r, const scenario::Step& st);

using scenario::Action;
inline constexpr std::array kStlActions = {
    Action{.keyword = "sky", .parse = parseSky, .run = runSky, .input = true},
    Action{.keyword = "receiver", .parse = parseReceiver, .run = runReceiver, .input = true},
    Action{
        .keyword = "expect-stl", .parse = parseExpectReceiver, .run = runExpectStl, .input = false},
};
inline constexpr std::array kM10Actions = {
    Action{
        .keyword = "expect-m10", .parse = parseExpectReceiver, .run = runExpectM10, .input = false},
    Action{
        .keyword = "expect-m10-ubx", .parse = parseExpectUbx, .run = runExpectUbx, .input = false},
};

}  // namespace sim::gnss
