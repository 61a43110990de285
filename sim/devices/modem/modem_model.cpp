/*
 * Plays the modem's end of the UART and its power behaviour. Characters from the board gather into
 * a line, which is parsed at its carriage return, answered by a queued override or a handler from
 * the command table, recorded, and sent back after a delay. The supply, enable and on pins drive
 * the power state, and each boot, shutdown or power-off raises epoch_, which most delayed
 * callbacks compare with the value they captured, so that they lapse. answerAt_ is set before a
 * handler runs, because handlers time their follow-up lines from it.
 */
#include "modem_model.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "board_table.h"
#include "modem_json.h"
#include "scenario_text.h"

namespace modem {
namespace {

using world::World;

constexpr std::size_t kMaxLine = 4096;  // longer request lines are refused whole

// A line as the transcript shows it: a long one (a segment) cut short.
std::string noteText(std::string_view line) {
  constexpr std::size_t kShown = 160;
  if (line.size() <= kShown) return scenario_text::escape(line);
  // Cut before escaping, so no escape sequence is split, and the size given is that of the raw
  // line.
  return scenario_text::escape(line.substr(0, kShown)) + "...(" + std::to_string(line.size()) +
         " bytes)";
}

using json::Json;
using json::stringMember;
using json::text;

// The caller gets the only reference and passes it on to a parent object or array. Wrapping it in
// Json as well would release it twice.
json_object* versionObject(const Version& v) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "major", json_object_new_int(v.major));
  json_object_object_add(o, "minor", json_object_new_int(v.minor));
  json_object_object_add(o, "patch", json_object_new_int(v.patch));
  return o;
}

// {"major", "minor", "patch"}, all three integers; nullopt otherwise.
std::optional<Version> versionOf(json_object* o) {
  // Null is allowed, so a caller can pass the result of a failed member lookup straight in.
  if (!o || !json_object_is_type(o, json_type_object)) return std::nullopt;
  Version v;
  for (auto [key, field] :
       {std::pair{"major", &v.major}, std::pair{"minor", &v.minor}, std::pair{"patch", &v.patch}}) {
    json_object* f = nullptr;
    if (!json_object_object_get_ex(o, key, &f) || !json_object_is_type(f, json_type_int)) {
      return std::nullopt;
    }
    *field = json_object_get_int(f);
  }
  return v;
}

// A request line: "VERB NAME BODY", blanks between; BODY may be empty.
struct Parsed {
  // Views into the line given to split, so that string has to outlive them.
  std::string_view verb, name, body;
};
// Words that are missing come out empty rather than as an error: "GET  hwInfo " gives "GET",
// "hwInfo" and an empty body. Blanks inside the body are kept.
Parsed split(std::string_view line) {
  auto word = [&line] {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Without a further blank, find gives npos and the minimum makes the word run to the end of
    // the line.
    const std::size_t sp = std::min(line.find(' '), line.size());
    const std::string_view w = line.substr(0, sp);
    line.remove_prefix(sp);
    return w;
  };
  Parsed p;
  p.verb = word();
  p.name = word();
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  p.body = line;
  return p;
}

}  // namespace

// Takes exactly three numbers from 0 to 99 with dots between: "1.4.12" passes, while "1.4",
// "1.4.100" and "1.4.12b" do not.
std::optional<Version> parseVersion(std::string_view s) {
  Version v;
  int* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *fields[i]);
    // from_chars accepts a minus sign, hence the test for negatives. A number too large for an int
    // shows up in `ec`.
    if (ec != std::errc{} || *fields[i] < 0 || *fields[i] > 99) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (i < 2) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  // Anything left after the third number makes the whole text invalid.
  if (!s.empty()) return std::nullopt;
  return v;
}

std::string versionText(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// ---- the commands it takes ----

using Handler = Modem::Answer (Modem::*)(World&, json_object*);
struct Modem::CommandDef {
  std::string_view name;
  Handler get;  // null: GET is refused (405)
  Handler put;
};

// The match is exact, including case. A null result becomes a 404 in answer().
const Modem::CommandDef* Modem::findCommand(std::string_view name) {
  // One row per command. The MCU's side of message terminate is silent:
  // the modem pushes those lines.
  static constexpr std::array kCommands{
      CommandDef{"apiVersion", &Modem::getApiVersion, &Modem::putApiVersion},
      CommandDef{"operationalState", &Modem::getOperationalState, &Modem::putOperationalState},
      CommandDef{"hwInfo", &Modem::getHwInfo, nullptr},
      CommandDef{"simConfig", &Modem::getSimConfig, &Modem::putSimConfig},
      CommandDef{"provisioningStatus", &Modem::getProvisioningStatus, nullptr},
      CommandDef{"simStatus", &Modem::getSimStatus, nullptr},
      CommandDef{"errorLog", &Modem::getErrorLog, nullptr},
      CommandDef{"pccConfig", &Modem::getPccConfig, &Modem::putPccConfig},
      CommandDef{"serviceConfig", &Modem::getServiceConfig, &Modem::putServiceConfig},
      CommandDef{"messageProvisioning", &Modem::getMessageProvisioning, nullptr},
      CommandDef{"gnssPosition", nullptr, &Modem::putGnssPosition},
      CommandDef{"messageOriginate", nullptr, &Modem::putMessageOriginate},
      CommandDef{"messageOriginateSegment", nullptr, &Modem::putMessageOriginateSegment},
  };
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

Modem::Answer Modem::getApiVersion(World&, json_object*) {
  Json o(json_object_new_object());
  json_object* list = json_object_new_array();
  for (const auto& v : settings.apiVersions) json_object_array_add(list, versionObject(v));
  // From here on `list` belongs to the outer object, so only `o` needs releasing.
  json_object_object_add(o.obj, "supported_versions", list);
  json_object_object_add(o.obj, "active_version", versionObject(activeApi_));
  return {200, text(o.obj)};
}

Modem::Answer Modem::putApiVersion(World&, json_object* body) {
  json_object* active = nullptr;
  json_object_object_get_ex(body, "active_version", &active);
  const auto v = versionOf(active);
  const auto& list = settings.apiVersions;
  // A version that is not in the supported list changes nothing. The answer then carries 400 and
  // the version still in force.
  if (v && std::find(list.begin(), list.end(), *v) != list.end()) activeApi_ = *v;
  Json o(json_object_new_object());
  json_object_object_add(o.obj, "active_version", versionObject(activeApi_));
  return {v && activeApi_ == *v ? 200 : 400, text(o.obj)};
}

Modem::Answer Modem::getOperationalState(World&, json_object*) {
  // Joined in without escaping, which works because opState_ only takes the three words that
  // putOperationalState accepts.
  return {200, "{\"state\":\"" + opState_ + "\"}"};
}

Modem::Answer Modem::putOperationalState(World& w, json_object* body) {
  const auto state = stringMember(body, "state");
  if (!state || (*state != "active" && *state != "inactive" && *state != "loopback")) {
    return {400, "{\"state\":\"" + opState_ + "\"}"};
  }
  // Has to be worked out before opState_ is overwritten. Setting "active" again does not announce
  // the signal and provisioning a second time.
  const bool activated = *state == "active" && opState_ != "active";
  opState_ = *state;
  if (*state != "inactive") {
    // The service's messages once it is on the network; loopback needs none.
    mtReadyAt_ = *state == "active" ? answerAt_ + kMtAfterActive : answerAt_;
    const std::uint64_t epoch = epoch_;
    // pumpMt refuses to start before mtReadyAt_, so a message handed over in the meantime waits
    // for this event.
    w.at(mtReadyAt_, [this, &w, epoch] {
      if (epoch == epoch_) pumpMt(w);
    });
  }
  if (activated) {
    // On the network: the signal first, then what the account holds.
    const std::uint64_t epoch = epoch_;
    // The state is tested again when the time comes, as the MCU may have left "active" by then,
    // and that does not change the epoch.
    w.at(answerAt_ + kSignalAfter, [this, &w, epoch] {
      if (epoch == epoch_ && opState_ == "active")
        transmit(w, w.now(), "299 constellationState " + signalJson());
    });
    w.at(answerAt_ + kProvisioningAfter, [this, &w, epoch] {
      if (epoch == epoch_ && opState_ == "active")
        transmit(w, w.now(), "299 provisioningStatus " + provisioningStatusJson());
    });
  }
  return {200, "{\"state\":\"" + opState_ + "\"}"};
}

Modem::Answer Modem::getHwInfo(World&, json_object*) {
  Json o(json_object_new_object());
  json_object_object_add(o.obj, "hw_version", json_object_new_string(settings.hwVersion.c_str()));
  json_object_object_add(o.obj, "serial_number", json_object_new_string(settings.serial.c_str()));
  json_object_object_add(o.obj, "imei", json_object_new_string(settings.imei.c_str()));
  json_object_object_add(o.obj, "board_temp", json_object_new_int(settings.boardTemp));
  return {200, text(o.obj)};
}

Modem::Answer Modem::getSimConfig(World&, json_object*) {
  return {200, "{\"interface\":\"" + simInterface_ + "\"}"};
}

Modem::Answer Modem::putSimConfig(World&, json_object* body) {
  const auto iface = stringMember(body, "interface");
  // A refused value leaves the setting alone, and the 400 answer shows the one in force.
  if (!iface || (*iface != "internal" && *iface != "external")) {
    return {400, "{\"interface\":\"" + simInterface_ + "\"}"};
  }
  simInterface_ = *iface;
  return {200, "{\"interface\":\"" + simInterface_ + "\"}"};
}

Modem::Answer Modem::getProvisioningStatus(World&, json_object*) {
  return {200, provisioningStatusJson()};
}

Modem::Answer Modem::getSimStatus(World&, json_object*) {
  Json o(json_object_new_object());
  json_object_object_add(o.obj, "card_present", json_object_new_boolean(1));
  json_object_object_add(o.obj, "sim_connected", json_object_new_boolean(1));
  json_object_object_add(o.obj, "iccid", json_object_new_string(settings.iccid.c_str()));
  return {200, text(o.obj)};
}

Modem::Answer Modem::getErrorLog(World&, json_object*) {
  return {200, "{\"errors\":[]}"};
}

Modem::Answer Modem::getPccConfig(World&, json_object*) {
  return {200, pccConfig_};
}

Modem::Answer Modem::putPccConfig(World&, json_object* body) {
  // Replaces the stored text as a whole, with no merging of members. As the parsed object is
  // written out again, blanks between the members of the request are gone.
  pccConfig_ = text(body);
  return {200, pccConfig_};
}

Modem::Answer Modem::getServiceConfig(World&, json_object*) {
  return {200, serviceConfig_};
}

Modem::Answer Modem::putServiceConfig(World&, json_object* body) {
  // Kept as in putPccConfig. Neither text is reset by startBoot, so both outlast a reboot.
  serviceConfig_ = text(body);
  return {200, serviceConfig_};
}

Modem::Answer Modem::getMessageProvisioning(World&, json_object*) {
  return {200, topicsJson()};
}

Modem::Answer Modem::putGnssPosition(World&, json_object*) {
  // Acknowledged only: the position is neither checked nor kept.
  return {200, "{}"};
}

// ---- what it says ----

std::string Modem::signalJson() const {
  const int bars = settings.signalBars;
  Json o(json_object_new_object());
  json_object_object_add(o.obj, "constellation_visible", json_object_new_boolean(bars > 0));
  json_object_object_add(o.obj, "signal_bars", json_object_new_int(bars));
  // Each bar adds 8: 0 bars give -125, 3 give -101 and 5 give -85.
  json_object_object_add(o.obj, "signal_level", json_object_new_int(-125 + 8 * bars));
  return text(o.obj);
}

std::string Modem::provisioningStatusJson() const {
  // Follows the topic list, so provisioning an empty list turns messaging off again.
  const bool messaging = !settings.topics.empty();
  Json o(json_object_new_object());
  json_object_object_add(o.obj, "provisioning_valid", json_object_new_boolean(1));
  json_object_object_add(o.obj, "fully_compatible", json_object_new_boolean(1));
  json_object_object_add(o.obj, "voice", json_object_new_boolean(0));
  json_object_object_add(o.obj, "packet_data", json_object_new_boolean(0));
  json_object_object_add(o.obj, "messaging", json_object_new_boolean(messaging));
  return text(o.obj);
}

std::string Modem::topicsJson() const {
  Json o(json_object_new_object());
  json_object* list = json_object_new_array();
  for (const auto& t : settings.topics) {
    json_object* e = json_object_new_object();
    json_object_object_add(e, "topic_id", json_object_new_int(t.id));
    json_object_object_add(e, "topic_name", json_object_new_string(t.name.c_str()));
    json_object_array_add(list, e);
  }
  json_object_object_add(o.obj, "provisioning", list);
  return text(o.obj);
}

// ---- the wire ----

void Modem::fromBoard(World& w, Time t, std::uint16_t value, const world::LineSettings& boardLine) {
  // Both ends' settings go in, so a mismatch between the board's line and the modem's can show in
  // the character received.
  const hal_sim::Received rc = hal_sim::decodeCharacter(boardLine, line, value);
  boardLineMatches_ = boardLine == line;
  // A bad character is counted but still goes on into the record and the line, so it can spoil a
  // request.
  if (rc.framingError || rc.parityError) ++badCharacters_;
  const char c = static_cast<char>(rc.word & 0xFF);
  if (received_.size() >= limits.received && !received_.empty()) {
    // Half of it goes at once, so that dropping stays rare.
    const std::size_t drop = received_.size() / 2;
    received_.erase(0, drop);
    // Keeps the count of characters gone from the front, which watchFor needs to turn a position
    // in the whole stream into an index.
    receivedDropped_ += drop;
  }
  received_.push_back(c);
  // The carriage return alone ends a line and line feeds are skipped, so "\r" and "\r\n" work
  // alike.
  if (c == '\r') {
    lineFromBoard(w, t);
  } else if (c != '\n') {
    // Past the limit the characters are dropped, but the flag remembers it and the line is refused
    // with 400 at its end.
    if (rxLine_.size() < kMaxLine) {
      rxLine_.push_back(c);
    } else {
      rxOverlong_ = true;
    }
  }
}

void Modem::lineFromBoard(World& w, Time t) {
  // Taken and reset before the power check, so a line that ends during boot is thrown away and
  // does not run into the next one.
  std::string lineText = std::move(rxLine_);
  const bool overlong = rxOverlong_;
  rxLine_.clear();
  rxOverlong_ = false;
  // Its UART listens only once it has booted.
  if (power_ != Power::Up) return;
  w.deviceNote("modem: < " + noteText(lineText) + (overlong ? "..." : ""));
  const Parsed p = split(lineText);
  Request req;
  req.t = t;
  // With another verb this stays empty, which leads to the 400 below.
  if (p.verb == "GET" || p.verb == "PUT") req.verb = std::string(p.verb);
  req.name = std::string(p.name);
  req.body = std::string(p.body);
  const auto d = delays_.find(req.name);
  const Time usual = req.name == "messageOriginateSegment" ? kSegmentAnswerTime : kAnswerTime;
  answerAt_ = t + (d != delays_.end() ? d->second : usual);
  Answer a;
  // A silenced request never reaches its handler, so it changes no state and uses up no override.
  // It is still recorded.
  if (silentAll_ || silent_.count(req.name) != 0) {
    a = {};
  } else if (overlong || req.verb.empty() || req.name.empty()) {
    a = {400, "{}"};
  } else {
    a = answer(w, req);
  }
  req.answered = a.code;
  // Copied because `req` is moved into the record before the answer is put together.
  const std::string name = req.name;
  record(std::move(req));
  // Code 0 stands for no answer. An override queued with code 0 therefore silences a single
  // request.
  if (a.code == 0) return;
  char code[8];
  std::snprintf(code, sizeof code, "%03d", a.code);
  transmit(w, answerAt_, std::string(code) + " " + (name.empty() ? "error" : name) + " " + a.text);
}

// Drops the oldest requests until both limits hold. The newest stays even if its body alone
// exceeds the byte limit, though the count limit has no such exception.
void Modem::record(Request req) {
  requestBytes_ += req.body.size();
  requests_.push_back(std::move(req));
  while (requests_.size() > limits.requests ||
         (requestBytes_ > limits.requestBytes && requests_.size() > 1)) {
    // Subtracted while the entry still exists, which keeps requestBytes_ equal to the sum of the
    // bodies held.
    requestBytes_ -= requests_.front().body.size();
    requests_.pop_front();
  }
}

// The override queued for the name, else the command's handler.
Modem::Answer Modem::answer(World& w, const Request& req) {
  // Looked up before the command table, so even an unknown name can be given an answer. The
  // handler is skipped, and with it any change of state.
  auto o = overrides_.find(req.name);
  if (o != overrides_.end() && !o->second.empty()) {
    Answer a = std::move(o->second.front());
    o->second.pop_front();
    return a;
  }
  const CommandDef* cmd = findCommand(req.name);
  if (cmd == nullptr) return {404, "{}"};
  // lineFromBoard lets only GET and PUT through to here, so anything but GET is a PUT.
  const Handler h = req.verb == "GET" ? cmd->get : cmd->put;
  if (h == nullptr) return {405, "{}"};
  // An empty body becomes an empty object, so handlers can count on having one. It is released
  // when this method returns, so a handler must not keep the pointer.
  Json body(req.body.empty() ? json_object_new_object() : json_tokener_parse(req.body.c_str()));
  if (body.obj == nullptr || !json_object_is_type(body.obj, json_type_object)) return {400, "{}"};
  return (this->*h)(w, body.obj);
}

// `at` is when the line is handed to the wire; it may start later if earlier bytes are still going
// out. The power is checked then, not now.
void Modem::transmit(World& w, Time at, std::string lineText) {
  const std::uint64_t epoch = epoch_;
  w.at(at, [this, &w, epoch, lineText = std::move(lineText)] {
    if (epoch != epoch_ || power_ != Power::Up) return;
    sendLine(w, lineText);
  });
}

void Modem::sendLine(World& w, const std::string& lineText) {
  w.deviceNote("modem: > " + noteText(lineText));
  sendNow(w, lineText + "\r");
  const Parsed p = split(lineText);
  auto dup = duplicates_.find(std::string(p.name));
  if (dup == duplicates_.end() || dup->second.empty()) return;
  // Each sending uses up one queued delay, and the copy comes through here again. With 5 and 9
  // queued, the first copy follows after 5 and a second one 9 after that.
  const Time after = dup->second.front();
  dup->second.pop_front();
  transmit(w, w.now() + after, lineText);
}

void Modem::sendNow(World& w, std::string_view bytes) {
  const Time frame = hal_sim::frameTime(line);
  // Starts where the last bytes ended, so two lines never overlap on the wire.
  Time t = std::max(w.now(), txFree_);
  for (char c : bytes) {
    // A character arrives at the end of its frame. With a frame time of 10, txFree_ at 100 and now
    // at 50, three characters arrive at 110, 120 and 130, and txFree_ becomes 130.
    t += frame;
    w.sendToBoard(kUart, t, static_cast<std::uint8_t>(c), line);
  }
  txFree_ = t;
}

// ---- power ----

void Modem::boardPinChanged(World& w, board::PinRef pin, bool level, Time) {
  if (pin == board::kModemSupplyPin) {
    supply_ = level;
  } else if (pin == board::kModemEnablePin) {
    enable_ = level;
  } else if (pin == board::kModemOnPin) {
    on_ = level;
  } else {
    return;
  }
  update(w);
}

// The MCU's lines float low while it is down.
void Modem::boardStopped(World& w) {
  // Low lines mean an ordinary shutdown through update, which takes kShutdownTime, unlike
  // powerCycled.
  supply_ = enable_ = on_ = false;
  update(w);
}

// The supply went with the board's: off at once.
void Modem::powerCycled(World& w) {
  supply_ = enable_ = on_ = false;
  // Skips update, which would go through the shutdown delay. A shutdown already running is cut
  // short too.
  if (power_ != Power::Off) off(w);
}

// Needs all three lines high. While shutting down neither branch applies, so lines raised again in
// that time take effect only when startShutdown's callback calls here once more.
void Modem::update(World& w) {
  const bool wanted = supply_ && enable_ && on_;
  if (wanted && power_ == Power::Off) {
    startBoot(w, false);
  } else if (!wanted && (power_ == Power::Booting || power_ == Power::Up)) {
    startShutdown(w);
  }
}

void Modem::startBoot(World& w, bool spontaneous) {
  // Raised first, so that whatever was scheduled before the boot lapses and the callbacks below
  // capture the new value.
  ++epoch_;
  if (!spontaneous) ++powerUps_;
  power_ = Power::Booting;
  opState_ = "inactive";
  // The MCU's choice of version does not survive a boot: the first one listed is in force again.
  activeApi_ = settings.apiVersions.empty() ? Version{} : settings.apiVersions.front();
  rxLine_.clear();
  forgetMessages();
  w.deviceNote(spontaneous ? "modem: reboots" : "modem: powered up");
  const std::uint64_t epoch = epoch_;
  // Booting has two steps. The pin goes high here, but power_ turns Up only kBootInfoAfter later,
  // and lines that end in between are ignored.
  w.at(w.now() + kBootTime, [this, &w, epoch] {
    if (epoch != epoch_) return;
    w.deviceDrivePin(board::kModemBootedPin, true);
    w.deviceNote("modem: booted (B4 high)");
  });
  w.at(w.now() + kBootTime + kBootInfoAfter, [this, &w, epoch, spontaneous] {
    if (epoch != epoch_) return;
    // Has to come before transmit, whose callback sends nothing unless the modem is up.
    power_ = Power::Up;
    Json o(json_object_new_object());
    json_object_object_add(o.obj, "boot_reason",
                           json_object_new_string(spontaneous ? "software" : "power_on"));
    json_object_object_add(o.obj, "version", versionObject(settings.firmware));
    transmit(w, w.now(), "299 bootInfo " + text(o.obj));
  });
}

void Modem::startShutdown(World& w) {
  // Stops pending answers and segments at once, while the booted pin stays high until off() runs.
  ++epoch_;
  power_ = Power::ShuttingDown;
  w.deviceNote("modem: powering down");
  const std::uint64_t epoch = epoch_;
  w.at(w.now() + kShutdownTime, [this, &w, epoch] {
    if (epoch != epoch_) return;
    off(w);
    update(w);  // the MCU may want it back already
  });
}

void Modem::off(World& w) {
  // Also needed when powerCycled calls this directly, with no shutdown before it.
  ++epoch_;
  power_ = Power::Off;
  opState_ = "inactive";
  forgetMessages();
  w.deviceDrivePin(board::kModemBootedPin, false);
  w.deviceNote("modem: off (B4 low)");
}

// ---- the controls ----

void Modem::setSignal(World& w, int bars) {
  // Stored whatever the state. If the modem is not active, the MCU learns of it with the next
  // activation or query.
  settings.signalBars = bars;
  if (power_ == Power::Up && opState_ == "active")
    transmit(w, w.now(), "299 constellationState " + signalJson());
}

void Modem::provision(World& w, std::vector<Topic> topics, Time after) {
  // Not bound to an epoch, so the new topics arrive even if the modem reboots or is off by then.
  // Only the announcement depends on its state.
  w.at(w.now() + after, [this, &w, topics = std::move(topics)] {
    settings.topics = topics;
    if (power_ == Power::Up && opState_ == "active") sendProvisioning(w);
  });
}

void Modem::sendProvisioning(World& w) {
  // Sent along with the list because its "messaging" member depends on whether there are topics.
  transmit(w, w.now(), "299 provisioningStatus " + provisioningStatusJson());
  transmit(w, w.now(), "299 messageProvisioning " + topicsJson());
}

void Modem::sendEvent(World& w, std::string_view name, std::string_view json) {
  if (power_ != Power::Up) {
    w.deviceNote("modem: not up, no event " + std::string(name));
    return;
  }
  // Neither the name nor the JSON is checked, so a scenario can send malformed events as well.
  transmit(w, w.now(), "299 " + std::string(name) + " " + std::string(json));
}

void Modem::respondNext(const std::string& name, int code, std::string textOut) {
  // Each answer serves one request of that name, GET or PUT, in the order queued.
  overrides_[name].push_back(Answer{code, std::move(textOut)});
}

void Modem::silence(const std::string& name) {
  // "none" and "all" are reserved words here. "none" lifts both kinds of silence, the single names
  // and the general one.
  if (name == "none") {
    silent_.clear();
    silentAll_ = false;
  } else if (name == "all") {
    silentAll_ = true;
  } else {
    silent_.insert(name);
  }
}

void Modem::delay(const std::string& name, Time d) {
  // Holds for all later requests of that name, until set again.
  delays_[name] = d;
}

void Modem::reboot(World& w) {
  // Nothing happens when the modem is off or shutting down, so a reboot can't bring it up against
  // the power lines.
  if (power_ != Power::Up && power_ != Power::Booting) return;
  // Lowered here because startBoot only raises the pin, and the MCU would otherwise see no sign of
  // the restart.
  w.deviceDrivePin(board::kModemBootedPin, false);
  startBoot(w, true);
}

void Modem::sendRaw(World& w, std::string_view bytes) {
  // Looser than transmit: bytes also go out while booting or shutting down. They are sent as
  // given, without an added carriage return or a queued duplicate.
  if (power_ == Power::Off) {
    w.deviceNote("modem: off, no line sent");
    return;
  }
  w.deviceNote("modem: > " + scenario_text::escape(bytes) + " (raw)");
  sendNow(w, bytes);
}

// ---- records ----

void Modem::duplicate(const std::string& name, Time after) {
  duplicates_[name].push_back(after);
}

void Modem::clearRecords() {
  // Counts the cleared characters as dropped, so positions taken earlier in the stream stay valid
  // for watchFor.
  receivedDropped_ += received_.size();
  received_.clear();
  requests_.clear();
  requestBytes_ = 0;
}

std::vector<std::string> Modem::requestLines() const {
  std::vector<std::string> out;
  // A request refused for its verb was stored with an empty one, so its entry starts with a blank.
  for (const auto& r : requests_) out.push_back(r.verb + " " + r.name);
  return out;
}

// Searches from the newest back. The pointer leads into the record and is good only until that
// entry is trimmed or clearRecords runs.
const Request* Modem::lastRequest(std::string_view name) const {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

world::Watch Modem::watchFor(std::string t, std::size_t from) const {
  world::Watch watch;
  watch.uart = kUart;
  watch.output = &received_;
  watch.line = &line;
  // `from` counts from the start of the stream. With 1000 characters dropped, 1500 becomes index
  // 500, and 800, which is already gone, becomes 0. The watch also points at received_ and `line`,
  // so the modem must outlive it.
  watch.from = from > receivedDropped_ ? from - receivedDropped_ : 0;
  watch.text = std::move(t);
  return watch;
}

}  // namespace modem
