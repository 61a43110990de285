/*
 * Turns scenario text into steps and runs them against a simulated world. parse() goes line by
 * line, parseLine() finds the Action whose keyword begins the line, and that row's parse function
 * fills a Step; Runner::step() later calls the same row's run function. Parsing needs no world, so
 * a bad line is found before anything runs. The Runner's cursor marks how far the host's output
 * has been matched. A Runner with a transcript also holds callbacks on the host port and the world
 * until it is destroyed, so both must outlive it.
 */
#include "scenario.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "memories_attach.h"
#include "scenario_text.h"
#include "sensor_actions.h"
#include "world_devices.h"

namespace scenario {
namespace {

using scenario_text::escape;
using scenario_text::escapeArg;
using scenario_text::formatDuration;
using scenario_text::parseDuration;
using scenario_text::unescape;

// Returns false so that a parser can give its reason and leave in one statement.
bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

bool parseLevel(std::string_view s, bool* level) {
  if (s == "high") {
    *level = true;
  } else if (s == "low") {
    *level = false;
  } else {
    return false;
  }
  return true;
}

// "PIN high|low" for a pin the world sees in direction `dir`: it drives the
// inputs and watches the outputs; other pins are not wired to it.
bool parsePinLevel(std::string_view args, Step* st, std::string* error, board::PinDir dir) {
  const std::size_t sp = args.find(' ');
  if (sp == std::string_view::npos) return fail(error, "expected 'PORT+NUMBER high|low'");
  auto pin = board::parsePin(args.substr(0, sp));
  if (!pin) return fail(error, "bad pin '" + escape(args.substr(0, sp)) + "' (e.g. F12)");
  const board::PinDef* def = board::findPin(*pin);
  // Checked while parsing, so a scenario that drives an output or watches an input is refused
  // before the board is powered, with the list of pins that would do.
  if (def == nullptr || def->dir != dir) {
    const bool in = dir == board::PinDir::In;
    return fail(error, std::string("the world ") + (in ? "drives" : "watches") + " no pin " +
                           board::pinName(*pin).data() + " (board " + (in ? "inputs" : "outputs") +
                           ": " + pinList(dir) + ")");
  }
  if (!parseLevel(trim(args.substr(sp + 1)), &st->level))
    return fail(error, "expected high or low");
  st->pin = *pin;
  return true;
}

bool parsePin(std::string_view args, Step* st, std::string* error) {
  return parsePinLevel(args, st, error, board::PinDir::In);
}

// ---- the actions ----

using ParseFn = bool (*)(std::string_view args, Step* st, std::string* error);
using RunFn = bool (*)(Runner& r, const Step& st);

bool noArgs(std::string_view args, Step*, std::string* error) {
  return args.empty() ? true : fail(error, "takes no arguments");
}

bool parseSend(std::string_view args, Step* st, std::string* error) {
  if (args.empty()) return fail(error, "nothing to send");
  auto t = unescape(args, error);
  if (!t) return false;
  st->text = *t;
  return true;
}
bool runSend(Runner& r, const Step& st) {
  r.print("> " + escape(st.text));
  // Logged as a line this parser can read back, apart from the transcript entry above, so a
  // session can be replayed from its log.
  r.world().logInput("send " + escapeArg(st.text));
  r.host().send(r.world(), st.text);
  return true;
}

bool parseExpect(std::string_view args, Step* st, std::string* error) {
  if (!parseWithin(args, &st->text, &st->duration, error)) return false;
  // An empty text is found at once in any output, so expect would pass without showing anything.
  // expect-none and expect-log use this parser too.
  if (st->text.empty()) return fail(error, "nothing to expect");
  return true;
}
// Runs the world until the text stands in the output at or after the cursor, or the duration is
// over. Output that came before this step but after the last match counts, so a quick reply is not
// missed.
bool runExpect(Runner& r, const Step& st) {
  auto& out = r.host().output();
  std::size_t found = std::string::npos;
  const world::Watch watch = r.host().watchFor(st.text, r.cursor);
  r.world().runUntil(
      r.world().now() + st.duration,
      [&] {
        found = out.find(st.text, r.cursor);
        return found != std::string::npos;
      },
      &watch);
  // The run may end without the predicate being asked once more, so the output is searched a last
  // time before the step counts as failed.
  if (found == std::string::npos) found = out.find(st.text, r.cursor);
  if (found == std::string::npos) {
    r.print("expect \"" + escape(st.text) + "\": FAILED (not seen within " +
            formatDuration(st.duration) + ")");
    return false;
  }
  // The next search starts behind this match: "OK" found at position 10 moves the cursor to 12, so
  // one reply cannot meet two expectations. A failed expect leaves the cursor where it was.
  r.cursor = found + st.text.size();
  r.print("expect \"" + escape(st.text) + "\": ok");
  return true;
}

// The opposite of runExpect(): it passes only by letting the duration go by, and fails as soon as
// the text is seen. The cursor does not move, so output that came meanwhile is still there for the
// next expect.
bool runExpectNone(Runner& r, const Step& st) {
  auto& out = r.host().output();
  bool seen = false;
  const world::Watch watch = r.host().watchFor(st.text, r.cursor);
  r.world().runUntil(
      r.world().now() + st.duration,
      [&] {
        seen = out.find(st.text, r.cursor) != std::string::npos;
        return seen;
      },
      &watch);
  if (seen) {
    r.print("expect-none \"" + escape(st.text) + "\": FAILED (seen)");
    return false;
  }
  r.print("expect-none \"" + escape(st.text) + "\": ok");
  return true;
}

bool parseWait(std::string_view args, Step* st, std::string* error) {
  auto d = parseDuration(args);
  if (!d) return fail(error, "bad duration '" + escape(args) + "'");
  st->duration = *d;
  return true;
}
bool runWait(Runner& r, const Step& st) {
  r.world().runUntil(r.world().now() + st.duration);
  // A board that got stuck while waiting fails the step, although a wait expects nothing.
  return !r.world().livelocked();
}

bool runPowerOff(Runner& r, const Step&) {
  r.world().powerOff();
  return true;
}
bool runPowerOn(Runner& r, const Step&) {
  r.world().powerOn();
  return true;
}
bool runReset(Runner& r, const Step&) {
  r.world().pinReset();
  return true;
}

bool runPin(Runner& r, const Step& st) {
  r.world().drivePin(st.pin, st.level);
  return true;
}

bool parseExpectPin(std::string_view args, Step* st, std::string* error) {
  const std::size_t at = args.rfind(" within ");
  if (at == std::string_view::npos)
    return fail(error, "expected 'PORT+NUMBER high|low within DURATION'");
  // 8 is the length of " within " with both its blanks. The split is at the last one, and what
  // stands before it is parsed like a pin line, but for outputs.
  auto dur = parseDuration(trim(args.substr(at + 8)));
  if (!dur) return fail(error, "bad duration");
  st->duration = *dur;
  return parsePinLevel(trim(args.substr(0, at)), st, error, board::PinDir::Out);
}
bool runExpectPin(Runner& r, const Step& st) {
  // boardPin() may have no value, and an empty optional equals neither true nor false, so such a
  // pin is neither high nor low and the step goes on waiting.
  auto holds = [&] { return r.world().boardPin(st.pin) == std::optional<bool>(st.level); };
  world::Watch watch;
  watch.pin = st.pin;
  watch.level = st.level;
  r.world().runUntil(r.world().now() + st.duration, holds, &watch);
  const std::string what =
      std::string("expect-pin ") + board::pinName(st.pin).data() + (st.level ? " high" : " low");
  // Asked afresh after the run, so the level at the end decides, not a level seen on the way.
  if (!holds()) {
    r.print(what + ": FAILED");
    return false;
  }
  r.print(what + ": ok");
  return true;
}

bool parseHostLine(std::string_view args, Step* st, std::string* error) {
  std::array<std::string_view, 3> f{};
  std::size_t n = 0;
  // Takes at most three fields and leaves the rest in args, so a fourth word is refused below.
  // "19200 N 1" gives the three fields 19200, N and 1; more than one blank between them does no
  // harm, because the remainder is trimmed.
  while (!args.empty() && n < 3) {
    const std::size_t sp = args.find(' ');
    f[n++] = args.substr(0, sp);
    args = sp == std::string_view::npos ? std::string_view{} : trim(args.substr(sp + 1));
  }
  if (n != 3 || !args.empty()) return fail(error, "expected 'BAUD PARITY STOP' (e.g. 19200 N 1)");
  std::uint32_t baud = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), baud);
  // from_chars stops at the first character that is no digit, so the end pointer has to be
  // compared: "9600x" would otherwise pass as 9600. A number too large for 32 bits comes back as
  // an error in ec.
  if (ec != std::errc{} || p != f[0].data() + f[0].size() || baud < 300 || baud > 4000000) {
    return fail(error, "bad baud rate '" + escape(f[0]) + "'");
  }
  if (f[1] != "N" && f[1] != "E" && f[1] != "O") return fail(error, "parity is N, E or O");
  if (f[2] != "1" && f[2] != "2") return fail(error, "stop bits are 1 or 2");
  st->hostLine.baud = baud;
  st->hostLine.parity = f[1][0];
  // The digit's character less '0' is its value: '2' gives 2. The check above leaves only '1' and
  // '2' here.
  st->hostLine.stopBits = static_cast<std::uint8_t>(f[2][0] - '0');
  st->hostLine.dataBits = 8;
  return true;
}
bool runHostLine(Runner& r, const Step& st) {
  r.host().line = st.hostLine;
  r.world().action(scenario_text::hostLineText(st.hostLine));
  return true;
}

// "[DEVICE] KIND": on the UART of that world device, the host's by default.
bool parseUartError(std::string_view args, Step* st, std::string* error) {
  const std::size_t sp = args.find(' ');
  std::string_view kind = args;
  // A single word is the kind, on the host's UART, and st->text stays empty. With two words the
  // first names a device, whose UART number replaces this one.
  st->number = board::kHostUart;
  if (sp != std::string_view::npos) {
    const std::string_view name = args.substr(0, sp);
    kind = trim(args.substr(sp + 1));
    const world::WorldDeviceDef* dev = world::findUartErrorTarget(name);
    if (dev == nullptr)
      return fail(error,
                  "no device '" + escape(name) + "' (devices: " + world::uartErrorTargets() + ")");
    st->text = std::string(name);
    st->number = dev->uart;
  }
  if (kind != "framing" && kind != "noise" && kind != "overrun" && kind != "parity") {
    return fail(error, "expected framing, noise, overrun or parity");
  }
  st->args = std::string(kind);
  return true;
}
bool runUartError(Runner& r, const Step& st) {
  // The recorded action keeps the device's name, as it was written in the scenario; the board gets
  // the number instead. For a device on UART 3, "noise" is sent as "3 noise".
  r.world().action("uart-error " + (st.text.empty() ? "" : st.text + " ") + st.args);
  // The board's fault takes the UART number first, the host's when none.
  r.world().sendFault("uart-error", st.number == board::kHostUart
                                        ? st.args
                                        : std::to_string(st.number) + " " + st.args);
  return true;
}

bool parseFault(std::string_view args, Step* st, std::string* error) {
  if (args.empty()) return fail(error, "expected 'fault NAME [ARGS]'");
  const std::size_t sp = args.find(' ');
  st->text = std::string(args.substr(0, sp));
  st->args = sp == std::string_view::npos ? std::string{} : std::string(trim(args.substr(sp + 1)));
  // A name no board registers would do nothing, and the run would pass.
  if (!board::knownFault(st->text))
    return fail(error,
                "unknown fault '" + escape(st->text) + "' (known: " + board::faultNames() + ")");
  return true;
}
bool runFault(Runner& r, const Step& st) {
  r.world().fault(st.text, st.args);
  return true;
}

// The application log on the flash image comes to contain TEXT.
bool runExpectLog(Runner& r, const Step& st) {
  constexpr world::Time kCheckEvery = 250 * world::kMs;  // each check reads the image
  const world::Time deadline = r.world().now() + st.duration;
  for (;;) {
    if (sim::memories::appLogContains(r.world().stateDir(), st.text)) {
      r.print("expect-log \"" + escape(st.text) + "\": ok");
      return true;
    }
    if (r.world().now() >= deadline) break;
    // The shorter of the two times keeps the last stretch from running past the deadline. A false
    // result ends the wait as a failure.
    if (!r.world().runUntil(std::min(deadline, r.world().now() + kCheckEvery))) break;
  }
  r.print("expect-log \"" + escape(st.text) + "\": FAILED (not in appLog.log within " +
          formatDuration(st.duration) + ")");
  return false;
}

// "at-flash-op N": the N-th flash program or erase from here is cut half way.
bool parsePowerCut(std::string_view args, Step* st, std::string* error) {
  constexpr std::string_view kAt = "at-flash-op ";
  if (args.substr(0, kAt.size()) != kAt) return fail(error, "expected 'at-flash-op N'");
  const std::string_view n = trim(args.substr(kAt.size()));
  unsigned v = 0;
  // Digits only, down to the end of the text; 0 is refused, since the count starts with the next
  // operation as 1. Because the text is checked here, runPowerCut() can convert it again without a
  // test of its own.
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc{} || p != n.data() + n.size() || v == 0)
    return fail(error, "expected a count N >= 1");
  st->args = std::string(n);
  return true;
}
bool runPowerCut(Runner& r, const Step& st) {
  r.world().action("power-cut at-flash-op " + st.args);
  sim::memories::armPowerCutInStateDir(r.world().stateDir(),
                                       static_cast<unsigned>(std::stoul(st.args)));
  r.world().sendFault("flash-power-cut", st.args);
  return true;
}

// Longer keywords first where one is a prefix of another.
constexpr std::array kActions = {
    Action{.keyword = "send", .parse = parseSend, .run = runSend, .input = true},
    Action{.keyword = "expect-none", .parse = parseExpect, .run = runExpectNone, .input = false},
    Action{.keyword = "expect-pin", .parse = parseExpectPin, .run = runExpectPin, .input = false},
    Action{.keyword = "expect-log", .parse = parseExpect, .run = runExpectLog, .input = false},
    Action{.keyword = "expect", .parse = parseExpect, .run = runExpect, .input = false},
    Action{.keyword = "wait", .parse = parseWait, .run = runWait, .input = false},
    Action{.keyword = "power-cut", .parse = parsePowerCut, .run = runPowerCut, .input = true},
    Action{.keyword = "power off", .parse = noArgs, .run = runPowerOff, .input = true},
    Action{.keyword = "power on", .parse = noArgs, .run = runPowerOn, .input = true},
    Action{.keyword = "reset", .parse = noArgs, .run = runReset, .input = true},
    Action{.keyword = "pin", .parse = parsePin, .run = runPin, .input = true},
    Action{.keyword = "host-line", .parse = parseHostLine, .run = runHostLine, .input = true},
    Action{.keyword = "uart-error", .parse = parseUartError, .run = runUartError, .input = true},
    Action{.keyword = "fault", .parse = parseFault, .run = runFault, .input = true},
};

// Evaluated by the static_assert below, so a keyword entered twice stops the build; findAction()
// takes the first match and would never reach the second row.
constexpr bool keywordsDistinct() {
  for (std::size_t i = 0; i < kActions.size(); ++i)
    for (std::size_t j = i + 1; j < kActions.size(); ++j)
      if (kActions[i].keyword == kActions[j].keyword) return false;
  return true;
}
static_assert(keywordsDistinct());

// The row whose keyword begins the line; the scenario's own first, then
// each world device's, in table order.
const Action* findAction(std::string_view raw) {
  // The keyword must be followed by a blank or the end of the line. So "expect" does not match
  // "expect-none ...", where a '-' follows, and "pin" does not match "pins".
  auto matches = [raw](std::string_view k) {
    return raw.substr(0, k.size()) == k && (raw.size() == k.size() || raw[k.size()] == ' ');
  };
  for (const Action& a : kActions)
    if (matches(a.keyword)) return &a;
  for (const Action& a : sim::sensors::kActions)  // the board's own inputs
    if (matches(a.keyword)) return &a;
  for (const auto& dev : world::worldDevices())
    for (const Action& a : dev.actions)
      if (matches(a.keyword)) return &a;
  return nullptr;
}

}  // namespace

// Returns a view into the same characters, which must therefore stay alive. A CR is removed only
// at the end, where a script with CR LF line ends leaves one.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// "TEXT within DURATION": splits at the last " within ".
bool parseWithin(std::string_view args, std::string* text, world::Time* d, std::string* error) {
  // The last one, so that the text itself may contain the word: in "a within b within DURATION"
  // the text is "a within b".
  const std::size_t at = args.rfind(" within ");
  if (at == std::string_view::npos) return fail(error, "expected '... within DURATION'");
  auto dur = parseDuration(trim(args.substr(at + 8)));
  if (!dur) return fail(error, "bad duration '" + escape(trim(args.substr(at + 8))) + "'");
  *d = *dur;
  std::string why;
  auto t = unescape(args.substr(0, at), &why);
  if (!t) return fail(error, why);
  *text = *t;
  return true;
}

std::string pinList(board::PinDir dir) {
  std::string out;
  for (const auto& p : board::kPins) {
    if (p.dir != dir) continue;
    out.append(out.empty() ? "" : " ").append(board::pinName(p.ref).data());
  }
  return out;
}

// One line: false with the reason for a bad one; a blank or comment line
// gives a step with `line` 0.
bool parseLine(std::string_view raw, Step* out, std::string* error) {
  *out = Step{};
  // Leading blanks go; trailing ones are kept for send text, but not CR.
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  // Needed for scripts with CR LF line ends: a send would otherwise pass the CR on to the board.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // A '#' at the start or after a blank begins a comment; the blanks before
  // it are not part of a send text (write \x23 and \x20 for those).
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "send A#1 # note" becomes "send A#1": the first '#' follows a letter and stays, the second
    // follows a blank and cuts the line there.
    if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      raw = trim(raw.substr(0, i));
      break;
    }
  }
  if (trim(raw).empty()) return true;
  {
    const Action* action = findAction(raw);
    if (action == nullptr) {
      // Echoed escaped: a script may hold any bytes, the message is one line.
      *error = "unknown action '" + escape(raw.substr(0, raw.find(' '))) + "'";
      return false;
    }
    std::string_view args = raw.substr(action->keyword.size());
    // Removes just the one blank that findAction() saw behind the keyword. For send, further
    // blanks belong to the text: "send", two blanks and X sends a blank and X.
    if (!args.empty()) args.remove_prefix(1);
    if (action->keyword != "send") args = trim(args);
    // Anything but 0 marks a real step; parse() replaces it with the line's number in the script.
    out->line = 1;
    out->action = action;
    std::string why;
    if (!action->parse(args, out, &why)) {
      *error = std::string(action->keyword) + ": " + why;
      return false;
    }
  }
  return true;
}

// The step must come from a line with an action; for a blank or comment line, `line` 0, there is
// nothing to ask.
bool isInput(const Step& st) {
  return st.action->input;
}

// Stops at the first bad line and names it. Blank and comment lines add no step but are counted,
// so the numbers in messages and steps agree with the script as an editor shows it.
bool parse(std::string_view text, Script* out, std::string* error) {
  out->steps.clear();
  int lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    // A line break at the very end leaves an empty rest, which ends the loop and makes no extra
    // line.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    Step st;
    std::string why;
    if (!parseLine(raw, &st, &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    if (st.line == 0) continue;
    st.line = lineNo;
    out->steps.push_back(std::move(st));
  }
  return true;
}

Runner::Runner(world::World& w, world::Devices& devices, std::FILE* transcript)
    : w_(w),
      devices_(devices),
      host_(devices.host()),
      out_(transcript),
      observing_(transcript != nullptr) {
  // Output from before this Runner was made is not searched.
  cursor = host_.output().size();
  // Without a transcript the callbacks are left alone, because someone else, such as the
  // interactive session, uses them; step() works all the same.
  if (!observing_) return;
  host_.onOutput = [this](world::Time t, char c) { onOutput(t, c); };
  w_.onEvent = [this](world::Time, const std::string& text) {
    print(text);
    // The board names a fault nobody registered: the line did nothing, so
    // the scenario cannot have shown what it meant to.
    if (text.rfind("board: unknown fault ", 0) == 0) unknownFault_ = true;
  };
  // What the devices say of their own lines, in time order with the rest.
  w_.onDeviceNote = [this](world::Time, const std::string& text) { print(text); };
  // The board stopped mid-line: that line ends here, not in the next
  // boot's banner.
  w_.onBoardDown = [this](world::Time t) {
    // lastWasCr_ is reset as well, or an LF at the start of the next boot would be taken for the
    // second half of a CR LF.
    if (!line_.empty()) flushLine(t);
    lastWasCr_ = false;
  };
}

Runner::~Runner() {
  if (!observing_) return;
  // The unfinished line is written while the world can still give the time. The callbacks hold
  // this object's address, so they must be gone before it is.
  if (!line_.empty()) flushLine(w_.now());
  host_.onOutput = nullptr;
  w_.onEvent = nullptr;
  w_.onDeviceNote = nullptr;
  w_.onBoardDown = nullptr;
}

// Needs a step whose action is set, as those in a parsed Script are.
bool Runner::step(const Step& st) {
  return st.action->run(*this, st);
}

void Runner::print(const std::string& text) {
  if (!out_) return;
  std::fprintf(out_, "%s %s\n", scenario_text::formatStamp(w_.now() - w_.startTime()).c_str(),
               text.c_str());
}

// Collects the board's characters into transcript lines. For O K CR LF the CR writes out "OK" and
// the LF is swallowed; two CRs in a row give a second, empty line.
void Runner::onOutput(world::Time t, char c) {
  if (c == '\r' || c == '\n') {
    // CR LF (or LF CR) ends one line, not two.
    if (line_.empty() && lastWasCr_ && c == '\n') {
      lastWasCr_ = false;
      return;
    }
    flushLine(t);
    lastWasCr_ = c == '\r';
    return;
  }
  lastWasCr_ = false;
  line_.push_back(c);
}

// A line is stamped when it ends (its CR, the board stopping, the end of the
// run), which is now: the transcript stays in time order.
void Runner::flushLine(world::Time t) {
  if (out_)
    std::fprintf(out_, "%s < %s\n", scenario_text::formatStamp(t - w_.startTime()).c_str(),
                 escape(line_).c_str());
  line_.clear();
}

// A failed step does not end the run: the later ones still go ahead, so one transcript shows all
// that failed. Only a stuck board or a requested exit stops early, and that is a failure even if
// the step itself held.
bool Runner::run(const Script& script) {
  bool ok = true;
  for (const Step& st : script.steps) {
    if (!step(st)) ok = false;
    if (w_.livelocked() || w_.exitRequested()) return false;
  }
  // Before the world's error is printed, so that the transcript keeps its order.
  if (!line_.empty()) flushLine(w_.now());
  // Known only now: the board reports an unknown fault through an event some time after the step
  // that sent it, and that step has already passed.
  if (unknownFault_) ok = false;
  if (!w_.error().empty()) {
    print(w_.error());
    ok = false;
  }
  return ok;
}

}  // namespace scenario
