/*
 * Converts management envelopes between text, message objects and framed bytes. frameOf and
 * parseFrame share crc16, so both sides compute the checksum over the same span, the envelope
 * alone. The two parsers silence the library's log first and report failure through their result
 * and the error string.
 */
#include "mgmt_frame.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdio>

namespace mgmt {
namespace {

using Envelope = meridia::tallow::tallow::message_t;

// Keeps the first parse error for a one-line message.
class FirstError : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty())
      text = "line " + std::to_string(line + 1) + " column " + std::to_string(column + 1) + ": " +
             message;
  }
  std::string text;
};

// libprotobuf logs decode faults (bad UTF-8 in a string) to stderr; the
// callers report their own one-line error instead.
void quietLibrary() {
  // The static's initialiser runs once, on the first call; the log handler it clears is
  // process-wide.
  static const bool done = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    // Each byte enters at the top and is shifted out bit by bit. A single 0x01 becomes 0x0100,
    // reaches 0x8000 after seven shifts, and the eighth drops the top bit and leaves 0x1021. The
    // cast is what discards bits above 16.
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::string frameOf(const Envelope& msg) {
  std::string out = msg.SerializeAsString();
  const std::uint16_t crc = crc16({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
  out.push_back(static_cast<char>(crc >> 8));
  out.push_back(static_cast<char>(crc & 0xFF));
  return out;
}

bool parseText(std::string_view text, Envelope& msg, std::string& error) {
  quietLibrary();
  google::protobuf::TextFormat::Parser parser;
  FirstError errors;
  parser.RecordErrorsTo(&errors);
  if (parser.ParseFromString(std::string(text), &msg)) return true;
  // The fallback keeps the error from being empty when the parser failed without recording one.
  error = errors.text.empty() ? "text does not parse as an envelope" : errors.text;
  return false;
}

bool parseFrame(std::string_view frame, Envelope& msg, std::string& error) {
  quietLibrary();
  // Two bytes would be a CRC over nothing, so an empty envelope is refused; the test also keeps
  // the subtraction below from wrapping.
  if (frame.size() <= 2) {
    error = "frame of " + std::to_string(frame.size()) +
            " bytes: too short for an envelope and its CRC";
    return false;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
  const std::size_t len = frame.size() - 2;
  const std::uint16_t want = crc16({bytes, len});
  const std::uint16_t got = static_cast<std::uint16_t>(bytes[len] << 8 | bytes[len + 1]);
  // Compared before decoding, so damaged bytes are reported as a CRC mismatch and msg is left
  // alone.
  if (want != got) {
    char line[96];
    std::snprintf(line, sizeof line, "CRC mismatch: frame carries 0x%04X, envelope gives 0x%04X",
                  got, want);
    error = line;
    return false;
  }
  if (!msg.ParseFromArray(frame.data(), static_cast<int>(len))) {
    error = "envelope of " + std::to_string(len) + " bytes does not decode";
    return false;
  }
  return true;
}

std::string textOf(const Envelope& msg) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(msg, &out);
  return out;
}

}  // namespace mgmt
