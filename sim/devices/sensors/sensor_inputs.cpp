/*
 * Turns io and sensor command lines into Command values and keeps the lasting ones in a text file
 * made of the same commands. parseCommand() checks a line and fills a Command, and Inputs::apply()
 * folds that into the state. text() writes the state out as command lines, and parseText() replays
 * them through the same parser, so the two must stay in step. A change is made by loading,
 * applying and then saving, because saveInputs() replaces the whole file.
 */
#include "sensor_inputs.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "hal_sim.h"

namespace sim::sensors {
namespace {

bool fail(std::string* error, std::string why) {
  *error = std::move(why);
  return false;
}

// The words are views into the caller's text, which must outlive them. A carriage return counts as
// a blank, so lines ended by CR LF split the same way.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    const std::size_t e = s.find_first_of(" \t\r");
    out.push_back(s.substr(0, e));
    s = e == std::string_view::npos ? std::string_view{} : s.substr(e);
  }
  return out;
}

// A finite number within [lo, hi].
bool number(std::string_view w, double lo, double hi, double* out) {
  double v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The parse must reach the word's end, so "12V" is refused. from_chars also reads "inf" and
  // "nan"; the finite check is needed because a NaN would pass both range comparisons.
  if (ec != std::errc{} || p != w.data() + w.size() || !std::isfinite(v) || v < lo || v > hi)
    return false;
  *out = v;
  return true;
}

// Parsing as unsigned refuses a minus sign, and a value too large for the type is an error instead
// of wrapping. *out is untouched on failure.
bool count(std::string_view w, unsigned lo, unsigned hi, unsigned* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc{} || p != w.data() + w.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string range(double lo, double hi) {
  char buf[64];
  // %g keeps 0.001 and 1000 plain but would show 10000000 as 1e+07, so the pulse limit is printed
  // through std::to_string instead.
  std::snprintf(buf, sizeof buf, "%g to %g", lo, hi);
  return buf;
}

// Limits: what the inputs and registers can show (a little beyond full
// scale, which reads as full scale).
constexpr double kMaxVolts = 30, kMaxMa = 25, kMaxRate = 1000, kMaxPulses = 10000000;
constexpr double kTempLo = -128, kTempHi = 127, kMcuLo = -60, kMcuHi = 150;
constexpr double kMaxSupplyMv = 40960, kMaxSupplyMa = 1700;

bool parseIo(const std::vector<std::string_view>& w, Command* c, std::string* error) {
  unsigned ch = 0;
  if (w.size() < 3 || !count(w[1], 1, kChannels, &ch))
    return fail(error,
                "expected 'io CH level VOLTS', 'io CH current MA' or "
                "'io CH pulse COUNT RATE [VOLTS]' with CH 1-4");
  // Channels are 1 to 4 in text and 0 to 3 in the command; text() adds the 1 back.
  c->channel = static_cast<int>(ch) - 1;
  const std::string_view what = w[2];
  if (what == "level" || what == "current") {
    const bool current = what == "current";
    const double hi = current ? kMaxMa : kMaxVolts;
    if (w.size() != 4 || !number(w[3], 0, hi, &c->a))
      return fail(error,
                  std::string(current ? "current in mA, " : "level in volts, ") + range(0, hi));
    c->kind = current ? Command::Kind::IoCurrent : Command::Kind::IoLevel;
    return true;
  }
  if (what == "pulse") {
    c->kind = Command::Kind::IoPulse;
    // Set before parsing, so it stands when the optional sixth word is absent. The size test comes
    // first in the condition below because it guards the indexing.
    c->b = 12.0;
    if (w.size() < 5 || w.size() > 6 || !count(w[3], 1, kMaxPulses, &c->count) ||
        !number(w[4], 0.001, kMaxRate, &c->a) ||
        (w.size() == 6 && !number(w[5], 0, kMaxVolts, &c->b)))
      return fail(error, "expected 'pulse COUNT RATE [VOLTS]': COUNT 1 to " +
                             std::to_string(static_cast<unsigned>(kMaxPulses)) + ", RATE in Hz " +
                             range(0.001, kMaxRate) + ", VOLTS " + range(0, kMaxVolts) +
                             " (12 when not given)");
    return true;
  }
  return fail(error, "expected level, current or pulse after the channel");
}

bool parseFaultName(const std::vector<std::string_view>& w, Command* c, std::string* error) {
  const std::string kNames =
      "temp-nack, power-nack, accel-nack [COUNT], temp-missing, power-missing, "
      "accel-missing, bus2-stuck, bus3-stuck, adc-stall, none";
  if (w.size() < 3) return fail(error, "expected 'sensor fault NAME' (" + kNames + ")");
  const std::string_view name = w[2];
  // Ends the faults that are a bare name: sets the kind, then refuses any further word.
  auto only = [&](Command::Kind k) {
    c->kind = k;
    return w.size() == 3 ? true : fail(error, std::string(name) + " takes no count");
  };
  for (std::size_t d = 0; d < kDeviceNames.size(); ++d) {
    const std::string dev(kDeviceNames[d]);
    c->device = static_cast<Device>(d);
    if (name == dev + "-nack") {
      c->kind = Command::Kind::Nack;
      // Without a COUNT the count stays as parseCommand() reset it. lasting() and apply() treat 0
      // as a nack that stays, which is why an explicit COUNT starts at 1.
      if (w.size() == 3) return true;
      if (w.size() == 4 && count(w[3], 1, 1000000, &c->count)) return true;
      return fail(error, "expected '" + dev + "-nack [COUNT]' with COUNT 1 to 1000000");
    }
    if (name == dev + "-missing") return only(Command::Kind::Missing);
  }
  if (name == "bus2-stuck" || name == "bus3-stuck") {
    // The digit in the name is the bus number: "bus3-stuck" gives '3' - '0' = 3.
    c->bus = name[3] - '0';
    return only(Command::Kind::BusStuck);
  }
  if (name == "adc-stall") return only(Command::Kind::AdcStall);
  if (name == "none") return only(Command::Kind::ClearFaults);
  return fail(error, "unknown sensor fault '" + std::string(name) + "' (" + kNames + ")");
}

bool parseSensor(const std::vector<std::string_view>& w, Command* c, std::string* error) {
  // A bare "sensor" has no second word; the empty view matches no case and ends in the usage
  // error.
  const std::string_view what = w.size() > 1 ? w[1] : std::string_view{};
  if (what == "temp" || what == "mcu") {
    const bool mcu = what == "mcu";
    const double lo = mcu ? kMcuLo : kTempLo, hi = mcu ? kMcuHi : kTempHi;
    if (w.size() != 3 || !number(w[2], lo, hi, &c->a))
      return fail(error, std::string(what) + ": a temperature in C, " + range(lo, hi));
    c->kind = mcu ? Command::Kind::McuTemp : Command::Kind::Temp;
    return true;
  }
  if (what == "supply") {
    if (w.size() != 4 || !number(w[2], 0, kMaxSupplyMv, &c->a) ||
        !number(w[3], -kMaxSupplyMa, kMaxSupplyMa, &c->b))
      return fail(error, "expected 'supply MV MA': MV " + range(0, kMaxSupplyMv) + ", MA " +
                             range(-kMaxSupplyMa, kMaxSupplyMa));
    c->kind = Command::Kind::Supply;
    return true;
  }
  if (what == "fault") return parseFaultName(w, c, error);
  return fail(error,
              "expected 'sensor temp C', 'sensor mcu C', 'sensor supply MV MA' or "
              "'sensor fault NAME'");
}

// Ten significant digits give back what was typed: 3.3 is written as "3.3", where 17 digits would
// give 3.2999999999999998. Longer values are rounded when saved. The exponent form %g may choose
// is still read by number().
std::string num(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

// The command is reset first, so nothing from an earlier parse remains. After a failure it may be
// partly filled and must not be used; error must point to a string, since fail() writes to it.
bool parseCommand(std::string_view line, Command* out, std::string* error) {
  *out = Command{};
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) return fail(error, "empty command");
  if (w[0] == "io") return parseIo(w, out, error);
  if (w[0] == "sensor") return parseSensor(w, out, error);
  return fail(error, "not an io or sensor command");
}

// Pulses and counted nacks happen once and must not return at a later boot: "accel-nack 3" is not
// lasting, "accel-nack" is.
bool lasting(const Command& c) {
  return c.kind != Command::Kind::IoPulse && !(c.kind == Command::Kind::Nack && c.count != 0);
}

void Inputs::apply(const Command& c) {
  using K = Command::Kind;
  const auto d = static_cast<std::size_t>(c.device);
  switch (c.kind) {
    case K::IoLevel:
    case K::IoCurrent:
      io[static_cast<std::size_t>(c.channel)] = {.current = c.kind == K::IoCurrent, .value = c.a};
      break;
    case K::IoPulse:
      // The pulse itself is not stored, but it puts the channel back to its default, so an earlier
      // level or current is lost from the state.
      io[static_cast<std::size_t>(c.channel)] = {};
      break;
    case K::Temp:
      tempC = c.a;
      break;
    case K::McuTemp:
      mcuC = c.a;
      break;
    case K::Supply:
      supplyMv = c.a;
      supplyMa = c.b;
      break;
    case K::Nack:
      // A counted nack changes nothing here; a lasting one set earlier for the same device stays.
      if (c.count == 0) nack[d] = true;
      break;
    case K::Missing:
      missing[d] = true;
      break;
    case K::BusStuck:
      (c.bus == 2 ? bus2Stuck : bus3Stuck) = true;
      break;
    case K::AdcStall:
      adcStall = true;
      break;
    case K::ClearFaults:
      nack = {};
      missing = {};
      bus2Stuck = bus3Stuck = adcStall = false;
      break;
  }
}

// Each line written has to be one that parseCommand() accepts and lasting() allows, or the next
// load fails. Faults are written only when set, because loading starts from the defaults.
std::string Inputs::text() const {
  std::string out;
  for (int ch = 0; ch < kChannels; ++ch) {
    const Channel& c = io[static_cast<std::size_t>(ch)];
    out += "io " + std::to_string(ch + 1) + (c.current ? " current " : " level ") + num(c.value) +
           "\n";
  }
  out += "sensor temp " + num(tempC) + "\n";
  out += "sensor mcu " + num(mcuC) + "\n";
  out += "sensor supply " + num(supplyMv) + " " + num(supplyMa) + "\n";
  for (std::size_t d = 0; d < kDeviceNames.size(); ++d) {
    if (nack[d]) out += "sensor fault " + std::string(kDeviceNames[d]) + "-nack\n";
    if (missing[d]) out += "sensor fault " + std::string(kDeviceNames[d]) + "-missing\n";
  }
  if (bus2Stuck) out += "sensor fault bus2-stuck\n";
  if (bus3Stuck) out += "sensor fault bus3-stuck\n";
  if (adcStall) out += "sensor fault adc-stall\n";
  return out;
}

// Applies the lines on top of the present state and stops at the first bad one, with those before
// it already applied. Blank lines are skipped but counted, so the reported number matches the
// file.
bool Inputs::parseText(std::string_view text, std::string* error) {
  int lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    if (words(line).empty()) continue;
    Command c;
    std::string why;
    if (!parseCommand(line, &c, &why) || !lasting(c))
      return fail(error, "line " + std::to_string(lineNo) + ": " +
                             (why.empty() ? "not a lasting setting" : why));
    apply(c);
  }
  return true;
}

// For example, a level of 10 V gives 0.99 V at the pin, and a current of 20 mA gives 2 V.
std::uint16_t channelCounts(const Inputs::Channel& ch) {
  // 1 V at the input is 0.099 V at the ADC pin; 1 mA through the 100 ohm
  // sense resistor is 0.1 V.
  const double pinVolts = ch.current ? ch.value * 0.1 : ch.value * 0.099;
  return hal_sim::adcCountsOf(pinVolts);
}

std::string inputsPath(const std::string& stateDir) {
  return stateDir + "/board-inputs.txt";
}

// An empty directory name or a file that cannot be opened yields the defaults and counts as
// success; only a line that does not parse or is not lasting fails.
bool loadInputs(const std::string& stateDir, Inputs* out, std::string* error) {
  *out = Inputs{};
  if (stateDir.empty()) return true;
  std::ifstream f(inputsPath(stateDir));
  if (!f) return true;  // a new board
  std::stringstream ss;
  ss << f.rdbuf();
  return out->parseText(ss.str(), error);
}

// Writes a side file and renames it over the old one, so a write that fails half way leaves the
// previous settings whole. The inner block closes the stream before the rename.
bool saveInputs(const std::string& stateDir, const Inputs& in, std::string* error) {
  const std::string path = inputsPath(stateDir), tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << in.text();
    if (!f.flush()) return fail(error, "cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(error, "cannot rename " + tmp);
  return true;
}

}  // namespace sim::sensors
