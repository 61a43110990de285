/*
 * Turns the lines of a scenario into actions on the simulated BLE module and phone, and checks
 * what the two of them log. Each parse function validates its text once and stores the subcommand,
 * the raw arguments and a decoded number or level in a Step. The matching run function splits
 * those arguments again and relies on the earlier checks, so the two have to change together.
 * Action steps call the phone or set fault switches, and expectation steps let the world run until
 * text turns up in a log. Positions in these logs are kept by the runner between steps, so
 * successive expectations move forward.
 */
#include "ble_actions.h"

#include <charconv>
#include <cstdio>

#include "ble_module.h"
#include "ble_phone.h"
#include "mgmt_codec.h"
#include "scenario_text.h"
#include "world_devices.h"

namespace sim::ble {
namespace {

using scenario::Runner;
using scenario::Step;

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Both views point into the caller's string, which has to outlive them. Only a space separates
// words: "mtu 185" gives "mtu" and "185", and a lone word gives an empty rest.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  s = scenario::trim(s);
  const auto blank = s.find(' ');
  if (blank == std::string_view::npos) return {s, {}};
  return {s.substr(0, blank), scenario::trim(s.substr(blank + 1))};
}

// The whole text has to be digits, so "12x", "-1", an empty string and an overflowing number all
// give nullopt. "0x1F" gives 31, while a bare "0x" stays in base 10, stops at the x and is
// refused.
std::optional<unsigned long> number(std::string_view s) {
  unsigned long v = 0;
  const int base = s.size() > 2 && s.substr(0, 2) == "0x" ? 16 : 10;
  if (base == 16) s.remove_prefix(2);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// hex:0A1B... or escaped text.
std::optional<Bytes> valueOf(std::string_view text, std::string* error) {
  if (text.substr(0, 4) == "hex:") {
    text.remove_prefix(4);
    // Digits are taken in pairs, so "hex:0A1B" becomes 0x0A, 0x1B, and "hex:" with nothing after
    // it is a valid empty value.
    if (text.size() % 2 != 0)
      return fail(error, "bad hex value (pairs of hex digits)"), std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      unsigned v = 0;
      const auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
      // from_chars stops quietly at the first bad digit, so the end pointer is needed to refuse a
      // pair such as "0G".
      if (ec != std::errc{} || p != text.data() + i + 2)
        return fail(error, "bad hex value (pairs of hex digits)"), std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  }
  const auto s = scenario_text::unescape(text, error);
  if (!s) return std::nullopt;
  return Bytes(s->begin(), s->end());
}

// A hex name that does not parse falls back to 0x10000, which fails the 16-bit limit, so one
// comparison refuses both malformed and oversized handles.
bool knownChar(std::string_view name) {
  if (name.size() > 2 && name.substr(0, 2) == "0x") return number(name).value_or(0x10000) <= 0xFFFF;
  return characteristicUuid(name).has_value();
}

Module& moduleOf(Runner& r) {
  return r.devices().get<Module>("ble");
}

// Searches from the cursor, so text logged since the last match counts even if it came before this
// step. A match moves the cursor past itself: in "a\nb\n", finding "b" at 2 leaves it at 3, and a
// later search for "a" needs new output. A failure leaves the cursor alone.
bool expectIn(Runner& r, const Step& st, const char* what, const std::string& log,
              std::size_t& cursor) {
  // The log is held by reference and grows while the world runs, so each call of this test sees
  // the new text.
  auto look = [&] { return log.find(st.text, cursor) != std::string::npos; };
  r.world().runUntil(r.world().now() + st.duration, look);
  const std::size_t found = log.find(st.text, cursor);
  if (found == std::string::npos) {
    r.print(std::string(what) + " \"" + scenario_text::escape(st.text) +
            "\": FAILED (not seen within " + scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  cursor = found + st.text.size();
  r.print(std::string(what) + " \"" + scenario_text::escape(st.text) + "\": ok");
  return true;
}

// What the phone's management client makes of a whole message: the
// envelope behind its CRC trailer, in one-line text format.
std::string describeStored(const Bytes& stored) {
  // Fewer than two bytes cannot hold the trailer, and the subtraction below would wrap around.
  if (stored.size() < 2) return "undecodable (" + std::to_string(stored.size()) + " bytes)";
  const std::size_t n = stored.size() - 2;
  const std::uint16_t crc = crc16({stored.data(), n});
  // The trailer carries the high byte first, the same order in which withTrailer appends it.
  if (stored[n] != static_cast<std::uint8_t>(crc >> 8) ||
      stored[n + 1] != static_cast<std::uint8_t>(crc))
    return "undecodable (CRC mismatch)";
  std::string error;
  const auto text = mgmt::decodeToText({reinterpret_cast<const char*>(stored.data()), n}, &error);
  return text ? *text : "undecodable (" + error + ")";
}

// An envelope's bytes as the phone sends them, its CRC trailer appended.
Bytes withTrailer(const std::string& envelope) {
  // The CRC is taken before the trailer is added, so it covers the envelope alone. A CRC of 0x1234
  // appends 0x12, then 0x34.
  Bytes stored(envelope.begin(), envelope.end());
  const std::uint16_t crc = crc16(stored);
  stored.push_back(static_cast<std::uint8_t>(crc >> 8));
  stored.push_back(static_cast<std::uint8_t>(crc));
  return stored;
}

}  // namespace

std::unique_ptr<world::UartDevice> makeModule() {
  return std::make_unique<Module>();
}

// Everything that can be refused is refused here, because runPhone dereferences decoded values
// without testing them again.
bool parsePhone(std::string_view args, Step* st, std::string* error) {
  const auto [sub, rest] = firstWord(args);
  st->text = std::string(sub);
  st->args = std::string(rest);
  if (sub == "connect") {
    if (rest.empty()) return true;
    const auto [word, n] = firstWord(rest);
    const auto mtu = number(n);
    // Trailing words are caught too: "mtu 185 x" leaves "185 x" as the number, which does not
    // parse.
    if (word != "mtu" || !mtu || *mtu < 23 || *mtu > 517)
      return fail(error, "expected phone connect [mtu N] (23 to 517)");
    st->number = static_cast<std::int64_t>(*mtu);
    return true;
  }
  if (sub == "disconnect" || sub == "stop-reading" || sub == "resume-reading") {
    if (!rest.empty()) return fail(error, "phone " + std::string(sub) + " takes no arguments");
    return true;
  }
  if (sub == "subscribe") {
    if (!knownChar(rest)) return fail(error, "unknown characteristic '" + std::string(rest) + "'");
    return true;
  }
  if (sub == "read") {
    const auto [name, how] = firstWord(rest);
    if (!knownChar(name)) return fail(error, "unknown characteristic '" + std::string(name) + "'");
    // One field encodes three kinds of read for runPhone: -1 is a plain read, -2 a read by type,
    // and zero or more a read at that offset. Offset 0 is therefore not the same as no offset.
    st->number = -1;
    if (how.empty()) return true;
    if (how == "by-type") {
      st->number = -2;
      return true;
    }
    const auto [word, n] = firstWord(how);
    const auto offset = number(n);
    if (word != "offset" || !offset || *offset > 0xFFFF)
      return fail(error, "expected phone read CHAR [by-type|offset N]");
    st->number = static_cast<std::int64_t>(*offset);
    return true;
  }
  if (sub == "write") {
    const auto [name, value] = firstWord(rest);
    if (!knownChar(name)) return fail(error, "unknown characteristic '" + std::string(name) + "'");
    if (value.empty()) return fail(error, "expected phone write CHAR VALUE");
    // Decoded for its verdict alone. The bytes are dropped, and runPhone decodes the same text
    // again.
    return valueOf(value, error).has_value();
  }
  if (sub == "message") {
    if (rest.empty()) return fail(error, "expected phone message PAYLOAD");
    return valueOf(rest, error).has_value();
  }
  if (sub == "mgmt") {
    std::string why;
    // A trial encoding brings a bad envelope to light while the scenario is read, with the codec's
    // reason added to the message.
    if (rest.empty() || !mgmt::encodeText(rest, &why))
      return fail(error, "expected phone mgmt TEXT (a management envelope in text format): " + why);
    return true;
  }
  return fail(error,
              "expected phone connect|disconnect|read|write|subscribe|message|mgmt|stop-reading|"
              "resume-reading");
}

bool runPhone(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  Phone& p = m.phone();
  world::World& w = r.world();
  w.action("phone " + st.text + (st.args.empty() ? "" : " " + st.args));
  std::string ignored;
  if (st.text == "connect") {
    p.connect(w, static_cast<std::uint16_t>(st.number));
  } else if (st.text == "disconnect") {
    p.disconnect(w);
  } else if (st.text == "stop-reading" || st.text == "resume-reading") {
    p.setReading(st.text == "resume-reading");
  } else if (st.text == "mgmt") {
    std::string why;
    const auto envelope = mgmt::encodeText(st.args, &why);
    if (!envelope) return false;  // refused when the scenario was read
    // The two expect steps that depend on decoded messages install the same function, so it does
    // not matter which step comes first.
    p.describe = describeStored;
    p.sendMessage(w, withTrailer(*envelope));
  } else if (st.text == "message") {
    // parsePhone has already decoded this text, so the optional holds a value.
    const Bytes payload = *valueOf(st.args, &ignored);
    p.sendMessage(w, withTrailer(std::string(payload.begin(), payload.end())));
  } else {
    const auto [name, value] = firstWord(st.args);
    const auto h = p.handleOf(name);
    // A characteristic the phone has no handle for is reported but does not fail the step. A later
    // expectation has to notice the missing traffic.
    if (!h) {
      r.print("phone " + st.text + ": '" + std::string(name) + "' not discovered");
      return true;
    }
    if (st.text == "read") {
      // The opcode follows from the marker set in parsePhone: 0x08 for by-type, 0x0C for a read
      // with an offset. A plain read leaves it to the phone's default.
      if (st.number == -2)
        p.read(w, *h, std::string(name), 0x08);
      else if (st.number >= 0)
        p.read(w, *h, std::string(name), 0x0C, static_cast<std::uint16_t>(st.number));
      else
        p.read(w, *h, std::string(name));
    }
    if (st.text == "subscribe") p.subscribe(w, *h, std::string(name));
    if (st.text == "write") p.write(w, *h, *valueOf(value, &ignored), std::string(name));
  }
  return true;
}

bool parseBle(std::string_view args, Step* st, std::string* error) {
  const auto [sub, rest] = firstWord(args);
  st->text = std::string(sub);
  st->args = std::string(rest);
  if (sub == "silent" || sub == "cts-held") {
    if (rest != "on" && rest != "off") return fail(error, "expected ble " + st->text + " on|off");
    st->level = rest == "on";
    return true;
  }
  if (sub == "garbage" || sub == "truncated") {
    // Without a count, garbage means 16 bytes and truncated means one packet. An explicit count
    // has to lie between 1 and 4096.
    const auto n =
        rest.empty() ? std::optional<unsigned long>(sub == "garbage" ? 16 : 1) : number(rest);
    if (!n || *n == 0 || *n > 4096) return fail(error, "expected ble " + st->text + " [N]");
    st->number = static_cast<std::int64_t>(*n);
    return true;
  }
  if (sub == "unknown-event") {
    if (!rest.empty()) return fail(error, "ble unknown-event takes no arguments");
    return true;
  }
  if (sub == "command-error" || sub == "drop-response") {
    const auto [name, code] = firstWord(rest);
    if (name != "any" && !commandByName(name))
      return fail(error, "unknown command '" + std::string(name) + "'");
    // Default result for command-error. It is stored for drop-response as well, where runBle does
    // not read it.
    st->number = 0x0002;
    if (sub == "command-error" && !code.empty()) {
      const auto n = number(code);
      // Zero is refused because a result of 0 means success.
      if (!n || *n == 0 || *n > 0xFFFF) return fail(error, "expected a result code 1 to 0xffff");
      st->number = static_cast<std::int64_t>(*n);
    } else if (!code.empty()) {
      return fail(error, "expected ble drop-response NAME|any");
    }
    return true;
  }
  return fail(error,
              "expected ble silent|garbage|truncated|unknown-event|command-error|drop-response|"
              "cts-held");
}

bool runBle(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  world::World& w = r.world();
  w.action("ble " + st.text + (st.args.empty() ? "" : " " + st.args));
  if (st.text == "silent") {
    m.faults.silent = st.level;
  } else if (st.text == "cts-held") {
    m.faults.ctsHeld = st.level;
  } else if (st.text == "garbage") {
    // A fixed noise pattern, so that a replay sends the same bytes.
    Bytes noise;
    // The xorshift state has to start at a non-zero value, since zero would shift to zero for
    // ever. Each round contributes its low byte.
    std::uint32_t x = 0x2545F491u;
    for (std::int64_t i = 0; i < st.number; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      noise.push_back(static_cast<std::uint8_t>(x));
    }
    m.sendRaw(w, noise);
  } else if (st.text == "truncated") {
    // Counts add up: "truncated 2" followed by "truncated 1" before any packet is sent cuts three
    // packets.
    m.faults.truncateNext += static_cast<unsigned>(st.number);
  } else if (st.text == "unknown-event") {
    m.sendUnknownEvent(w);
  } else {
    const auto [name, code] = firstWord(st.args);
    // Key 0 stands for any command. Module::take looks for the command's own id first and then for
    // 0.
    const std::uint32_t id = name == "any" ? 0 : *commandByName(name);
    if (st.text == "command-error")
      m.faults.errorNext[id] = static_cast<std::uint16_t>(st.number);
    else
      ++m.faults.dropNext[id];
  }
  return true;
}

bool parseExpect(std::string_view args, Step* st, std::string* error) {
  if (!scenario::parseWithin(args, &st->text, &st->duration, error)) return false;
  // An empty text would be found at once wherever the search began, so such an expectation could
  // not fail.
  if (st->text.empty()) return fail(error, "nothing to expect");
  return true;
}

bool runExpectPhone(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  // This cursor is separate from the "phone-mgmt" one although both search the same log, so a
  // match by one step does not hide that text from the other.
  return expectIn(r, st, "expect-phone", m.phone().log(), r.deviceCursor["phone"]);
}

bool runExpectPhoneNone(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  m.phone().describe = describeStored;
  const std::string& log = m.phone().log();
  // The search begins at the log's present end, so earlier output is ignored. The cursors of the
  // other expectations are neither used nor moved.
  const std::size_t from = log.size();
  r.world().runUntil(r.world().now() + st.duration,
                     [&] { return log.find(st.text, from) != std::string::npos; });
  // The run may have ended because the text appeared or because time was up, so the log is
  // searched once more to tell which.
  if (log.find(st.text, from) != std::string::npos) {
    r.print("expect-phone-none \"" + scenario_text::escape(st.text) + "\": FAILED (seen)");
    return false;
  }
  r.print("expect-phone-none \"" + scenario_text::escape(st.text) + "\": ok");
  return true;
}

bool runExpectPhoneMgmt(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  m.phone().describe = describeStored;
  return expectIn(r, st, "expect-phone-mgmt", m.phone().log(), r.deviceCursor["phone-mgmt"]);
}

bool runExpectBle(Runner& r, const Step& st) {
  Module& m = moduleOf(r);
  return expectIn(r, st, "expect-ble", m.log(), r.deviceCursor["ble"]);
}

}  // namespace sim::ble
