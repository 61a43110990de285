/*
 * Carries out the scenario actions that send management envelopes to the terminal and check those
 * it sends back. The parse functions validate a step's text and keep it as text in the Step; the
 * run functions encode it or build the pattern again when the step runs. Sending goes through the
 * modem's satellite service, and the expectations search that service's list of received messages
 * while or after the world runs. Two positions in that list persist between steps: the runner's
 * "mgmt" cursor for matching and the client's count of captured messages.
 */
#include "mgmt_actions.h"

#include <cstdio>
#include <cstdlib>

#include "mgmt_codec.h"
#include "modem_model.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace sim::mgmt {
namespace {

using ::mgmt::decodeToText;
using ::mgmt::encodeText;
using ::mgmt::Pattern;
using scenario::Runner;
using scenario::Step;
using scenario_text::escape;

// Lets a parser set its message and return false in one statement; error must point to a string.
bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

modem::Modem& modemOf(Runner& r) {
  return r.devices().get<modem::Modem>("modem");
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// With ORBITA_MGMT_CAPTURE set, every envelope the terminal sent on the
// topic goes to that file once, as "HEX TEXT" lines: the bytes for an
// independent decoder, the text as this client read them.
void capture(Runner& r, const std::vector<modem::MoMessage>& got) {
  auto& client = r.devices().get<Client>("mgmt");
  // A list shorter than the count means it was emptied, so capturing starts again from its first
  // message.
  if (client.captured > got.size()) client.captured = 0;  // the service was cleared
  const char* path = std::getenv("ORBITA_MGMT_CAPTURE");
  if (path == nullptr || *path == '\0' || client.captured == got.size()) return;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  for (; client.captured < got.size(); ++client.captured) {
    const std::string& bytes = got[client.captured].payload;
    std::string why;
    const auto text = decodeToText(bytes, &why);
    // The bytes are written even when they do not decode, with "-" in place of the text.
    std::fprintf(f, "%s %s\n", hexOf(bytes).c_str(), text ? text->c_str() : "-");
  }
  std::fclose(f);
}

std::string shown(std::string_view text) {
  std::string s = escape(text);
  // 117 characters and three dots keep a shortened text at 120.
  if (s.size() > 120) s = s.substr(0, 117) + "...";
  return s;
}

}  // namespace

std::unique_ptr<world::UartDevice> makeClient() {
  return std::make_unique<Client>();
}

bool parseSend(std::string_view args, Step* st, std::string* error) {
  auto text = scenario_text::unescape(args, error);
  if (!text) return false;
  // A trial encoding whose bytes are dropped: it makes a malformed envelope fail at parsing,
  // before the step runs.
  if (!encodeText(*text, error)) return false;
  st->text = *text;
  return true;
}

bool runSend(Runner& r, const Step& st) {
  std::string why;
  const auto bytes = encodeText(st.text, &why);
  if (!bytes) {
    r.print("mgmt send: " + why);
    return false;
  }
  r.world().action("mgmt send " + scenario_text::escapeArg(st.text));
  modemOf(r).sendMt(r.world(), kTopic, *bytes, modem::MtOptions{});
  return true;
}

bool parseExpect(std::string_view args, Step* st, std::string* error) {
  // The last " within " splits the step, so TEXT may contain the word itself: in "x within y
  // within D" the text is "x within y". The 8 below is the length of this separator.
  const std::size_t at = args.rfind(" within ");
  if (at == std::string_view::npos) return fail(error, "expected TEXT within DURATION");
  const auto d = scenario_text::parseDuration(scenario::trim(args.substr(at + 8)));
  if (!d) return fail(error, "bad duration '" + escape(args.substr(at + 8)) + "'");
  st->duration = *d;
  auto text = scenario_text::unescape(scenario::trim(args.substr(0, at)), error);
  if (!text) return false;
  // Parsed only to check it. Both expect actions parse the same text again and use the result
  // unchecked, so they rely on this test.
  if (!Pattern::parse(*text, error)) return false;
  st->text = *text;
  return true;
}

bool runExpect(Runner& r, const Step& st) {
  std::string why;
  const auto pattern = Pattern::parse(st.text, &why);
  const std::string what = "expect-mgmt \"" + shown(st.text) + "\"";
  const modem::SatelliteService& service = modemOf(r).service();
  // Index of the first message not yet used up by a match, held by reference so that the update
  // below lasts into later steps. A message that arrived before this step but after the last match
  // can satisfy it at once.
  std::size_t& cursor = r.deviceCursor["mgmt"];
  if (cursor > service.mo(kTopic).size()) cursor = 0;  // the service was cleared
  std::size_t found = 0;
  auto seen = [&] {
    const auto& got = service.mo(kTopic);
    for (std::size_t i = cursor; i < got.size(); ++i)
      if (pattern->matches(got[i].payload)) {
        found = i;
        return true;
      }
    return false;
  };
  r.world().runUntil(r.world().now() + st.duration, seen);
  // Searches once more after the run ends, which decides the outcome and leaves the index of the
  // match in found.
  const bool ok = seen();
  capture(r, service.mo(kTopic));
  if (!ok) {
    r.print(what + ": FAILED (not received within " + scenario_text::formatDuration(st.duration) +
            ")");
    return false;
  }
  // Passes over everything up to the match: a hit at index 4 sets the cursor to 5, so unmatched
  // messages before it cannot satisfy a later step either.
  cursor = found + 1;
  const auto text = decodeToText(service.mo(kTopic)[found].payload, &why);
  r.print(what + ": ok");
  r.print("mgmt: < " + (text ? *text : why));
  return true;
}

bool runExpectOnce(Runner& r, const Step& st) {
  std::string why;
  const auto pattern = Pattern::parse(st.text, &why);
  const std::string what = "expect-mgmt-once \"" + shown(st.text) + "\"";
  const modem::SatelliteService& service = modemOf(r).service();
  // No stop condition is given, so the whole duration runs and a late duplicate is still counted.
  r.world().runUntil(r.world().now() + st.duration);
  std::size_t n = 0;
  // Starts at the first message in the list and neither reads nor moves the cursor, so messages
  // already matched by other steps count too.
  for (const auto& m : service.mo(kTopic)) n += pattern->matches(m.payload) ? 1 : 0;
  capture(r, service.mo(kTopic));
  if (n != 1) {
    r.print(what + ": FAILED (" + std::to_string(n) + " received in " +
            scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  r.print(what + ": ok");
  return true;
}

}  // namespace sim::mgmt
