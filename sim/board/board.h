// The board process: the MCU (firmware, kernel and HAL stand-ins, on-chip
// peripherals) and the on-board devices, forked by the world for each boot.
// This header is for the world and for on-board device models.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rtos_sim.h"

namespace board {

// The firmware's entry (its `main`). The program that boots boards sets it
// before the first boot: terminal-sim to the firmware's fw_main, the tests to
// a firmware of their own.
extern int (*firmwareEntry)();

// ---- for device models running in the board process ----

// The board's state directory (non-volatile state of the board: flash
// images, RTC, reset flags). Empty outside a board process.
const std::string& stateDir();

// Ends the board process at once, as the supply failing: nothing more is
// written anywhere, no output leaves. The world powers the board up again
// after `offMs` milliseconds of virtual time.
[[noreturn]] void powerCut(unsigned offMs = 100);

// A fault the world can inject by name ("fault NAME ARGS"); the handler runs
// in the board process between grants, at the board's current time, with
// the argument text. Register at attach time. Returns false if the name is
// taken.
using FaultHandler = std::function<void(std::string_view args)>;
bool registerFault(std::string_view name, FaultHandler handler);

// Device models schedule their own events with rtos_sim::scheduleIsr (board
// time, interrupt context). What leaves the MCU (UART characters, output
// pins) reaches the world with its time; the board stops where the world
// may answer at once.

// Links other than the UARTs and pins (USB): a message from the world on
// `link` runs `handler` in interrupt context at the message's time; sendLink
// sends one now, and the board stops at the end of the instant, as its peer
// answers at once.
using LinkHandler = std::function<void(std::string_view bytes)>;
void onLink(std::uint8_t link, LinkHandler handler);
void sendLink(std::uint8_t link, std::string_view bytes);

// A one-line note to the world (shown in the transcript / on stderr).
void note(std::string_view text);

// A state file the board needs cannot be used as it is (wrong size, not
// openable): the board stops and the world ends the run with the text.
[[noreturn]] void stateFileFailed(std::string_view text);

// ---- for the world ----

// Runs a board process on socket `fd` (the world's peer). Called in the
// forked child; never returns.
[[noreturn]] void runBoardProcess(int fd, const std::string& stateDir);

}  // namespace board
