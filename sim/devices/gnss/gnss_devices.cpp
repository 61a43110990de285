/*
 * Reads, checks and runs the scenario steps that steer the simulated sky, command the STL and M10
 * receivers, and wait for what the board sends them. The sky and receiver steps go through one
 * reader twice: the parse function rejects bad text and stores the arguments in the Step, and the
 * run function reads them again into a command whose views point into that Step. The factories
 * hand a Sky from the STL to the next M10, so the order in which they are called matters. The
 * expect steps run the world until a match or a deadline, then move a cursor kept in the receiver
 * past the match.
 */
#include "gnss_devices.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "receivers.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace sim::gnss {
namespace {

using scenario::Runner;
using scenario::Step;
using scenario::trim;
using scenario_text::escape;

// The sky of the STL made last, for the M10 made next (the device table
// makes its rows in order, one set at a time).
std::weak_ptr<Sky> skyBeingMade;

// Returns false so that a reader can reject its input in one statement, as in return fail(...).
// The error pointer is written without a check and must not be null.
bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Splits off the first word.
std::string_view word(std::string_view* args) {
  *args = trim(*args);
  // Trimming here and again on the remainder lets several spaces separate two words. Empty input
  // gives an empty word and leaves the arguments empty.
  const std::size_t sp = args->find(' ');
  // With no space left, sp is npos and substr takes the whole text, so the last word needs no
  // special case.
  const std::string_view w = args->substr(0, sp);
  *args = sp == std::string_view::npos ? std::string_view{} : trim(args->substr(sp + 1));
  return w;
}

// Accepts a finite decimal that fills the whole text. "12.5" passes, while "12.5m" stops before
// the end and fails. On a failure the output may already have been written, so callers must test
// the result first.
bool number(std::string_view text, double* out) {
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // from_chars also reads "inf" and "nan", which would slip past range tests such as fabs(x) > 90
  // in the NaN case.
  return !text.empty() && ec == std::errc{} && p == text.data() + text.size() &&
         std::isfinite(*out);
}

// Like number, but for whole decimal numbers and without the leading plus: "8" passes, while "+8",
// "8.0" and a value too big for long fail.
bool integer(std::string_view text, long* out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc{} && p == text.data() + text.size();
}

// What a sky action says, checked.
struct SkyCommand {
  // Points into the text given to readSky, so the command must not outlive that text.
  std::string_view what;
  // The meaning depends on the action: latitude, longitude and altitude for at, speed and course
  // for track, radius and speed for circle, and the single whole number in a for fix and sats.
  double a = 0, b = 0, c = 0;
  bool hasAlt = false;
  std::int64_t unixUs = 0;
};

// Splits the arguments into the action and a list of words, then checks count and range per
// action. Both parseSky and runSky call it, so a limit changed here holds for checking and for
// running.
bool readSky(std::string_view args, SkyCommand* cmd, std::string* error) {
  cmd->what = word(&args);
  std::vector<std::string_view> f;
  while (!args.empty()) f.push_back(word(&args));
  // Checks the number of words before any f[i] is read, and puts the expected form in the error
  // text.
  auto arity = [&](std::size_t n, const char* form) {
    return f.size() == n ? true : fail(error, std::string("expected 'sky ") + form + "'");
  };
  if (cmd->what == "at") {
    // Two words or four are allowed. The size test comes before f[2], so a shorter list is never
    // indexed there.
    if (f.size() != 2 && !(f.size() == 4 && f[2] == "alt"))
      return fail(error, "expected 'sky at LAT LON [alt METRES]'");
    if (!number(f[0], &cmd->a) || std::fabs(cmd->a) > 90)
      return fail(error, "bad latitude '" + escape(f[0]) + "' (degrees, -90 to 90)");
    if (!number(f[1], &cmd->b) || std::fabs(cmd->b) > 180)
      return fail(error, "bad longitude '" + escape(f[1]) + "' (degrees, -180 to 180)");
    // Records whether a height was given, because runSky then calls a different overload of at
    // instead of passing 0 metres.
    cmd->hasAlt = f.size() == 4;
    if (cmd->hasAlt && (!number(f[3], &cmd->c) || std::fabs(cmd->c) > 100000))
      return fail(error, "bad altitude '" + escape(f[3]) + "' (metres)");
    return true;
  }
  if (cmd->what == "track" || cmd->what == "circle") {
    const bool track = cmd->what == "track";
    if (!arity(2, track ? "track SPEED COURSE" : "circle RADIUS SPEED")) return false;
    if (track) {
      if (!number(f[0], &cmd->a) || cmd->a < 0 || cmd->a > 2000)
        return fail(error, "bad speed '" + escape(f[0]) + "' (knots, 0 to 2000)");
      // Any finite course passes, so 450 or -90 reaches Sky::track as written.
      if (!number(f[1], &cmd->b)) return fail(error, "bad course '" + escape(f[1]) + "' (degrees)");
      return true;
    }
    // The limit is on the magnitude because the sign carries the turn direction: -500 is a valid
    // left turn, while 0.5 is refused.
    if (!number(f[0], &cmd->a) || std::fabs(cmd->a) < 1 || std::fabs(cmd->a) > 1e6)
      return fail(error,
                  "bad radius '" + escape(f[0]) + "' (metres, at least 1; negative turns left)");
    // Unlike track, which accepts a speed of 0, a circle needs a speed above 0.
    if (!number(f[1], &cmd->b) || cmd->b <= 0 || cmd->b > 2000)
      return fail(error, "bad speed '" + escape(f[1]) + "' (knots, above 0)");
    return true;
  }
  if (cmd->what == "time") {
    if (!arity(1, "time YYYY-MM-DDTHH:MM:SS[.fff]Z")) return false;
    if (!nmea::parseIso8601(f[0], &cmd->unixUs))
      return fail(error, "bad time '" + escape(f[0]) + "' (e.g. 2026-03-01T12:00:00Z, 1980-2179)");
    return true;
  }
  if (cmd->what == "fix" || cmd->what == "sats") {
    const bool fix = cmd->what == "fix";
    if (!arity(1, fix ? "fix QUALITY" : "sats N")) return false;
    long n = 0;
    // The upper limit differs by action: "sats 9" passes and "fix 9" fails.
    if (!integer(f[0], &n) || n < 0 || n > (fix ? 8 : 12))
      return fail(error, std::string("bad ") + (fix ? "quality" : "count") + " '" + escape(f[0]) +
                             (fix ? "' (0 no fix to 8)" : "' (0 to 12)"));
    cmd->a = static_cast<double>(n);
    return true;
  }
  return fail(error, "expected at, track, circle, time, fix or sats");
}

// The skies of the receivers (one, shared, unless rows were made apart).
std::vector<Sky*> skies(Runner& r) {
  std::vector<Sky*> out;
  for (std::string_view name : {"stl", "m10"}) {
    // The cast gives null for a missing device or one that is not a Receiver, and that name is
    // then skipped.
    auto* rx = dynamic_cast<Receiver*>(r.devices().find(name));
    // Comparing with the first entry is enough to drop duplicates, as there are just two names.
    // Without it a shared sky would get each action twice.
    if (rx && (out.empty() || out.front() != &rx->sky())) out.push_back(&rx->sky());
  }
  return out;
}

// ---- receiver ----

struct ReceiverCommand {
  // These views, like rest below, borrow from the text given to readReceiver, which must stay
  // alive while the command is used.
  std::string_view name, verb;
  // Holds what follows the verb, except for firmware, serial and subscription, where readReceiver
  // replaces it with the name of the text to set.
  std::string_view rest;
  Receiver::Mode mode = Receiver::Mode::On;
  // Carries metres and bearing for offset, class and id for the ubx verbs, and a single number in
  // a for fix, spoof and jam.
  double a = 0, b = 0;
  // Carries the signed time offset, or the N of ubx-cut and ubx-length.
  std::int64_t us = 0;
  std::string bytes;
  std::vector<std::uint8_t> payload;
};

// The STL's faults, each `receiver stl FAULT [on|off]`.
constexpr std::string_view kStlFaults[] = {"no-banner", "reply-unterminated", "reply-oversize",
                                           "reply-dollar"};
// runStlVerb pairs these names by index with the identity fields, so both lists must keep the same
// order.
constexpr std::string_view kSubscription[] = {"start", "end", "valid", "status", "features"};

// Ignores spaces, so "00 01" and "0001" give the same two bytes. It appends to the output without
// clearing it, which lets callers gather class and id in one vector, and empty text succeeds with
// nothing added.
bool hexBytes(std::string_view text, std::vector<std::uint8_t>* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, v, 16);
    // The end pointer must cover both digits, otherwise "1G" would be taken as 1.
    if (ec != std::errc{} || p != digits.data() + i + 2) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// Checks the receiver name, then tries the verbs in turn; a verb belonging to the other receiver
// is refused either with its own message or by the general one at the end. Both parseReceiver and
// runReceiver use it, so no state of a device may be touched here.
bool readReceiver(std::string_view args, ReceiverCommand* cmd, std::string* error) {
  cmd->name = word(&args);
  if (cmd->name != "stl" && cmd->name != "m10")
    return fail(error, "expected 'receiver stl|m10 ...'");
  cmd->verb = word(&args);
  // Saved before the branches below take further words off args.
  cmd->rest = args;
  const std::string_view v = cmd->verb;
  static constexpr std::pair<std::string_view, Receiver::Mode> kModes[] = {
      {"on", Receiver::Mode::On},
      {"off", Receiver::Mode::Off},
      {"silent", Receiver::Mode::Silent},
      {"garbage", Receiver::Mode::Garbage}};
  for (const auto& [name, mode] : kModes) {
    if (v != name) continue;
    cmd->mode = mode;
    return args.empty() ? true : fail(error, "'" + std::string(v) + "' takes no arguments");
  }
  if (v == "pfom") {
    if (cmd->name != "stl") return fail(error, "only the STL receiver has a PFOM");
    double n = 0;
    // The value is tested as a number, but the text itself is what gets sent on, so "3" and "3.0"
    // stay different. An exponent such as "3e0" and anything over 8 characters are refused for
    // that reason.
    if (!number(args, &n) || n < 0 || args.size() > 8 || args.find_first_of("eE") != args.npos)
      return fail(error, "expected 'receiver stl pfom N' (a decimal number, e.g. 3 or 3.0)");
    return true;
  }
  if (v == "fix") {
    long q = 0;
    if (args != "sky" && (!integer(args, &q) || q < 0 || q > 8))
      return fail(error, "expected 'receiver NAME fix QUALITY|sky' (0 no fix to 8)");
    // -1 lies outside the valid 0 to 8 and stands for following the sky; runReceiver turns it into
    // an empty optional.
    cmd->a = args == "sky" ? -1 : static_cast<double>(q);
    return true;
  }
  if (cmd->name == "stl") {
    for (std::string_view fault : kStlFaults) {
      if (v != fault) continue;
      // A bare fault name is allowed and means on.
      if (!args.empty() && args != "on" && args != "off")
        return fail(error, "expected 'receiver stl " + std::string(v) + " [on|off]'");
      return true;
    }
    if (v == "firmware" || v == "serial" || v == "subscription") {
      std::string_view which = v;
      if (v == "subscription") {
        which = word(&args);
        if (std::find(std::begin(kSubscription), std::end(kSubscription), which) ==
            std::end(kSubscription))
          return fail(error,
                      "expected 'receiver stl subscription start|end|valid|status|features TEXT'");
      }
      auto t = scenario_text::unescape(args, error);
      if (!t) return false;
      // The test runs on the unescaped text, so a line break written as an escape is caught as
      // well.
      if (t->empty() || t->size() > 200 ||
          std::any_of(t->begin(), t->end(), [](char c) { return c == '\r' || c == '\n'; }))
        return fail(error, "expected 'receiver stl " + std::string(v) +
                               (v == "subscription" ? " " + std::string(which) : "") +
                               " TEXT' (1 to 200 characters, one line)");
      cmd->bytes = *t;
      // Passes the chosen subscription field to runStlVerb, the text itself being in bytes.
      cmd->rest = which;
      return true;
    }
  }
  if (v == "pass-through") {
    if (cmd->name != "stl") return fail(error, "only the STL receiver passes sentences through");
    if (args != "on" && args != "off")
      return fail(error, "expected 'receiver stl pass-through on|off'");
    return true;
  }
  if (v == "offset") {
    // The two words are taken in order, metres first, and anything left in args afterwards is an
    // error.
    const std::string_view m = word(&args), b = word(&args);
    if (!args.empty() || !number(m, &cmd->a) || !number(b, &cmd->b) || std::fabs(cmd->a) > 2e7)
      return fail(error, "expected 'receiver NAME offset METRES BEARING'");
    return true;
  }
  if (v == "time-offset") {
    // The sign is taken off before the duration is parsed and applied to the result: "-2s" is read
    // as 2s and then negated.
    const bool negative = !args.empty() && args.front() == '-';
    const auto d = scenario_text::parseDuration(negative ? args.substr(1) : args);
    if (!d) return fail(error, "expected 'receiver NAME time-offset [-]DURATION' (e.g. -2s)");
    cmd->us = negative ? -static_cast<std::int64_t>(*d) : static_cast<std::int64_t>(*d);
    return true;
  }
  if (v == "line") {
    if (args.empty()) return fail(error, "nothing to send");
    // Raw bytes have no length or line-break limit here, unlike the identity texts above.
    auto t = scenario_text::unescape(args, error);
    if (!t) return false;
    cmd->bytes = *t;
    return true;
  }
  if (v == "spoof" || v == "jam") {
    long n = 0;
    if (cmd->name != "m10") return fail(error, "only the M10 reports spoofing and jamming states");
    if (!integer(args, &n) || n < 0 || n > 3)
      return fail(error, "expected 'receiver m10 " + std::string(v) + " N' (0 to 3)");
    cmd->a = static_cast<double>(n);
    return true;
  }
  if (v == "version") {
    if (cmd->name != "m10") return fail(error, "expected 'receiver stl firmware TEXT'");
    auto t = scenario_text::unescape(args, error);
    if (!t) return false;
    // The version goes into a 30-byte field of the MON-VER answer whose last byte is kept zero,
    // which leaves 29 characters.
    if (t->empty() || t->size() > 29)
      return fail(error, "expected 'receiver m10 version TEXT' (1 to 29 characters)");
    cmd->bytes = *t;
    return true;
  }
  if (v == "ubx" || v == "ubx-cut" || v == "ubx-length" || v == "ubx-badsum") {
    if (cmd->name != "m10") return fail(error, "only the M10 sends UBX frames");
    if (v == "ubx-cut" || v == "ubx-length") {
      long n = 0;
      // 65535 is the largest value the two length bytes of a frame can hold.
      if (!integer(word(&args), &n) || n < 0 || n > 65535)
        return fail(error, "expected 'receiver m10 " + std::string(v) +
                               " N CLASS ID [PAYLOAD]' (N: bytes sent, or length announced)");
      cmd->us = n;
    }
    const std::string_view cls = word(&args), id = word(&args);
    std::vector<std::uint8_t> head;
    // Class and id together must come to exactly two bytes; the payload may be empty.
    if (!hexBytes(cls, &head) || !hexBytes(id, &head) || head.size() != 2 ||
        !hexBytes(args, &cmd->payload) || cmd->payload.size() > 1024)
      return fail(error,
                  "expected 'receiver m10 ubx CLASS ID [PAYLOAD]' in hex (e.g. 0A 38 00 01)");
    cmd->a = head[0];
    cmd->b = head[1];
    return true;
  }
  return fail(error,
              "expected on, off, silent, garbage, pfom, pass-through, offset, time-offset, fix, "
              "line, ubx, ubx-cut, ubx-length, ubx-badsum, spoof, jam, version, firmware, serial, "
              "subscription, no-banner, reply-unterminated, reply-oversize or reply-dollar");
}

// The frame of a `ubx` action, broken as its verb says: cut after N bytes,
// announcing a length of N, or with its checksum spoilt.
std::string brokenUbx(const ReceiverCommand& cmd) {
  // Starts from a correct frame, so the plain ubx verb, which matches none of the tests below,
  // gets it back unchanged.
  std::string f = M10Receiver::ubxFrame(static_cast<std::uint8_t>(cmd.a),
                                        static_cast<std::uint8_t>(cmd.b), cmd.payload);
  const auto n = static_cast<std::size_t>(cmd.us);
  // The minimum stops a large N from padding the frame with zero bytes.
  if (cmd.verb == "ubx-cut") f.resize(std::min(n, f.size()));
  if (cmd.verb == "ubx-length") {
    // The length is stored low byte first, so 300 (0x012C) becomes 2C 01. Payload and checksum
    // stay as they were built for the true length.
    f[4] = static_cast<char>(n & 0xFF);
    f[5] = static_cast<char>(n >> 8);
  }
  // XOR with a value other than zero changes the byte whatever it was, so the checksum cannot come
  // out right by chance.
  if (cmd.verb == "ubx-badsum") f.back() = static_cast<char>(f.back() ^ 0x5A);
  return f;
}

// expect-m10-ubx CLASS ID within DURATION
bool readExpectUbx(std::string_view args, Step* st, std::uint8_t* cls, std::uint8_t* id,
                   std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  std::vector<std::uint8_t> head;
  // Works on a copy of the view, as st->text is needed whole for the report that runExpectUbx
  // prints.
  std::string_view rest = st->text;
  const std::string_view c = word(&rest), i = word(&rest);
  if (!rest.empty() || !hexBytes(c, &head) || !hexBytes(i, &head) || head.size() != 2)
    return fail(error, "expected 'expect-m10-ubx CLASS ID within DURATION' (hex, e.g. 06 8A)");
  *cls = head[0];
  *id = head[1];
  return true;
}

// The STL's own verbs (faults, identity); false for another verb.
bool runStlVerb(StlReceiver& stl, const ReceiverCommand& cmd) {
  StlReceiver::Faults& f = stl.faults;
  // Same order as kStlFaults, since the index found there picks the flag here.
  bool* const faults[] = {&f.noBanner, &f.unterminated, &f.oversize, &f.dollar};
  for (std::size_t i = 0; i < std::size(kStlFaults); ++i) {
    if (cmd.verb != kStlFaults[i]) continue;
    *faults[i] = cmd.rest != "off";
    return true;
  }
  StlReceiver::Identity& id = stl.identity;
  // Same order as kSubscription; a new name must be added at the same place in both.
  std::string* const texts[] = {&id.subStart, &id.subEnd, &id.subValid, &id.subStatus,
                                &id.features};
  if (cmd.verb == "firmware") {
    id.firmware = cmd.bytes;
  } else if (cmd.verb == "serial") {
    id.serial = cmd.bytes;
  } else if (cmd.verb == "subscription") {
    for (std::size_t i = 0; i < std::size(kSubscription); ++i)
      if (cmd.rest == kSubscription[i]) *texts[i] = cmd.bytes;
  } else {
    return false;
  }
  return true;
}

// Looks for the text in the bytes received since the previous match, running the world for at most
// the step's duration. Text that has already arrived counts too. A failure leaves the cursor where
// it was.
bool runExpectOn(Runner& r, const Step& st, std::string_view name) {
  Receiver& rx = r.devices().get<Receiver>(name);
  // A reference, not a copy, so that the search below sees bytes that arrive while the world runs.
  const std::string& got = rx.received();
  std::size_t found = std::string::npos;
  const world::Watch watch = rx.watchFor(st.text, rx.expectCursor);
  r.world().runUntil(
      r.world().now() + st.duration,
      [&] {
        found = got.find(st.text, rx.expectCursor);
        return found != std::string::npos;
      },
      &watch);
  // One more search after the run covers bytes that came in after the condition was last tested.
  if (found == std::string::npos) found = got.find(st.text, rx.expectCursor);
  const std::string what = "expect-" + std::string(name) + " \"" + escape(st.text) + "\"";
  if (found == std::string::npos) {
    r.print(what + ": FAILED (not sent within " + scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  // Moves past the end of the match, so the same bytes cannot satisfy a second expect, and earlier
  // unmatched bytes are skipped with them.
  rx.expectCursor = found + st.text.size();
  r.print(what + ": ok");
  return true;
}

}  // namespace

std::unique_ptr<world::UartDevice> makeStl() {
  // The receiver owns the sky; the file keeps a weak pointer, which does not keep the sky alive
  // once its owners are gone.
  auto sky = std::make_shared<Sky>();
  skyBeingMade = sky;
  return std::make_unique<StlReceiver>(std::move(sky));
}

// Takes the waiting sky and clears the pointer, so a second M10 made without a new STL gets a sky
// of its own. The same happens if the STL is already gone, because lock then gives null.
std::unique_ptr<world::UartDevice> makeM10() {
  std::shared_ptr<Sky> sky = skyBeingMade.lock();
  skyBeingMade.reset();
  if (!sky) sky = std::make_shared<Sky>();
  return std::make_unique<M10Receiver>(std::move(sky));
}

// Reads the command just to report errors while the scenario is loaded; the result is dropped and
// the text kept for runSky.
bool parseSky(std::string_view args, Step* st, std::string* error) {
  SkyCommand cmd;
  if (!readSky(args, &cmd, error)) return false;
  st->args = std::string(trim(args));
  return true;
}

bool runSky(Runner& r, const Step& st) {
  SkyCommand cmd;
  std::string error;
  // cmd.what points into st.args, which outlives this call.
  if (!readSky(st.args, &cmd, &error)) return false;
  world::World& w = r.world();
  w.action("sky " + st.args);
  // Applies the action to each distinct sky, so receivers made apart still see the same movement.
  for (Sky* sky : skies(r)) {
    if (cmd.what == "at") {
      if (cmd.hasAlt) {
        sky->at(w.now(), cmd.a, cmd.b, cmd.c);
      } else {
        sky->at(w.now(), cmd.a, cmd.b);
      }
    } else if (cmd.what == "track") {
      sky->track(w.now(), cmd.a, cmd.b);
    } else if (cmd.what == "circle") {
      sky->circle(w.now(), cmd.a, cmd.b);
    } else if (cmd.what == "time") {
      sky->setTime(w.now(), cmd.unixUs);
    } else if (cmd.what == "fix") {
      sky->quality = static_cast<int>(cmd.a);
    } else {
      sky->satellites = static_cast<int>(cmd.a);
    }
  }
  return true;
}

bool parseReceiver(std::string_view args, Step* st, std::string* error) {
  ReceiverCommand cmd;
  if (!readReceiver(args, &cmd, error)) return false;
  st->args = std::string(trim(args));
  return true;
}

// Dispatches on the verb. The STL faults and identity texts are handled inside the condition that
// calls runStlVerb, so that branch has an empty body on purpose, and its false result lets the
// shared verbs below have their turn.
bool runReceiver(Runner& r, const Step& st) {
  ReceiverCommand cmd;
  std::string error;
  if (!readReceiver(st.args, &cmd, &error)) return false;
  world::World& w = r.world();
  w.action("receiver " + st.args);
  Receiver& rx = r.devices().get<Receiver>(cmd.name);
  if (cmd.verb == "pfom") {
    r.devices().get<StlReceiver>("stl").setPfom(std::string(cmd.rest));
  } else if (cmd.verb == "pass-through") {
    r.devices().get<StlReceiver>("stl").setPassThrough(cmd.rest == "on");
  } else if (cmd.verb == "fix") {
    rx.setFix(cmd.a < 0 ? std::nullopt : std::optional<int>(static_cast<int>(cmd.a)));
  } else if (cmd.name == "stl" && runStlVerb(r.devices().get<StlReceiver>("stl"), cmd)) {
  } else if (cmd.verb == "offset") {
    rx.setOffset(cmd.a, cmd.b);
  } else if (cmd.verb == "time-offset") {
    rx.setTimeOffset(cmd.us);
  } else if (cmd.verb == "spoof") {
    r.devices().get<M10Receiver>("m10").setSpoof(static_cast<int>(cmd.a));
  } else if (cmd.verb == "jam") {
    r.devices().get<M10Receiver>("m10").setJam(static_cast<int>(cmd.a));
  } else if (cmd.verb == "version") {
    r.devices().get<M10Receiver>("m10").setVersion(cmd.bytes);
  } else if (cmd.verb == "line") {
    // A receiver that is not running refuses the bytes; this is noted in the log and the step
    // still succeeds.
    if (!rx.sendRaw(w, cmd.bytes)) w.deviceNote(rx.name() + ": not running, nothing sent");
  } else if (cmd.verb.starts_with("ubx")) {
    if (!rx.sendRaw(w, brokenUbx(cmd))) w.deviceNote(rx.name() + ": not running, nothing sent");
  } else {
    // Just the four mode verbs get this far, because readReceiver has rejected unknown ones and
    // the rest are handled above.
    rx.setMode(w, cmd.mode);
  }
  return true;
}

bool parseExpectReceiver(std::string_view args, Step* st, std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  // An empty text would be found at once at any position, so the step would pass without the board
  // sending anything.
  if (st->text.empty()) return fail(error, "nothing to expect");
  return true;
}

bool runExpectStl(Runner& r, const Step& st) {
  return runExpectOn(r, st, "stl");
}

bool runExpectM10(Runner& r, const Step& st) {
  return runExpectOn(r, st, "m10");
}

}  // namespace sim::gnss

namespace sim::gnss {

bool parseExpectUbx(std::string_view args, Step* st, std::string* error) {
  std::uint8_t cls = 0, id = 0;
  if (!readExpectUbx(args, st, &cls, &id, error)) return false;
  // Packs both bytes into the step's number, class on top: 06 8A becomes 0x068A. runExpectUbx
  // takes them apart again.
  st->number = cls << 8 | id;
  return true;
}

// A frame of that class and id with a good checksum reached the M10 since
// the previous match.
bool runExpectUbx(Runner& r, const Step& st) {
  const auto cls = static_cast<std::uint8_t>(st.number >> 8);
  const auto id = static_cast<std::uint8_t>(st.number & 0xFF);
  auto& m10 = r.devices().get<M10Receiver>("m10");
  // Returns the index after the match, which leaves 0 free to mean nothing found and is also the
  // next cursor value.
  auto found = [&] {
    const auto& in = m10.ubxReceived();
    for (std::size_t i = m10.ubxExpectCursor; i < in.size(); ++i)
      if (in[i].checksumOk && in[i].cls == cls && in[i].id == id) return i + 1;
    return std::size_t{0};
  };
  std::size_t at = 0;
  r.world().runUntil(r.world().now() + st.duration, [&] { return (at = found()) != 0; });
  // Searched again so that a frame recorded after the last test of the condition is still counted.
  at = found();
  const std::string what = "expect-m10-ubx " + st.text;
  if (at == 0) {
    r.print(what + ": FAILED (not sent within " + scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  // Frames before the match are passed over as well, so a later step cannot find them.
  m10.ubxExpectCursor = at;
  r.print(what + ": ok");
  return true;
}

}  // namespace sim::gnss
