/*
 * Turns scenario lines into calls on the CAN adapter and checks which messages the terminal sent.
 * Each action has a parse step that validates the text and fills a Step, and a run step that acts
 * on it later. The `can` action keeps only its text in the Step and reads it again with readCan
 * when it runs, so both steps apply the same rules. The expectations work on the adapter's message
 * list, and expect-can moves a cursor kept in the adapter so that one message does not satisfy two
 * steps.
 */
#include "can_devices.h"

#include <charconv>
#include <vector>

#include "can_adapter.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace sim::can {
namespace {

using scenario::Runner;
using scenario::Step;
using scenario::trim;

bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Cuts the first word off args and leaves the trimmed rest there. With nothing left it returns an
// empty view, which is how callers notice an omitted optional argument.
std::string_view word(std::string_view* args) {
  *args = trim(*args);
  const std::size_t sp = args->find(' ');
  const std::string_view w = args->substr(0, sp);
  *args = sp == std::string_view::npos ? std::string_view{} : trim(args->substr(sp + 1));
  return w;
}

// Accepts the text only if from_chars consumes all of it and the value is at most max, so "12x"
// and an empty text fail. *out may already be overwritten when this returns false because of
// trailing characters or max.
template <class T>
bool number(std::string_view text, T* out, int base, T max) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return !text.empty() && ec == std::errc{} && p == text.data() + text.size() && *out <= max;
}

// What a `can` action says, checked.
struct CanCommand {
  std::string_view verb;
  std::uint64_t a = 0, b = 0, c = 0;
  Frame frame;
  std::string text;
};

bool readCan(std::string_view args, CanCommand* cmd, std::string* error) {
  cmd->verb = word(&args);
  const std::string_view v = cmd->verb;
  if (v == "request") {
    const std::string_view pgn = word(&args), src = word(&args), dst = word(&args);
    // The defaults are set before parsing and stay when a word is omitted: "request 60928" goes
    // from 0x20 to 255.
    cmd->b = 0x20;
    cmd->c = 255;
    if (!args.empty() || !number<std::uint64_t>(pgn, &cmd->a, 10, 0x3FFFF) ||
        (!src.empty() && !number<std::uint64_t>(src, &cmd->b, 10, 253)) ||
        (!dst.empty() && !number<std::uint64_t>(dst, &cmd->c, 10, 255)))
      return fail(error, "expected 'can request PGN [SRC [DST]]' (decimal; SRC 0-253)");
    return true;
  }
  if (v == "claim") {
    const std::string_view src = word(&args), name = word(&args);
    // All 16 digits are required, leading zeros included, so a shortened NAME is refused instead
    // of being read as a smaller number.
    if (!args.empty() || !number<std::uint64_t>(src, &cmd->a, 10, 253) || name.size() != 16 ||
        !number<std::uint64_t>(name, &cmd->b, 16, ~std::uint64_t{0}))
      return fail(error, "expected 'can claim SRC NAME' (SRC 0-253, NAME 16 hex digits)");
    return true;
  }
  if (v == "frame") {
    const std::string_view id = word(&args);
    std::string digits;
    // Spaces between data bytes are optional, so "01 F4" and "01F4" give the same two bytes. The
    // checks below count digits only after the spaces are gone.
    for (char ch : args)
      if (ch != ' ') digits.push_back(ch);
    std::uint32_t ident = 0;
    if (!number<std::uint32_t>(id, &ident, 16, 0x1FFFFFFF) || digits.size() % 2 != 0 ||
        digits.size() > 16)
      return fail(error, "expected 'can frame ID [DATA]' (hex identifier, up to 8 hex bytes)");
    cmd->frame.id = ident;
    cmd->frame.length = static_cast<std::uint8_t>(digits.size() / 2);
    for (std::size_t i = 0; i < cmd->frame.length; ++i)
      if (!number<std::uint8_t>(std::string_view(digits).substr(2 * i, 2), &cmd->frame.data[i], 16,
                                255))
        return fail(error, "bad data byte in 'can frame'");
    return true;
  }
  if (v == "line") {
    auto t = scenario_text::unescape(args, error);
    if (!t) return false;
    if (t->empty()) return fail(error, "nothing to send");
    cmd->text = *t;
    return true;
  }
  if (v == "flood") {
    const std::string_view n = word(&args);
    const auto d = scenario_text::parseDuration(args);
    // The upper limit also keeps the count within int, to which runCan casts it.
    if (!number<std::uint64_t>(n, &cmd->a, 10, 1000000) || cmd->a == 0 || !d)
      return fail(error, "expected 'can flood N INTERVAL' (1 to 1000000 frames, e.g. 1ms)");
    cmd->b = *d;
    return true;
  }
  if (v == "log") {
    if (args.empty()) return fail(error, "expected 'can log PATH'");
    cmd->text = std::string(args);
    return true;
  }
  return fail(error, "expected request, claim, frame, line, flood or log");
}

CanAdapter& adapter(Runner& r) {
  return r.devices().get<CanAdapter>("can");
}

// Runs the world until a message with the step's PGN turns up or the duration ends, then prints
// the result. With `none` set, an arrival is the failure, and the cursor is neither used nor
// moved.
bool expectCan(Runner& r, const Step& st, bool none) {
  CanAdapter& can = adapter(r);
  const auto pgn = static_cast<std::uint32_t>(st.number);
  // Returns the index after the match, so 0 is free to mean "not found" and any other result is
  // the next cursor. With the cursor at 2 and a match at index 4 it returns 5; messages 2 and 3
  // are then passed over for later steps too.
  auto found = [&] {
    const auto& m = can.messages();
    for (std::size_t i = can.expectCursor; i < m.size(); ++i)
      if (m[i].id.pgn == pgn) return i + 1;
    return std::size_t{0};
  };
  std::size_t at = 0;
  // Taken before the world runs, so expect-can-none judges only messages that arrive during its
  // own wait.
  const std::size_t before = can.messages().size();
  if (none) {
    r.world().runUntil(r.world().now() + st.duration, [&] {
      for (std::size_t i = before; i < can.messages().size(); ++i)
        if (can.messages()[i].id.pgn == pgn) return true;
      return false;
    });
    bool seen = false;
    // The list is searched again after the wait, so the verdict rests on the messages themselves
    // and not on why runUntil stopped.
    for (std::size_t i = before; i < can.messages().size(); ++i)
      seen = seen || can.messages()[i].id.pgn == pgn;
    const std::string what = "expect-can-none " + std::to_string(pgn);
    r.print(what + (seen ? ": FAILED (sent)" : ": ok"));
    return !seen;
  }
  r.world().runUntil(r.world().now() + st.duration, [&] { return (at = found()) != 0; });
  // Searched once more after the wait, so `at` reflects the final message list whether or not the
  // predicate ran last.
  at = found();
  const std::string what = "expect-can " + std::to_string(pgn);
  if (at == 0) {
    r.print(what + ": FAILED (not sent within " + scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  can.expectCursor = at;
  r.print(what + ": ok");
  return true;
}

}  // namespace

std::unique_ptr<world::UartDevice> makeCanAdapter() {
  return std::make_unique<CanAdapter>();
}

bool parseHostDevice(std::string_view args, Step* st, std::string* error) {
  args = trim(args);
  if (args != "host" && args != "can") return fail(error, "expected 'host-device host|can'");
  st->text = std::string(args);
  return true;
}

bool runHostDevice(Runner& r, const Step& st) {
  r.world().action("host-device " + st.text);
  if (st.text == "can") {
    adapter(r).plugIn(r.world(), r.host());
  } else {
    adapter(r).unplug(r.world(), r.host());
  }
  return true;
}

// The parsed command is thrown away: its verb is a view into args, so only an owned copy of the
// text goes into the Step.
bool parseCan(std::string_view args, Step* st, std::string* error) {
  CanCommand cmd;
  if (!readCan(args, &cmd, error)) return false;
  st->args = std::string(trim(args));
  return true;
}

bool runCan(Runner& r, const Step& st) {
  CanCommand cmd;
  std::string error;
  if (!readCan(st.args, &cmd, &error)) return false;
  world::World& w = r.world();
  w.action("can " + st.args);
  CanAdapter& can = adapter(r);
  bool sent = true;
  if (cmd.verb == "request") {
    sent = can.sendIsoRequest(w, static_cast<std::uint32_t>(cmd.a),
                              static_cast<std::uint8_t>(cmd.b), static_cast<std::uint8_t>(cmd.c));
  } else if (cmd.verb == "claim") {
    sent = can.sendAddressClaim(w, static_cast<std::uint8_t>(cmd.a), cmd.b);
  } else if (cmd.verb == "frame") {
    sent = can.sendNoted(w, cmd.frame);
  } else if (cmd.verb == "line") {
    w.deviceNote("can: > " + scenario_text::escape(cmd.text));
    sent = can.sendRaw(w, cmd.text);
  } else if (cmd.verb == "flood") {
    // Only "log" is left for the last branch, since readCan refuses other verbs. A log that cannot
    // be opened fails the step, whereas an unplugged adapter only earns a note below and the step
    // still succeeds.
    sent = can.flood(w, static_cast<int>(cmd.a), cmd.b);
  } else if (!can.logTo(cmd.text, &error)) {
    r.print("can log: " + error);
    return false;
  }
  if (!sent) w.deviceNote("can: not on the host port (host-device can), nothing sent");
  return true;
}

// Serves both expectations. The limit 0x3FFFF is the 18 bits that a PGN takes up in the
// identifier.
bool parseExpectCan(std::string_view args, Step* st, std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  std::uint32_t pgn = 0;
  if (!number<std::uint32_t>(st->text, &pgn, 10, 0x3FFFF))
    return fail(error, "expected 'expect-can PGN within DURATION' (a decimal PGN)");
  st->number = pgn;
  return true;
}

bool runExpectCan(Runner& r, const Step& st) {
  return expectCan(r, st, false);
}

bool runExpectCanNone(Runner& r, const Step& st) {
  return expectCan(r, st, true);
}

}  // namespace sim::can
