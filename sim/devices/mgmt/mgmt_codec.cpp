/*
 * Turns protobuf text into serialized envelopes and back, and checks received envelopes against a
 * stored pattern. Text enters through parseEnvelope for both encodeText and Pattern::parse, so the
 * two accept the same syntax and report errors alike.
 */
#include "mgmt_codec.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "Tallow.pb.h"
#include "mgmt_frame.h"

namespace mgmt {
namespace {

using Envelope = meridia::tallow::tallow::message_t;

bool parseEnvelope(std::string_view text, Envelope& msg, std::string* error) {
  std::string why;
  if (parseText(text, msg, why)) return true;
  *error = why;
  return false;
}

}  // namespace

std::optional<std::string> encodeText(std::string_view text, std::string* error) {
  Envelope msg;
  if (!parseEnvelope(text, msg, error)) return std::nullopt;
  return msg.SerializeAsString();
}

std::optional<std::string> decodeToText(std::string_view envelope, std::string* error) {
  Envelope msg;
  if (!msg.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
    *error = "envelope of " + std::to_string(envelope.size()) + " bytes does not decode";
    return std::nullopt;
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  // Single-line mode leaves a blank at the end, which the loop below strips; a message with no
  // fields set gives an empty string.
  printer.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<Pattern> Pattern::parse(std::string_view text, std::string* error) {
  Envelope msg;
  if (!parseEnvelope(text, msg, error)) return std::nullopt;
  Pattern p;
  p.bytes_ = msg.SerializeAsString();
  p.text_ = std::string(text);
  return p;
}

bool Pattern::matches(std::string_view envelope) const {
  Envelope want;
  Envelope got;
  // Only the encoded pattern is kept, so each call decodes it afresh. Bytes that do not decode
  // count as no match.
  if (!want.ParseFromString(bytes_) ||
      !got.ParseFromArray(envelope.data(), static_cast<int>(envelope.size()))) {
    return false;
  }
  google::protobuf::util::MessageDifferencer d;
  // PARTIAL ignores fields missing from the first argument of Compare, so want must stay first.
  d.set_scope(google::protobuf::util::MessageDifferencer::PARTIAL);
  return d.Compare(want, got);
}

}  // namespace mgmt
