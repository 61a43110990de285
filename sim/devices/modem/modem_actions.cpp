/*
 * Implements the modem's scenario actions as pairs: a parse function checks the argument text and
 * fills a Step, and a run function later applies that Step to the Modem. Since a Step carries
 * little more than two strings, a number and a duration, lists and versions travel as text and are
 * converted a second time at the run, mostly without a check because parsing accepted the same
 * text. Actions that change the modem record themselves through the world's action(); expectations
 * print ok or FAILED instead and return false on failure. Cursors kept in the Runner remember how
 * far earlier expectations matched, so one piece of traffic does not satisfy two of them.
 */
#include "modem_actions.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "modem_model.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace modem {
namespace {

using scenario::Runner;
using scenario::Step;
using scenario_text::escape;
using scenario_text::escapeArg;

// Lets a parser give its reason and leave in one return statement. error is written without a
// check, so it must not be null.
bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

Modem& modemOf(Runner& r) {
  return r.devices().get<Modem>("modem");
}

// The first blank-separated word, and the rest after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view args) {
  // "A 200 {}" gives "A" and "200 {}", and calling this again on the rest peels off the next word.
  // A blank at the very start gives an empty first word, which parseName and parseInt both refuse.
  const std::size_t sp = args.find(' ');
  if (sp == std::string_view::npos) return {args, {}};
  return {args.substr(0, sp), scenario::trim(args.substr(sp + 1))};
}

// Accepts a decimal number only if it fills the whole string: from_chars skips no blanks and takes
// no plus sign, and for "12x" it stops at the x, so p is not at the end. Empty and overflowing
// input fail through ec. *out is written on success only.
bool parseInt(std::string_view s, long lo, long hi, long* out) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A command or event name: the token the JSPR line carries.
bool parseName(std::string_view s, std::string* out, std::string* error) {
  // Refuses blanks, control characters and an opening brace anywhere in the name. The cast to
  // unsigned keeps bytes above 127 from comparing as negative and being refused as well.
  if (s.empty()) return fail(error, "expected a command name");
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == '{')
      return fail(error, "bad command name '" + escape(s) + "'");
  *out = std::string(s);
  return true;
}

// "1.4.0,1.5.2"
std::optional<std::vector<Version>> versionList(std::string_view s, std::string* error) {
  std::vector<Version> out;
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    // When no comma is left, comma is npos and substr takes the whole remainder, so the last item
    // needs no case of its own. A single comma at the end leaves s empty and just ends the loop.
    const std::string_view item = s.substr(0, comma);
    const auto v = parseVersion(item);
    if (!v) {
      *error = "bad version '" + escape(item) + "' (e.g. 1.5.2)";
      return std::nullopt;
    }
    out.push_back(*v);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  if (out.empty()) {
    *error = "expected versions X.Y.Z,...";
    return std::nullopt;
  }
  return out;
}

// "244:default,247:management" or "none".
std::optional<std::vector<Topic>> topicList(std::string_view s, std::string* error) {
  std::vector<Topic> out;
  // An empty list has to be asked for by this word; an empty string falls through to the error
  // below.
  if (s == "none") return out;
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    const std::size_t colon = item.find(':');
    long id = 0;
    // The first colon splits the item, so a name may contain further colons but may not be empty:
    // "244:" is refused because colon + 1 equals the size. The id must be 1 to 65535.
    if (colon == std::string_view::npos || colon + 1 == item.size() ||
        !parseInt(item.substr(0, colon), 1, 65535, &id)) {
      *error = "bad topic '" + escape(item) + "' (TOPIC:NAME, e.g. 244:default)";
      return std::nullopt;
    }
    out.push_back(Topic{static_cast<int>(id), std::string(item.substr(colon + 1))});
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
  }
  if (out.empty()) {
    *error = "expected TOPIC:NAME,... or none";
    return std::nullopt;
  }
  return out;
}

// The inverse of topicList: ids 244 and 247 come out as "244:default,247:management", and no
// topics as "none". parseProvision stores this form and runProvision reads it back, so the two
// functions must change together.
std::string topicText(const std::vector<Topic>& topics) {
  if (topics.empty()) return "none";
  std::string out;
  for (const auto& t : topics)
    out.append(out.empty() ? "" : ",").append(std::to_string(t.id) + ":" + t.name);
  return out;
}

}  // namespace

// Shared by the three identity actions. The Step holds the unescaped text, and setIdentity escapes
// it again for the record. Neither length nor digits are checked here.
bool parseIdentity(std::string_view args, Step* st, std::string* error) {
  if (args.empty()) return fail(error, "expected a value");
  auto t = scenario_text::unescape(args, error);
  if (!t) return false;
  st->text = *t;
  return true;
}

namespace {
// The pointer to member selects which string of Settings is replaced, so one body serves all three
// identities.
bool setIdentity(Runner& r, const Step& st, std::string Settings::*field, const char* what) {
  modemOf(r).settings.*field = st.text;
  r.world().action(std::string("modem ") + what + " " + escapeArg(st.text));
  return true;
}
}  // namespace

bool runImei(Runner& r, const Step& st) {
  return setIdentity(r, st, &Settings::imei, "imei");
}
bool runSerial(Runner& r, const Step& st) {
  return setIdentity(r, st, &Settings::serial, "serial");
}
bool runIccid(Runner& r, const Step& st) {
  return setIdentity(r, st, &Settings::iccid, "iccid");
}

bool parseVersionArg(std::string_view args, Step* st, std::string* error) {
  if (!parseVersion(args)) return fail(error, "expected X.Y.Z (e.g. 3.4.1)");
  st->text = std::string(args);
  return true;
}
bool runVersion(Runner& r, const Step& st) {
  // Dereferenced without a test because parseVersionArg has already accepted this same text. A
  // Step filled in any other way would have to keep that promise.
  modemOf(r).settings.firmware = *parseVersion(st.text);
  r.world().action("modem version " + st.text);
  return true;
}

bool parseApiVersions(std::string_view args, Step* st, std::string* error) {
  if (!versionList(args, error)) return false;
  st->text = std::string(args);
  return true;
}
bool runApiVersions(Runner& r, const Step& st) {
  std::string why;
  // why is there only because versionList needs somewhere to put a reason; parseApiVersions has
  // already ruled out failure.
  modemOf(r).settings.apiVersions = *versionList(st.text, &why);
  r.world().action("modem api-versions " + st.text);
  return true;
}

bool parseSignal(std::string_view args, Step* st, std::string* error) {
  long bars = 0;
  if (!parseInt(args, 0, 5, &bars)) return fail(error, "expected bars 0 to 5");
  st->number = bars;
  return true;
}
bool runSignal(Runner& r, const Step& st) {
  // Recorded before the modem acts, so whatever setSignal sets off comes after the action that
  // caused it.
  r.world().action("modem signal " + std::to_string(st.number));
  modemOf(r).setSignal(r.world(), static_cast<int>(st.number));
  return true;
}

bool parseProvision(std::string_view args, Step* st, std::string* error) {
  // The search runs from the back, so the last " after " starts the duration. In "244:default
  // after D" it is found at 11, and skipping its 7 characters leaves "D" from 18 on. Without it
  // the whole argument is the list and the duration is not touched.
  const std::size_t at = args.rfind(" after ");
  std::string_view list = args;
  if (at != std::string_view::npos) {
    const auto d = scenario_text::parseDuration(scenario::trim(args.substr(at + 7)));
    if (!d) return fail(error, "bad duration '" + escape(args.substr(at + 7)) + "'");
    st->duration = *d;
    list = scenario::trim(args.substr(0, at));
  }
  const auto topics = topicList(list, error);
  if (!topics) return false;
  // Stored as topicText writes it rather than as typed, so leading zeros in an id or a comma at
  // the end do not reach the record.
  st->text = topicText(*topics);
  return true;
}
bool runProvision(Runner& r, const Step& st) {
  std::string why;
  // A zero delay is left out of the record, while provision() receives the duration in either
  // case.
  r.world().action("modem provision " + st.text +
                   (st.duration ? " after " + scenario_text::formatDuration(st.duration) : ""));
  modemOf(r).provision(r.world(), *topicList(st.text, &why), st.duration);
  return true;
}

bool parseEvent(std::string_view args, Step* st, std::string* error) {
  // The name goes to text and the JSON body to args, the order in which runEvent passes them on.
  const auto [name, json] = firstWord(args);
  if (!parseName(name, &st->text, error)) return false;
  auto body = scenario_text::unescape(json, error);
  if (!body) return false;
  // Well-formed JSON here; a broken line is `modem line`'s.
  json_object* o = json_tokener_parse(body->c_str());
  // The type must be read before json_object_put releases the tree. Malformed text gives a null
  // pointer, which json_object_put accepts, so it needs no separate branch. Arrays and bare values
  // parse but are refused too.
  const bool isObject = o != nullptr && json_object_is_type(o, json_type_object);
  json_object_put(o);
  if (!isObject) return fail(error, "expected NAME {json} (a JSON object)");
  // Keeps the unescaped text itself, not JSON written out again from the parsed tree, so key order
  // and spacing stay as the scenario has them.
  st->args = *body;
  return true;
}
bool runEvent(Runner& r, const Step& st) {
  r.world().action("modem event " + st.text + " " + escapeArg(st.args));
  modemOf(r).sendEvent(r.world(), st.text, st.args);
  return true;
}

bool parseRespond(std::string_view args, Step* st, std::string* error) {
  const auto [name, rest] = firstWord(args);
  if (!parseName(name, &st->text, error)) return false;
  const auto [code, body] = firstWord(rest);
  long c = 0;
  // The length test refuses forms such as "0200", whose value alone would pass the range check;
  // the range refuses a three-character "-10".
  if (code.size() != 3 || !parseInt(code, 100, 999, &c))
    return fail(error, "expected NAME CODE [TEXT] with a three-digit code");
  st->number = c;
  // With no TEXT given, the answer's body is an empty JSON object rather than an empty string.
  auto t = scenario_text::unescape(body.empty() ? "{}" : body, error);
  if (!t) return false;
  st->args = *t;
  return true;
}
bool runRespond(Runner& r, const Step& st) {
  r.world().action("modem respond " + st.text + " " + std::to_string(st.number) + " " +
                   escapeArg(st.args));
  modemOf(r).respondNext(st.text, static_cast<int>(st.number), st.args);
  return true;
}

bool parseSilent(std::string_view args, Step* st, std::string* error) {
  // The whole argument is taken as the name, so a second word fails on the blank. "all" and "none"
  // pass as ordinary names here and are handed to silence() unchanged.
  return parseName(args, &st->text, error);
}
bool runSilent(Runner& r, const Step& st) {
  r.world().action("modem silent " + st.text);
  modemOf(r).silence(st.text);
  return true;
}

bool parseDelay(std::string_view args, Step* st, std::string* error) {
  const auto [name, dur] = firstWord(args);
  if (!parseName(name, &st->text, error)) return false;
  const auto d = scenario_text::parseDuration(dur);
  if (!d) return fail(error, "expected NAME DURATION");
  st->duration = *d;
  return true;
}
bool runDelay(Runner& r, const Step& st) {
  r.world().action("modem delay " + st.text + " " + scenario_text::formatDuration(st.duration));
  modemOf(r).delay(st.text, st.duration);
  return true;
}

bool parseNoArgs(std::string_view args, Step*, std::string* error) {
  return args.empty() ? true : fail(error, "takes no arguments");
}
bool runReboot(Runner& r, const Step&) {
  r.world().action("modem reboot");
  modemOf(r).reboot(r.world());
  return true;
}

bool parseLine(std::string_view args, Step* st, std::string* error) {
  if (args.empty()) return fail(error, "nothing to send");
  auto t = scenario_text::unescape(args, error);
  if (!t) return false;
  st->text = *t;
  return true;
}
bool runLine(Runner& r, const Step& st) {
  // The record gets the escaped form, keeping control characters readable, while sendRaw gets the
  // text as unescaped by parseLine.
  r.world().action("modem line " + escapeArg(st.text));
  modemOf(r).sendRaw(r.world(), st.text);
  return true;
}

bool parseExpectModem(std::string_view args, Step* st, std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  // find() locates an empty text at once wherever it starts, so such an expectation would succeed
  // without the modem having received anything.
  if (st->text.empty()) return fail(error, "nothing to expect");
  return true;
}
bool runExpectModem(Runner& r, const Step& st) {
  const Modem& m = modemOf(r);
  // Counted from the first character received, dropped ones too.
  std::size_t& cursor = r.deviceCursor["modem"];
  // A reference, not a copy: look() must see the characters that arrive while the world runs.
  const std::string& seen = m.received();
  // Turns the absolute cursor into an index into the text still held. With cursor 1200 and 1000
  // characters dropped the search starts at 200; if 1500 were dropped it starts at 0, the oldest
  // text left, and the test avoids an unsigned wrap.
  auto here = [&] { return cursor > m.receivedDropped() ? cursor - m.receivedDropped() : 0; };
  std::size_t found = std::string::npos;
  const world::Watch watch = m.watchFor(st.text, cursor);
  auto look = [&] {
    found = seen.find(st.text, here());
    return found != std::string::npos;
  };
  r.world().runUntil(r.world().now() + st.duration, look, &watch);
  // Looks once more after the run, so that found is an index into the buffer as it is now. This
  // also makes the verdict independent of why runUntil stopped.
  if (!look()) {
    r.print("expect-modem \"" + escape(st.text) + "\": FAILED (not seen within " +
            scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  // Moves just past the match, again as an absolute count: 1000 dropped, found at 200 and a text
  // of 5 give 1205. A failed expectation returns earlier and leaves the cursor where it was, so a
  // later one can still match the same characters.
  cursor = m.receivedDropped() + found + st.text.size();
  r.print("expect-modem \"" + escape(st.text) + "\": ok");
  return true;
}

bool parseDuplicate(std::string_view args, Step* st, std::string* error) {
  const auto [name, rest] = firstWord(args);
  if (!parseName(name, &st->text, error)) return false;
  // The repeat follows after one second unless "after DURATION" replaces this below.
  st->duration = 1 * world::kSec;
  if (rest.empty()) return true;
  const auto [word, dur] = firstWord(rest);
  const auto d = scenario_text::parseDuration(dur);
  if (word != "after" || !d) return fail(error, "expected NAME [after DURATION]");
  st->duration = *d;
  return true;
}
bool runDuplicate(Runner& r, const Step& st) {
  r.world().action("modem duplicate " + st.text + " after " +
                   scenario_text::formatDuration(st.duration));
  modemOf(r).duplicate(st.text, st.duration);
  return true;
}

// ---- the message flows ----

bool parseSegmentSize(std::string_view args, Step* st, std::string* error) {
  long n = 0;
  // The limit and the message both come from Modem's constant, so they cannot drift apart.
  if (!parseInt(args, 1, static_cast<long>(Modem::kMaxSegmentSize), &n))
    return fail(error, "expected bytes 1 to " + std::to_string(Modem::kMaxSegmentSize));
  st->number = n;
  return true;
}
bool runSegmentSize(Runner& r, const Step& st) {
  r.world().action("modem segment-size " + std::to_string(st.number));
  modemOf(r).setSegmentSize(static_cast<std::size_t>(st.number));
  return true;
}

bool parseDuration(std::string_view args, Step* st, std::string* error) {
  // The qualifier is needed: inside this namespace the bare name means this function, not the text
  // helper. Zero is refused here, though modem delay and modem duplicate accept it when the helper
  // does.
  const auto d = scenario_text::parseDuration(args);
  if (!d || *d == 0) return fail(error, "expected a DURATION");
  st->duration = *d;
  return true;
}
bool runSegmentDeadline(Runner& r, const Step& st) {
  r.world().action("modem segment-deadline " + scenario_text::formatDuration(st.duration));
  modemOf(r).setSegmentDeadline(st.duration);
  return true;
}

bool parseMoStatus(std::string_view args, Step* st, std::string* error) {
  // Unescaping comes first so that a blank or tab written as an escape is caught by the check
  // below.
  auto t = scenario_text::unescape(args, error);
  if (!t) return false;
  // One word, also as the record writes it back.
  if (t->empty() || t->find_first_of(" \t") != std::string::npos)
    return fail(error, "expected a status NAME (e.g. mo_ack_received)");
  st->text = *t;
  return true;
}
bool runMoStatus(Runner& r, const Step& st) {
  r.world().action("modem mo-status " + escapeArg(st.text));
  modemOf(r).forceMoStatus(st.text);
  return true;
}

bool parseMoFault(std::string_view args, Step* st, std::string* error) {
  const auto [kind, rest] = firstWord(args);
  if (kind != "range" && kind != "reboot") return fail(error, "expected range or reboot");
  st->text = std::string(kind);
  // Without "segment N" the fault hits the first request. runMoFault always records the number, so
  // a plain "range" appears as "range segment 1".
  st->number = 1;
  if (rest.empty()) return true;
  const auto [word, n] = firstWord(rest);
  long v = 0;
  if (word != "segment" || !parseInt(n, 1, 100000, &v))
    return fail(error, "expected range|reboot [segment N]");
  st->number = v;
  return true;
}
bool runMoFault(Runner& r, const Step& st) {
  r.world().action("modem mo-fault " + st.text + " segment " + std::to_string(st.number));
  // parseMoFault lets only two words through, so anything other than "range" is "reboot" here. A
  // third kind would need a change in both places.
  modemOf(r).moFault(st.text == "range" ? MoFault::Range : MoFault::Reboot,
                     static_cast<unsigned>(st.number));
  return true;
}

bool parseMoId(std::string_view args, Step* st, std::string* error) {
  long id = 0;
  if (!parseInt(args, 0, 255, &id)) return fail(error, "expected an id 0 to 255");
  st->number = id;
  return true;
}
bool runMoId(Runner& r, const Step& st) {
  r.world().action("modem mo-id " + std::to_string(st.number));
  modemOf(r).setNextMoId(static_cast<int>(st.number));
  return true;
}

std::optional<std::string> payloadOf(std::string_view spec, std::string* error) {
  // The prefix decides how the rest is read: hex digits, a path, or the text itself.
  if (spec.substr(0, 4) == "hex:") {
    const std::string_view hex = spec.substr(4);
    std::string out;
    auto digit = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    // Stops at the first bad pair and leaves an odd last digit unread. The size test afterwards
    // catches both: "0A1" yields one byte, and 2 is not 3; "0AZZ" also yields one, and 2 is not 4.
    // Nothing after "hex:" yields an empty payload.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
      if (hi < 0 || lo < 0) break;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    if (out.size() * 2 != hex.size()) {
      *error = "bad hex payload (pairs of hex digits after hex:)";
      return std::nullopt;
    }
    return out;
  }
  if (spec.substr(0, 5) == "file:") {
    const std::string path(spec.substr(5));
    // A regular file only (a device or a pipe could block or never end),
    // opened without blocking and checked once open.
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat sb {};
    // An empty path arrives here as -1 and gets the same message as a file that cannot be opened.
    // When only fstat fails, the descriptor is open and has to be closed.
    if (fd < 0 || ::fstat(fd, &sb) != 0) {
      if (fd >= 0) ::close(fd);
      *error = "no such file '" + escape(path) + "'";
      return std::nullopt;
    }
    if (!S_ISREG(sb.st_mode)) {
      ::close(fd);
      *error = "'" + escape(path) + "' is no regular file";
      return std::nullopt;
    }
    // One byte more than allowed, so an oversized file shows itself without being read to its end:
    // with a limit of 100000 the buffer takes 100001, and filling it means the file is too long.
    std::string out(SatelliteService::kMaxPayload + 1, '\0');
    std::size_t got = 0;
    // read() may deliver less than asked for, so the loop continues at offset got until the buffer
    // is full or nothing more comes.
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    if (out.size() > SatelliteService::kMaxPayload) {
      *error = "file '" + escape(path) + "' holds more than " +
               std::to_string(SatelliteService::kMaxPayload) + " bytes";
      return std::nullopt;
    }
    return out;
  }
  if (spec.size() > SatelliteService::kMaxPayload) {
    *error = "payload longer than " + std::to_string(SatelliteService::kMaxPayload) + " bytes";
    return std::nullopt;
  }
  return std::string(spec);
}

namespace {

// "TOPIC REST": the topic 0 to 65535.
bool topicFirst(std::string_view args, Step* st, std::string_view* rest, std::string* error) {
  // *rest is a view into args, not a copy, so callers must copy what they keep into the Step.
  // Topic 0 is allowed here, unlike in topicList.
  const auto [topic, after] = firstWord(args);
  long t = 0;
  if (!parseInt(topic, 0, 65535, &t)) return fail(error, "expected TOPIC (0 to 65535) first");
  st->number = t;
  *rest = after;
  return true;
}

// The options at the end of an mt line, peeled off from the back.
bool mtOptions(std::string_view* args, MtOptions* o, std::string* canonical, std::string* error) {
  bool any = true;
  // Working from the back lets the payload contain blanks. For "hello there segment 50 bad-crc"
  // the first round takes bad-crc, the second takes segment 50, and the third finds no option in
  // "there", which leaves "hello there" as the payload.
  while (any) {
    any = false;
    const std::size_t sp = args->rfind(' ');
    if (sp == std::string_view::npos) break;
    const std::string_view last = args->substr(sp + 1);
    bool* flag = last == "bad-crc"        ? &o->badCrc
                 : last == "dup-segment"  ? &o->dupSegment
                 : last == "out-of-order" ? &o->outOfOrder
                 : last == "no-final"     ? &o->noFinal
                                          : nullptr;
    if (flag != nullptr) {
      *flag = true;
      *args = scenario::trim(args->substr(0, sp));
      any = true;
      continue;
    }
    // Finds the word before the last one. In "hi segment 50" sp is 10 and sp2 is 2, so the word
    // starts at 3 and its 7 characters are "segment".
    const std::size_t sp2 = args->substr(0, sp).rfind(' ');
    const std::size_t word = sp2 == std::string_view::npos ? 0 : sp2 + 1;
    if (args->substr(word, sp - word) == "segment") {
      long n = 0;
      // Once the word before it is "segment", the last word must be a valid size. A payload ending
      // in "segment here" is therefore an error and is not taken as text.
      if (!parseInt(last, 1, static_cast<long>(SatelliteService::kMaxMtSegment), &n))
        return fail(
            error, "segment N: 1 to " + std::to_string(SatelliteService::kMaxMtSegment) + " bytes");
      o->segment = static_cast<std::size_t>(n);
      *args = scenario::trim(args->substr(0, word));
      any = true;
    }
  }
  // Rebuilt from the options in a fixed order, whatever order they were written in. A segment size
  // equal to the maximum is left out.
  canonical->clear();
  if (o->segment != SatelliteService::kMaxMtSegment)
    canonical->append(" segment " + std::to_string(o->segment));
  if (o->badCrc) canonical->append(" bad-crc");
  if (o->dupSegment) canonical->append(" dup-segment");
  if (o->outOfOrder) canonical->append(" out-of-order");
  if (o->noFinal) canonical->append(" no-final");
  return true;
}

// The payload as written (hex:, file: or escaped text) to its bytes.
std::optional<std::string> payloadOfWritten(std::string_view written, std::string* error) {
  // Tested before unescaping, so a backslash in a file path stays as written. Other text is
  // unescaped first and then passed through payloadOf for its size limit.
  if (written.substr(0, 4) == "hex:" || written.substr(0, 5) == "file:")
    return payloadOf(written, error);
  const auto t = scenario_text::unescape(written, error);
  if (!t) return std::nullopt;
  return payloadOf(*t, error);
}

// A payload for the transcript: short, printable.
std::string shown(std::string_view written) {
  // Cuts after 40 bytes of the written form, so the result is at most 43 characters with the dots.
  return written.size() <= 40 ? std::string(written) : std::string(written.substr(0, 40)) + "...";
}

}  // namespace

bool parseMt(std::string_view args, Step* st, std::string* error) {
  std::string_view rest;
  // The topic comes off the front and the options off the back; what is left between them is the
  // payload.
  if (!topicFirst(args, st, &rest, error)) return false;
  MtOptions o;
  std::string canonical;
  if (!mtOptions(&rest, &o, &canonical, error)) return false;
  if (rest.empty()) return fail(error, "expected mt TOPIC PAYLOAD [options]");
  // Decoded only to report errors early; the Step keeps the written form. For file: this means the
  // file must be readable now and again at the run, and its contents at the run are what is sent.
  if (!payloadOfWritten(rest, error)) return false;
  st->text = std::string(rest);
  st->args = canonical;
  return true;
}
bool runMt(Runner& r, const Step& st) {
  std::string why;
  const auto payload = payloadOfWritten(st.text, &why);
  // A file can vanish or grow after parsing, so unlike the version and topic conversions this one
  // is checked again.
  if (!payload) {
    r.print("mt: " + why);
    return false;
  }
  // The options as parseMt wrote them, each after a blank.
  std::string_view opts = st.args;
  MtOptions o;
  std::string canonical;
  mtOptions(&opts, &o, &canonical, &why);
  r.world().action("mt " + std::to_string(st.number) + " " + st.text + st.args);
  modemOf(r).sendMt(r.world(), static_cast<int>(st.number), *payload, o);
  return true;
}

bool parseExpectMo(std::string_view args, Step* st, std::string* error) {
  std::string_view rest;
  if (!topicFirst(args, st, &rest, error)) return false;
  // The last " within " starts the duration, so the payload may contain the word: "stay within
  // range within D" expects "stay within range". The 8 skipped below is the length of that
  // separator.
  const std::size_t at = rest.rfind(" within ");
  if (at == std::string_view::npos) return fail(error, "expected TOPIC PAYLOAD within DURATION");
  const auto d = scenario_text::parseDuration(scenario::trim(rest.substr(at + 8)));
  if (!d) return fail(error, "bad duration '" + escape(rest.substr(at + 8)) + "'");
  st->duration = *d;
  st->text = std::string(scenario::trim(rest.substr(0, at)));
  if (st->text.empty()) return fail(error, "expected TOPIC PAYLOAD within DURATION");
  // As in parseMt, the decoded bytes are discarded; runExpectMo decodes the written text again.
  return payloadOfWritten(st->text, error).has_value();
}
bool runExpectMo(Runner& r, const Step& st) {
  std::string why;
  const auto payload = payloadOfWritten(st.text, &why);
  const std::string what = "expect-mo " + std::to_string(st.number) + " \"" + shown(st.text) + "\"";
  if (!payload) {
    r.print(what + ": FAILED (" + why + ")");
    return false;
  }
  const SatelliteService& service = modemOf(r).service();
  const int topic = static_cast<int>(st.number);
  // One cursor for each topic, holding the index of the first message not yet passed, so
  // expectations on different topics do not disturb each other.
  std::size_t& cursor = r.deviceCursor["mo " + std::to_string(topic)];
  if (cursor > service.mo(topic).size()) cursor = 0;  // the service was cleared
  std::size_t found = 0;
  auto seen = [&] {
    // Fetched anew at each look because messages arrive while the world runs. The payload must be
    // equal as a whole, not merely contain the expected bytes.
    const auto& got = service.mo(topic);
    for (std::size_t i = cursor; i < got.size(); ++i)
      if (got[i].payload == *payload) {
        found = i;
        return true;
      }
    return false;
  };
  r.world().runUntil(r.world().now() + st.duration, seen);
  if (!seen()) {
    r.print(what + ": FAILED (not received within " + scenario_text::formatDuration(st.duration) +
            ")");
    return false;
  }
  // Messages before the match are passed over as well: a match at index 4 sets the cursor to 5,
  // and messages 0 to 4 can no longer be matched. Expectations on one topic must therefore follow
  // the order of arrival.
  cursor = found + 1;
  r.print(what + ": ok");
  return true;
}

// Together with the expect-mo matches before it, this shows that each
// message reached the service once: no repeat, nothing extra.
bool parseExpectMoCount(std::string_view args, Step* st, std::string* error) {
  std::string_view rest;
  if (!topicFirst(args, st, &rest, error)) return false;
  long n = 0;
  if (!parseInt(rest, 0, 1000000, &n)) return fail(error, "expected TOPIC COUNT");
  // The count travels as text because topicFirst has already put the topic in number.
  st->text = std::string(rest);
  return true;
}
bool runExpectMoCount(Runner& r, const Step& st) {
  const int topic = static_cast<int>(st.number);
  // stoul cannot throw here, since parseExpectMoCount accepted this text as a number from 0 to
  // 1000000.
  const std::size_t want = std::stoul(st.text);
  // Compares at once without running the world, so a message still on its way is not counted. The
  // total covers everything the service holds for the topic, whether or not an expect-mo matched
  // it, and the cursor is left alone.
  const std::size_t got = modemOf(r).service().mo(topic).size();
  const std::string what = "expect-mo-count " + std::to_string(topic) + " " + st.text;
  if (got != want) {
    r.print(what + ": FAILED (the service holds " + std::to_string(got) + ")");
    return false;
  }
  r.print(what + ": ok");
  return true;
}

}  // namespace modem
