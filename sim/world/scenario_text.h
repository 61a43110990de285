// Text forms shared by the scenario language, the transcript and the input
// log: durations, time stamps and escaped text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hal_sim.h"

namespace scenario_text {

// "500ms", "2s", "1.5s", "30min", "2h", "250us" -> microseconds.
std::optional<std::uint64_t> parseDuration(std::string_view text);
// The shortest exact form of a duration, e.g. 1500000 -> "1500ms".
std::string formatDuration(std::uint64_t us);
// "[   12.345]" for a time since the start of the run.
std::string formatStamp(std::uint64_t us);
// Escapes \r \n \t \\ \xNN; nullopt (with the reason) for a bad escape.
std::optional<std::string> unescape(std::string_view text, std::string* error);
// Printable form of bytes: \r, \n, \t, \\ and \xNN for the rest.
std::string escape(std::string_view bytes);
// The same as the TEXT of a scenario line: '#' as \x23 too, and a blank at
// the end as \x20, so that a comment cannot cut it.
std::string escapeArg(std::string_view bytes);

// "host-line 19200 N 1".
std::string hostLineText(const hal_sim::LineSettings& line);

}  // namespace scenario_text
