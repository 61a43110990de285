// Management envelopes for the world's clients (the satellite service's
// management client, the phone): protobuf text format of
// meridia.tallow.tallow.message_t in, envelope bytes out, and back. The
// bytes are the envelope alone; the transports add their own CRC trailer.
// Built on Debian's libprotobuf and the C++ classes of proto/Tallow.proto,
// a peer independent of the terminal's nanopb code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mgmt {

// TEXT ("id: 7 config_request {}") as envelope bytes; nullopt and a
// one-line reason in *error when it does not parse.
std::optional<std::string> encodeText(std::string_view text, std::string* error);

// Envelope bytes as one line of text format ("id: 7 config_response {
// success: true ... }"); nullopt and a reason when they do not decode.
std::optional<std::string> decodeToText(std::string_view envelope, std::string* error);

// A pattern of expect-mgmt: TEXT in text format naming the fields that must
// hold. Parsed once; matches() then checks decoded envelopes.
class Pattern {
 public:
  // nullopt and a reason in *error when TEXT does not parse.
  static std::optional<Pattern> parse(std::string_view text, std::string* error);
  // Whether the envelope decodes and every field the pattern sets has the
  // same value in it (a sub-message's other fields may be anything; a
  // repeated field must hold the same elements in the same order). Fields
  // at their default value (0, false, "") cannot be asked for this way:
  // proto3 does not tell them from absent ones.
  bool matches(std::string_view envelope) const;
  const std::string& text() const { return text_; }

 private:
  std::string bytes_;  // the pattern as an encoded envelope
  std::string text_;   // as written
};

}  // namespace mgmt
