// The framed messages between the board process and the world.
//
// Each message: 4-byte little-endian length of what follows, 1-byte type,
// then the fields in order, little-endian. Times are world time in
// microseconds. The board speaks only when it is idle (after boot and at the
// end of each grant), so the two sides never race.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hal_sim.h"

namespace board_proto {

using Time = std::uint64_t;
constexpr Time kNever = ~Time{0};

enum class Type : std::uint8_t {
  // board -> world
  Idle = 1,      // now, deadline (kNever: nothing of its own pending)
  UartTx = 2,    // uart, t, value, line
  Gpio = 3,      // port, pin, level, t
  Reset = 4,     // cause, t, power-off ms (power cut)
  Note = 5,      // text
  Livelock = 6,  // thread listing
  Instant = 7,   // t: the output of the instant t is complete (inside a grant)
  Batch = 8,     // (both ways) the frames of several messages, in order
  UartTxRun = 9,  // uart, line, (t, value)*: each a UartTx and the Instant of its time
  LinkOut = 10,   // link, t, bytes: a message on a link other than UARTs and pins (USB)
  // world -> board
  Boot = 20,         // cause, world time, boot number, pins (port, pin, level)*
  Grant = 21,        // until, cap, stop mask, watch (uart, line, text, seen, pin)
  UartRx = 22,       // uart, t, byte, line
  Pin = 23,          // port, pin, level, t
  Fault = 24,        // name, args
  UartRxBurst = 25,  // uart, line, (t, byte)*
  LinkIn = 26,       // link, t, bytes
};

// Grant stop mask: bit N, any character leaving UART N ends the grant at the
// end of that instant; kStopOnPins, any output pin changing does.
constexpr std::uint32_t kStopOnPins = 1u << 31;
constexpr std::uint32_t kStopOnAll = ~std::uint32_t{0};

// Why the board process ended (Reset message).
enum class EndCause : std::uint8_t {
  Software = 2,
  Watchdog = 3,
  LowPower = 4,
  PowerCut = 10,
  Halted = 11,      // the firmware's main returned
  StateError = 12,  // a state file cannot be used (text says why); the run ends
};

struct Message {
  Type type{};
  Time t = 0;  // Idle: now; UartTx/Gpio/UartRx/Pin/Instant: event time; Reset: time; Grant: until
  Time deadline = 0;                 // Idle; Grant: cap (kNever: none)
  std::uint8_t a = 0, b = 0, c = 0;  // uart or port / pin / level or cause; Grant: watched uart
  std::uint16_t value = 0;           // UartTx character, UartRx byte
  std::uint32_t number = 0;          // Boot: boot number; Grant: stop mask
  hal_sim::LineSettings line;        // UartTx / UartRx / UartRxBurst; Grant: the watcher's line
  std::string text, args;            // Note/Livelock text; Fault name and args; Grant: watched
                                     // text and what was seen of it; Batch: the frames
  std::vector<std::uint8_t> pins;    // Boot: triples port, pin, level; Grant: watched pin triple
  std::vector<std::pair<Time, std::uint8_t>> bytes;  // UartRxBurst
  std::vector<std::pair<Time, std::uint16_t>> chars;  // UartTxRun (t: the last one's)
  // Grant: pairs uart, character: that UART's output stops the board only
  // at this character (a line protocol whose device answers at line ends).
  std::vector<std::uint8_t> stopAfter;
};

// Serialises `m` (appends to `out`).
void encode(const Message& m, std::string& out);

// A UartTxRun of one character, appended to `out`; and one more character
// for the run that starts at `runStart` and ends `out`.
void startTxRun(std::uint8_t uart, const hal_sim::LineSettings& line, Time t,
                std::uint16_t value, std::string& out);
void extendTxRun(std::size_t runStart, Time t, std::uint16_t value, std::string& out);
// Takes one complete message off the front of `buf`; nullopt if incomplete.
// A malformed message yields a message of type 0.
std::optional<Message> decode(std::string& buf);

// The encoded messages `frames` as one frame: as they stand if they are
// one message, as a Batch if several.
std::string oneFrame(std::string frames);

// The messages a Batch carries, appended to `out` in order (a malformed one
// as type 0, an incomplete tail dropped).
void unbatch(const Message& batch, std::deque<Message>& out);

// Blocking helpers on a socket: write all; read until one message is
// complete (false on end of file or error).
bool writeAll(int fd, const std::string& data);
bool readMessage(int fd, std::string& buf, Message* out);

}  // namespace board_proto
