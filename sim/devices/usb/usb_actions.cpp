/*
 * Scenario steps that drive the simulated USB host and check what it received. For each action in
 * kActions a parser fills a Step, and a runner later plays it on the UsbHost taken from the
 * Runner. The expect steps let world time run until the text shows up or the time is over, then
 * print a verdict and return false on failure. Two cursors in the Runner, one for the output of
 * port 0 and one for the log, make successive expects match in order.
 */
#include "usb_actions.h"

#include "scenario_text.h"
#include "usb_host.h"
#include "world_devices.h"

namespace sim::usb {
namespace {

using scenario::Runner;
using scenario::Step;
using scenario_text::escape;

UsbHost& hostOf(Runner& r) {
  return r.devices().get<UsbHost>("usb");
}

// The constant false lets a parser store its reason and reject the line in one expression; in "ok
// || fail(...)" the error stays untouched when ok holds.
bool fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// usb plug|unplug|open N|close N|send TEXT|expect TEXT within D|screen PATH
bool parseUsb(std::string_view args, Step* st, std::string* error) {
  const std::size_t sp = args.find(' ');
  const std::string_view word = args.substr(0, sp);
  // Without a space, sp + 1 would wrap to 0 and rest would repeat the whole line, hence the
  // separate case.
  const std::string_view rest = sp == std::string_view::npos ? std::string_view{} : args.substr(sp + 1);
  st->args = std::string(word);
  if (word == "plug" || word == "unplug") return rest.empty() || fail(error, "usb " + st->args + " takes nothing");
  if (word == "open" || word == "close") {
    // Comparing the whole of rest also rules out an empty or longer text, so its first character
    // alone gives the port number.
    if (rest != "0" && rest != "1") return fail(error, "expected usb " + st->args + " 0|1");
    st->number = rest[0] - '0';
    return true;
  }
  if (word == "send") {
    if (rest.empty()) return fail(error, "expected usb send TEXT");
    const auto t = scenario_text::unescape(rest, error);
    if (!t) return false;
    st->text = *t;
    return true;
  }
  if (word == "expect") return scenario::parseWithin(rest, &st->text, &st->duration, error);
  return fail(error, "expected usb plug|unplug|open N|close N|send TEXT|expect TEXT within DURATION");
}

bool runUsb(Runner& r, const Step& st) {
  UsbHost& h = hostOf(r);
  world::World& w = r.world();
  if (st.args == "plug") {
    w.action("usb plug");
    h.plug(w);
  } else if (st.args == "unplug") {
    w.action("usb unplug");
    h.unplug(w);
  } else if (st.args == "open" || st.args == "close") {
    w.action("usb " + st.args + " " + std::to_string(st.number));
    h.setOpen(w, static_cast<int>(st.number), st.args == "open");
  } else if (st.args == "send") {
    w.action("usb send " + escape(st.text));
    // Text goes to port 0, the same port whose output the expect branch searches, whatever port
    // was opened.
    h.send(w, 0, st.text);
  } else {
    std::size_t& cursor = r.deviceCursor["usb"];
    std::size_t found = std::string::npos;
    auto look = [&] {
      found = h.output(0).find(st.text, cursor);
      return found != std::string::npos;
    };
    w.runUntil(w.now() + st.duration, look);
    // Searches once more after the run, so text that arrived right at the end still counts and
    // found is up to date for the cursor.
    if (!look()) {
      const std::string& out = h.output(0);
      // substr throws when it starts beyond the end, hence the check. The message shows at most
      // 200 characters after the last match.
      const std::string since = cursor < out.size() ? out.substr(cursor, 200) : std::string{};
      r.print("usb expect \"" + escape(st.text) + "\": FAILED (not seen within " +
              scenario_text::formatDuration(st.duration) + "; the port sent \"" + escape(since) +
              "\")");
      return false;
    }
    // Moves past the match, so each expect needs its own occurrence: in "OK\r\nOK" the first ends
    // at 2 and the second is found at 4. A failed expect leaves the cursor where it was.
    cursor = found + st.text.size();
    r.print("usb expect \"" + escape(st.text) + "\": ok");
  }
  return true;
}

// Serves both expect-usb and expect-usb-none, which differ only in how they run.
bool parseExpectUsb(std::string_view args, Step* st, std::string* error) {
  return scenario::parseWithin(args, &st->text, &st->duration, error);
}

bool runExpectUsbNone(Runner& r, const Step& st) {
  UsbHost& h = hostOf(r);
  // Taken before time moves on, so only a match that begins in text logged during this step
  // counts. A pass takes the full duration; a match ends the run early.
  const std::size_t from = h.logText().size();
  auto seen = [&] { return h.logText().find(st.text, from) != std::string::npos; };
  r.world().runUntil(r.world().now() + st.duration, seen);
  if (seen()) {
    r.print("expect-usb-none \"" + escape(st.text) + "\": FAILED (seen)");
    return false;
  }
  r.print("expect-usb-none \"" + escape(st.text) + "\": ok");
  return true;
}

bool runExpectUsb(Runner& r, const Step& st) {
  UsbHost& h = hostOf(r);
  // Separate from the "usb" cursor, because positions in the log and in the port's output are
  // unrelated.
  std::size_t& cursor = r.deviceCursor["usb-log"];
  std::size_t found = std::string::npos;
  std::string text;
  auto look = [&] {
    text = h.logText();
    found = text.find(st.text, cursor);
    return found != std::string::npos;
  };
  r.world().runUntil(r.world().now() + st.duration, look);
  if (!look()) {
    r.print("expect-usb \"" + escape(st.text) + "\": FAILED (not seen within " +
            scenario_text::formatDuration(st.duration) + ")");
    return false;
  }
  cursor = found + st.text.size();
  r.print("expect-usb \"" + escape(st.text) + "\": ok");
  return true;
}

// usb-disk get|put PATH: runs until the disk operation is done.
bool parseDisk(std::string_view args, Step* st, std::string* error) {
  const std::size_t sp = args.find(' ');
  // Only the first space splits the line, so the path may itself contain spaces.
  if (sp == std::string_view::npos) return fail(error, "expected usb-disk get|put PATH");
  st->args = std::string(args.substr(0, sp));
  st->text = std::string(scenario::trim(args.substr(sp + 1)));
  if ((st->args != "get" && st->args != "put") || st->text.empty())
    return fail(error, "expected usb-disk get|put PATH");
  return true;
}

bool runDisk(Runner& r, const Step& st) {
  UsbHost& h = hostOf(r);
  world::World& w = r.world();
  w.action("usb-disk " + st.args + " " + st.text);
  bool finished = false;
  std::string why;
  // An empty reason means success; finished tells that apart from an operation that has not
  // reported yet.
  auto done = [&](const std::string& e) {
    finished = true;
    why = e;
  };
  if (st.args == "get") {
    h.diskGet(w, st.text, done);
  } else {
    h.diskPut(w, st.text, done);
  }
  // The step has no duration of its own, so one hour of world time is the limit; the run ends as
  // soon as the callback has reported.
  w.runUntil(w.now() + 3600 * world::kSec, [&] { return finished; });
  if (!finished || !why.empty()) {
    r.print("usb-disk " + st.args + ": FAILED (" + (finished ? why : "not done within 1 h") + ")");
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<world::UartDevice> makeHost() {
  return std::make_unique<UsbHost>();
}

const std::array<scenario::Action, 4> kActions = {{
    {"usb", parseUsb, runUsb, true},
    {"expect-usb", parseExpectUsb, runExpectUsb, false},
    {"expect-usb-none", parseExpectUsb, runExpectUsbNone, false},
    {"usb-disk", parseDisk, runDisk, false},
}};

}  // namespace sim::usb
