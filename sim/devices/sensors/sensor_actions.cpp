#include "sensor_actions.h"

#include <cstdlib>
#include <vector>

#include "scenario_text.h"
#include "sensor_inputs.h"

namespace sim::sensors {
namespace {

bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

bool parseInput(std::string_view keyword, std::string_view args, scenario::Step* st,
                std::string* error) {
  const std::string line = std::string(keyword) + " " + std::string(scenario::trim(args));
  Command c;
  if (!parseCommand(line, &c, error)) return false;
  st->text = std::string(keyword);
  st->args = std::string(scenario::trim(args));
  return true;
}

// A phase of a blink may be this far off its period (the LED task's own
// work between its waits).
constexpr world::Time kBlinkTolerance = 2 * world::kMs;

std::string ms(world::Time t) {
  return scenario_text::formatDuration(t);
}

}  // namespace

bool parseIo(std::string_view args, scenario::Step* st, std::string* error) {
  return parseInput("io", args, st, error);
}
bool parseSensor(std::string_view args, scenario::Step* st, std::string* error) {
  return parseInput("sensor", args, st, error);
}

// The lasting part goes to the state directory, for this board and every
// later boot; the running board (if any) takes the whole command now.
bool runInput(scenario::Runner& r, const scenario::Step& st) {
  const std::string line = st.text + " " + st.args;
  r.world().action(line);
  Command c;
  std::string error;
  Inputs in;
  if (!parseCommand(line, &c, &error) || !loadInputs(r.world().stateDir(), &in, &error)) {
    r.print(line + ": FAILED (" + error + ")");
    return false;
  }
  in.apply(c);
  if (!saveInputs(r.world().stateDir(), in, &error)) {
    r.print(line + ": FAILED (" + error + ")");
    return false;
  }
  r.world().sendFault(st.text, st.args);
  return true;
}

// "LED on|off|blink PERIOD over DURATION": LED is a board output named
// *_LED (or its pin); number = 0 off, 1 on, 2 blink with `level` unused.
bool parseExpectLed(std::string_view args, scenario::Step* st, std::string* error) {
  const std::string usage = "expected 'LED on|off|blink PERIOD over DURATION' (LEDs: ";
  std::string leds;
  for (const auto& p : board::kPins)
    if (p.dir == board::PinDir::Out && p.name.ends_with("_LED"))
      leds.append(leds.empty() ? "" : " ").append(p.name);
  const std::size_t at = args.rfind(" over ");
  if (at == std::string_view::npos) return fail(error, usage + leds + ")");
  auto dur = scenario_text::parseDuration(scenario::trim(args.substr(at + 6)));
  if (!dur || *dur == 0) return fail(error, "bad duration");
  st->duration = *dur;
  std::string_view head = scenario::trim(args.substr(0, at));
  const std::size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return fail(error, usage + leds + ")");
  const std::string_view name = head.substr(0, sp);
  const board::PinDef* led = nullptr;
  for (const auto& p : board::kPins) {
    if (p.dir != board::PinDir::Out || !p.name.ends_with("_LED")) continue;
    const auto ref = board::parsePin(name);
    if (p.name == name || (ref && *ref == p.ref)) led = &p;
  }
  if (led == nullptr) return fail(error, "no LED '" + std::string(name) + "' (LEDs: " + leds + ")");
  st->pin = led->ref;
  const std::string_view pattern = scenario::trim(head.substr(sp + 1));
  if (pattern == "on") {
    st->number = 1;
  } else if (pattern == "off") {
    st->number = 0;
  } else if (pattern.starts_with("blink ")) {
    auto period = scenario_text::parseDuration(scenario::trim(pattern.substr(6)));
    if (!period || *period == 0) return fail(error, "bad blink period");
    if (*dur < 3 * *period) return fail(error, "watch a blink for at least three periods");
    st->number = 2;
    st->args = std::to_string(*period);
  } else {
    return fail(error, "expected on, off or blink PERIOD");
  }
  st->text = std::string(led->name);
  return true;
}

// Records the LED's level over the duration and compares the phases with
// the pattern. The LEDs are lit while driven low.
bool runExpectLed(scenario::Runner& r, const scenario::Step& st) {
  world::World& w = r.world();
  auto lit = [&] { return w.boardPin(st.pin) == std::optional<bool>(false); };
  const world::Time start = w.now(), end = start + st.duration;
  std::vector<std::pair<world::Time, bool>> changes{{start, lit()}};
  auto previous = w.onBoardPin;
  w.onBoardPin = [&](board::PinRef pin, bool level, world::Time t) {
    if (previous) previous(pin, level, t);
    if (pin == st.pin && (!level) != changes.back().second) changes.emplace_back(t, !level);
  };
  w.runUntil(end);
  w.onBoardPin = previous;
  if (lit() != changes.back().second) changes.emplace_back(w.now(), lit());

  std::string what = "expect-led " + st.text;
  std::string why;
  if (st.number == 0 || st.number == 1) {
    const bool want = st.number == 1;
    what += want ? " on" : " off";
    for (const auto& [t, on] : changes)
      if (on != want) {
        why = std::string(on ? "lit" : "dark") + " at +" + ms(t - start);
        break;
      }
  } else {
    const world::Time period = std::strtoull(st.args.c_str(), nullptr, 10);
    what += " blink " + ms(period);
    // Whole phases lie between two changes; the first and last are cut by
    // the window and may only be shorter.
    std::string phases;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const world::Time from = changes[i].first;
      const world::Time to = i + 1 < changes.size() ? changes[i + 1].first : end;
      const world::Time len = to - from;
      const bool cut = i == 0 || i + 1 == changes.size();
      phases +=
          (phases.empty() ? "" : " ") + std::string(changes[i].second ? "lit " : "dark ") + ms(len);
      const bool tooLong = len > period + kBlinkTolerance;
      const bool tooShort = !cut && len + kBlinkTolerance < period;
      if ((tooLong || tooShort) && why.empty()) why = "phases ";
      if (!cut) ++whole;
    }
    if (why.empty() && whole < 2) why = "phases ";
    if (!why.empty()) why += phases;
  }
  if (!why.empty()) {
    r.print(what + ": FAILED (" + why + ")");
    return false;
  }
  r.print(what + ": ok");
  return !w.livelocked();
}

}  // namespace sim::sensors
