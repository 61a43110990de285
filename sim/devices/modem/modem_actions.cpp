#include "modem_actions.h"

#include <json-c/json.h>

#include <charconv>

#include "modem_model.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace modem {
namespace {

using scenario::Runner;
using scenario::Step;
using scenario_text::escape;
using scenario_text::escapeArg;

bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

Modem& modemOf(Runner& r) {
  return r.devices().get<Modem>("modem");
}

// The first blank-separated word, and the rest after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view args) {
  const std::size_t sp = args.find(' ');
  if (sp == std::string_view::npos) return {args, {}};
  return {args.substr(0, sp), scenario::trim(args.substr(sp + 1))};
}

bool parseInt(std::string_view s, long lo, long hi, long* out) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A command or event name: the token the JSPR line carries.
bool parseName(std::string_view s, std::string* out, std::string* error) {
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
  if (s == "none") return out;
  while (!s.empty()) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    const std::size_t colon = item.find(':');
    long id = 0;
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

std::string topicText(const std::vector<Topic>& topics) {
  if (topics.empty()) return "none";
  std::string out;
  for (const auto& t : topics)
    out.append(out.empty() ? "" : ",").append(std::to_string(t.id) + ":" + t.name);
  return out;
}

}  // namespace

bool parseIdentity(std::string_view args, Step* st, std::string* error) {
  if (args.empty()) return fail(error, "expected a value");
  auto t = scenario_text::unescape(args, error);
  if (!t) return false;
  st->text = *t;
  return true;
}

namespace {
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
  r.world().action("modem signal " + std::to_string(st.number));
  modemOf(r).setSignal(r.world(), static_cast<int>(st.number));
  return true;
}

bool parseProvision(std::string_view args, Step* st, std::string* error) {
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
  st->text = topicText(*topics);
  return true;
}
bool runProvision(Runner& r, const Step& st) {
  std::string why;
  r.world().action("modem provision " + st.text +
                   (st.duration ? " after " + scenario_text::formatDuration(st.duration) : ""));
  modemOf(r).provision(r.world(), *topicList(st.text, &why), st.duration);
  return true;
}

bool parseEvent(std::string_view args, Step* st, std::string* error) {
  const auto [name, json] = firstWord(args);
  if (!parseName(name, &st->text, error)) return false;
  auto body = scenario_text::unescape(json, error);
  if (!body) return false;
  // Well-formed JSON here; a broken line is `modem line`'s.
  json_object* o = json_tokener_parse(body->c_str());
  const bool isObject = o != nullptr && json_object_is_type(o, json_type_object);
  json_object_put(o);
  if (!isObject) return fail(error, "expected NAME {json} (a JSON object)");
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
  if (code.size() != 3 || !parseInt(code, 100, 999, &c))
    return fail(error, "expected NAME CODE [TEXT] with a three-digit code");
  st->number = c;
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
  r.world().action("modem line " + escapeArg(st.text));
  modemOf(r).sendRaw(r.world(), st.text);
  return true;
}

bool parseExpectModem(std::string_view args, Step* st, std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  if (st->text.empty()) return fail(error, "nothing to expect");
  return true;
}
bool runExpectModem(Runner& r, const Step& st) {
  const Modem& m = modemOf(r);
  std::size_t& cursor = r.deviceCursor["modem"];
  const std::string& seen = m.received();
  std::size_t found = std::string::npos;
  const world::Watch watch = m.watchFor(st.text, cursor);
  r.world().runUntil(
      r.world().now() + st.duration,
      [&] {
        found = seen.find(st.text, cursor);
        return found != std::string::npos;
      },
      &watch);
  if (found == std::string::npos) found = seen.find(st.text, cursor);
  if (found == std::string::npos) {
    r.print("expect-modem \"" + escape(st.text) + "\": FAILED (not seen within " +
            scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  cursor = found + st.text.size();
  r.print("expect-modem \"" + escape(st.text) + "\": ok");
  return true;
}

}  // namespace modem
