// The terminal's own decoder (nanopb, fixed-size strings and lists) over
// envelope bytes, kept apart from the C++ classes of the same schema, whose
// generated header has the same name.
#pragma once

#include <string>
#include <string_view>

namespace mgmt {

// Whether the terminal decodes these envelope bytes (no CRC); false with a
// one-line reason when a string or a list is beyond its limits.
[[nodiscard]] bool terminalDecodes(std::string_view envelope, std::string& error);

}  // namespace mgmt
