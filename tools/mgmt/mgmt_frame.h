// Management frames on the host side: an encoded envelope followed by its
// CRC-16/XMODEM, high byte first, as the terminal stores and sends them.
// Text is protobuf text format of meridia.tallow.tallow.message_t.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Tallow.pb.h"

namespace mgmt {

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
[[nodiscard]] std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Envelope bytes with the CRC appended.
[[nodiscard]] std::string frameOf(const meridia::tallow::tallow::message_t& msg);

// Parses TEXT into an envelope. On failure returns false and a one-line
// reason in error.
[[nodiscard]] bool parseText(std::string_view text, meridia::tallow::tallow::message_t& msg,
                             std::string& error);

// Checks a frame's CRC and decodes its envelope. On failure returns false and
// a one-line reason in error: too short, CRC mismatch, undecodable bytes.
[[nodiscard]] bool parseFrame(std::string_view frame, meridia::tallow::tallow::message_t& msg,
                              std::string& error);

// Text format of an envelope, one field a line.
[[nodiscard]] std::string textOf(const meridia::tallow::tallow::message_t& msg);

}  // namespace mgmt
