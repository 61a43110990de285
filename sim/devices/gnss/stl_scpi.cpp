// The STL receiver's SCPI side: the commands it takes, its answers, its
// echo and trace, and the faults its replies can show.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "receivers.h"
#include "scenario_text.h"

namespace sim::gnss {
namespace {

// The unit takes a moment to work out its answer.
constexpr Time kAnswerDelay = 2 * world::kMs;
// The reply collector of the MCU holds this much.
constexpr std::size_t kReplyLimit = 4096;

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text and is valid only as long as that text lives.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ON/OFF or 1/0.
bool onOff(std::string_view arg, bool* out) {
  // The return value tells whether the word was understood, not whether it was ON; an unknown word
  // leaves *out alone.
  const std::string a = upper(trimmed(arg));
  if (a == "ON" || a == "1") return *out = true, true;
  if (a == "OFF" || a == "0") return *out = false, true;
  return false;
}

// The argument is put in upper case before the search, so the words must be given in upper case.
// *out receives the upper-case form, and only on a match.
bool oneOf(std::string_view arg, std::initializer_list<std::string_view> words, std::string* out) {
  const std::string a = upper(trimmed(arg));
  if (std::find(words.begin(), words.end(), a) == words.end()) return false;
  *out = a;
  return true;
}

bool decimal(std::string_view text, double* out) {
  text = trimmed(text);
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be used up, so "12x" fails, though *out already holds 12 by then. Callers
  // must not use *out after a false.
  return !text.empty() && ec == std::errc{} && p == text.data() + text.size() &&
         std::isfinite(*out);
}

// The sentences the MCU switches with RECE:<SENTENCE> N.
constexpr std::string_view kOutputs[] = {
    "RECE:GPGGA",     "RECE:GPRMC",           "RECE:GPZDA",           "RECE:PJLTSTAT",
    "RECE:PJLTPOS",   "RECE:PJLTVEL",         "RECE:PJLTSVI",         "RECE:NMEA:OUT",
    "PTIM:OUT:SCPI",  "RECE:NMEA:SCPI:GNGGA", "RECE:NMEA:SCPI:GNRMC", "RECE:SCPI:GNGGA",
    "RECE:SCPI:GNRMC"};

// The headers a command may lead with; another is taken relative to the
// node of the command before it on the line (";PRO OFF" after
// "SYST:COMM:SER:ECHO OFF" is SYST:COMM:SER:PRO OFF).
bool rooted(const std::string& header) {
  if (header.empty() || header[0] == '*') return true;
  for (std::string_view root : {"SYST:", "SERV:", "RECE:", "PTIM:"})
    if (header.rfind(root, 0) == 0) return true;
  return false;
}

}  // namespace

std::string StlReceiver::startUpText() {
  if (faults.noBanner) return {};
  return "STL receiver\r\nFirmware Rev " + identity.firmware + "\r\nBoot complete\r\n\r\n";
}

void StlReceiver::poweredUp() {
  // Only these four settings return to their defaults here; the key, the outputs and the rest of
  // settings_ are left as they were.
  settings_.echo = true;
  settings_.trace = 1;
  settings_.prompt = true;
  settings_.scpiProtocol = true;
}

// A line from the MCU: echoed while echo is on, its commands taken one by
// one, a trace block for it while trace is on, then the answers.
void StlReceiver::lineFromBoard(world::World& w, Time t, const std::string& raw) {
  if (!running() || mode() != Mode::On) return;
  std::string_view line = raw;
  // The key command is padded with NULs after its line end.
  while (!line.empty() && (line.front() == '\0' || line.front() == '\r')) line.remove_prefix(1);
  // A blank line gets neither echo nor trace nor answer.
  if (trimmed(line).empty()) return;
  std::string out;
  // Echo is decided before the commands run, so a line that turns echo off is still echoed itself.
  // Trace is tested after them, so a line that sets it to 0 gets no trace block.
  if (settings_.echo) out += std::string(line) + "\r\n";
  std::string answers;
  std::string node;  // the node of the previous command, for relative ones
  std::size_t at = 0;
  // at ends one past the size after the last piece, which stops the loop. A trailing semicolon
  // leaves at equal to the size, giving one empty piece that is skipped.
  while (at <= line.size()) {
    const std::size_t semi = std::min(line.find(';', at), line.size());
    const std::string_view cmd = trimmed(line.substr(at, semi - at));
    at = semi + 1;
    if (cmd.empty()) continue;
    // Only a space parts the header from its argument.
    const std::size_t sp = cmd.find(' ');
    std::string header = upper(cmd.substr(0, sp));
    const std::string_view arg = sp == std::string_view::npos ? "" : trimmed(cmd.substr(sp + 1));
    if (!header.empty() && header[0] == ':') header.erase(0, 1);
    if (!rooted(header)) header = node + header;
    const std::size_t colon = header.rfind(':');
    // The node keeps its last colon, so a relative header can simply be appended. A header without
    // a colon, such as *IDN?, clears the node for the next command.
    node = colon == std::string::npos ? "" : header.substr(0, colon + 1);
    std::string reply, why;
    // Recorded before it is tried, so refused commands are in the list too, with the header in
    // full and in upper case.
    commands_.push_back(arg.empty() ? header : header + " " + std::string(arg));
    if (command(header, arg, &reply, &why)) {
      answers += reply;
    } else {
      w.deviceNote(name() + ": " + why);
      // A refused query still gets an answer, whatever the reason. A refused setting leaves only
      // the device note, and the rest of the line goes on.
      if (header.back() == '?') answers += block("-113,\"Undefined header\"");
    }
  }
  if (settings_.trace != 0)
    out += "Trace SCPI " + scenario_text::escape(std::string(line)) + "\r\n\r\n";
  out += answers;
  // The whole line gets a single text, sent after one delay however many commands it held.
  answerAt(w, t + kAnswerDelay, std::move(out));
}

bool StlReceiver::command(const std::string& header, std::string_view arg, std::string* reply,
                          std::string* why) {
  const std::string quoted = "'" + scenario_text::escape(header) + "'";
  // Returns false so that a setting can end in "|| bad()", which fills in the reason only when
  // parsing failed.
  auto bad = [&] {
    *why = "bad argument '" + scenario_text::escape(std::string(arg)) + "' to " + quoted;
    return false;
  };
  *reply = replyTo(header);
  // An empty reply means "not a known query". This works because block adds a line end even to an
  // empty body, so a known query never comes back empty.
  if (!reply->empty()) return true;
  if (header.back() == '?') {
    *why = "unknown query " + quoted;
    return false;
  }
  Settings& s = settings_;
  if (header == "SYST:COMM:SER:ECHO") return onOff(arg, &s.echo) || bad();
  if (header == "SYST:COMM:SER:PRO") return onOff(arg, &s.prompt) || bad();
  if (header == "SYST:COMM:SCPI:PRO") return onOff(arg, &s.scpiProtocol) || bad();
  if (header == "SERV:TRACE") {
    long level = 0;
    const auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), level);
    // The number must fill the whole argument: "3" is taken, while "3x", "10" and an empty
    // argument are refused.
    if (arg.empty() || ec != std::errc{} || p != arg.data() + arg.size() || level < 0 || level > 9)
      return bad();
    s.trace = static_cast<int>(level);
    return true;
  }
  if (header == "RECE:STL:AUTHKEY") {
    if (arg.empty() || arg.size() > 64) return bad();
    // Kept in the case it was sent; only headers and fixed words are turned to upper case.
    s.key = std::string(arg);
    return true;
  }
  if (header == "RECE:STL:AUTHKEY:RES") {
    if (upper(arg) != "ONCE") return bad();
    s.key.clear();
    // Counts each accepted reset, even when no key was held.
    ++s.keyResets;
    return true;
  }
  if (header == "RECE:STL:GEOLOC")
    return oneOf(arg, {"STATIC", "DYNAMIC", "AUTO"}, &s.geoloc) || bad();
  if (header == "RECE:STL:SENS")
    return oneOf(arg, {"LOW", "MEDIUM", "HIGH"}, &s.sensitivity) || bad();
  if (header == "RECE:STL:AGC") {
    long v = 0;
    const auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    if (arg.empty() || ec != std::errc{} || p != arg.data() + arg.size() || v < 0 || v > 65535)
      return bad();
    // From now on show prints this number in place of AUTO.
    s.agc = v;
    return true;
  }
  if (header == "RECE:STL:DYNAMIC") {
    std::array<double, 4> v{};
    std::string_view rest = arg;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::size_t comma = rest.find(',');
      // Exactly the last field must lack a comma: "1,2,3" fails at the third field and "1,2,3,4,5"
      // at the fourth.
      if ((comma == std::string_view::npos) != (i == v.size() - 1)) return bad();
      if (!decimal(rest.substr(0, comma), &v[i])) return bad();
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    // Stored only once all four fields have parsed, so a bad one leaves the earlier setting whole.
    s.dynamic = v;
    return true;
  }
  if (header == "SYST:PWRSAV:MODE") {
    std::string mode;
    if (!oneOf(arg, {"OFF", "DUTY-CYCLE", "RF-RECEIVER", "SECOND-MCU"}, &mode)) return bad();
    // Modes add up, each listed once in the order first sent; OFF clears them all.
    if (mode == "OFF") {
      s.powerSaving.clear();
    } else if (std::find(s.powerSaving.begin(), s.powerSaving.end(), mode) == s.powerSaving.end()) {
      s.powerSaving.push_back(mode);
    }
    return true;
  }
  if (std::find(std::begin(kOutputs), std::end(kOutputs), header) != std::end(kOutputs)) {
    bool on = false;
    if (!onOff(arg, &on)) return bad();
    // The word is kept as sent apart from its case, so "1" is stored as "1" and not as "ON".
    s.outputs[header] = upper(arg);
    // Both RECE:NMEA:SCPI:GNGGA and RECE:SCPI:GNGGA end this way, so the later of the two decides
    // the flag while outputs keeps an entry for each.
    if (header.ends_with("SCPI:GNGGA")) passGga_ = on;
    if (header.ends_with("SCPI:GNRMC")) passRmc_ = on;
    return true;
  }
  *why = "unknown command " + quoted;
  return false;
}

// Matches the full header, already in upper case and with its node added; an empty result tells
// command to look among the settings.
std::string StlReceiver::replyTo(const std::string& header) const {
  const Identity& id = identity;
  if (header == "*IDN?")
    return block("Satelles,STL receiver," + id.serial + ",Firmware Rev " + id.firmware + "\r\nOK");
  if (header == "RECE:STL:AUTHSN?") return block(id.serial);
  if (header == "RECE:STL:SUBS:START?") return block(id.subStart);
  if (header == "RECE:STL:SUBS:END?") return block(id.subEnd);
  if (header == "RECE:STL:SUBS:VALID?") return block(id.subValid);
  if (header == "RECE:STL:SUBS:STAT?") return block(id.subStatus);
  if (header == "RECE:STL:SUBS:FEAT?") return block(id.features);
  if (header == "SYST:SHOW?") return block(show());
  return {};
}

// Its settings, a line each.
std::string StlReceiver::show() const {
  const Settings& s = settings_;
  auto orNone = [](const std::string& v) { return v.empty() ? std::string("NONE") : v; };
  // The key appears only as ENTERED or NONE, not as its text.
  std::string out = "Unit: STL receiver\r\nSerial: " + identity.serial +
                    "\r\nFirmware: " + identity.firmware +
                    "\r\nSubscription: " + identity.subStatus + " " + identity.subStart + " to " +
                    identity.subEnd + "\r\nKey: " + (s.key.empty() ? "NONE" : "ENTERED") +
                    "\r\nGeoloc: " + orNone(s.geoloc);
  if (s.dynamic) {
    char buf[160];
    // snprintf cuts the line short if very large values would overrun the buffer.
    std::snprintf(buf, sizeof buf, "\r\nDynamic: %.2f, %.2f, %.2f, %.2f", (*s.dynamic)[0],
                  (*s.dynamic)[1], (*s.dynamic)[2], (*s.dynamic)[3]);
    out += buf;
  } else {
    out += "\r\nDynamic: NONE";
  }
  out += "\r\nSensitivity: " + orNone(s.sensitivity);
  out += "\r\nAGC: " + (s.agc ? std::to_string(*s.agc) : std::string("AUTO"));
  std::string power;
  for (const std::string& m : s.powerSaving) power += (power.empty() ? "" : " ") + m;
  out += "\r\nPower saving: " + (power.empty() ? std::string("OFF") : power);
  out += std::string("\r\nEcho: ") + (s.echo ? "ON" : "OFF") +
         "\r\nTrace: " + std::to_string(s.trace) + "\r\nPFOM: " + pfom();
  return out;
}

// `body` closed by its empty line, as the faults shape it.
std::string StlReceiver::block(std::string body) const {
  // The sign goes into the middle of the first line: "ABCD" becomes "AB$CD". Without a line end,
  // find returns npos and min falls back to the body size. Done before the padding, so it marks
  // the real answer.
  if (faults.dollar) body.insert(std::min(body.size(), body.find("\r\n")) / 2, "$");
  if (faults.oversize) {
    std::string pad;
    // Adds lines until padding, body and the four closing characters together exceed the limit by
    // more than 100. The padding goes in front, so the real answer comes last.
    for (int n = 0; pad.size() + body.size() + 4 <= kReplyLimit + 100; ++n) {
      char line[80];
      std::snprintf(line, sizeof line,
                    "Diagnostic %04d: ........................................\r\n", n);
      pad += line;
    }
    body = pad + body;
  }
  // The unterminated form still ends its last line but lacks the empty line that closes a block.
  return body + (faults.unterminated ? "\r\n" : "\r\n\r\n");
}

}  // namespace sim::gnss
