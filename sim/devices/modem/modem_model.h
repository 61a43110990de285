// The satellite modem, outside the MCU: an IMT modem speaking the JSPR line
// protocol on UART4 at 230400 8N1. It lives in the world, so it survives MCU
// resets; its power follows the MCU's supply, enable and on lines (board
// table), it drives BOOTED high a boot time after power-up and says
// "299 bootInfo {...}" after every boot. Requests are "GET|PUT name {json}"
// lines ended by CR; it answers "200 name {json}" or an error code (400
// malformed, 404 unknown command, 405 verb not taken) and sends events as
// "299 name {json}". Its embedded default is a working modem with a good
// signal on an account provisioned for topics 244 and 247. Behind it sits
// the satellite service (satellite_service.h): the messages it originates
// reach the service, and the service's messages reach the MCU through it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "satellite_service.h"
#include "world.h"

struct json_object;

namespace modem {

using world::Time;

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};
// "1.5.2"; nullopt for anything else.
std::optional<Version> parseVersion(std::string_view text);
std::string versionText(const Version& v);

struct Topic {
  int id = 0;
  std::string name;
  bool operator==(const Topic&) const = default;
};

// What the modem is and what its account holds. Changes show in the next
// answer or event that carries them.
struct Settings {
  std::string imei = "300434063958210";
  std::string serial = "IMT-20417";
  std::string iccid = "8988169771000123456";
  std::string hwVersion = "C";
  int boardTemp = 27;
  Version firmware{3, 4, 1};
  std::vector<Version> apiVersions{{1, 4, 0}, {1, 5, 2}, {1, 6, 0}};  // "supported_versions"
  int signalBars = 5;                                                 // 0 to 5
  std::vector<Topic> topics{{244, "default"}, {247, "management"}};
};

// One line the modem took in while it was up.
struct Request {
  Time t = 0;        // its carriage return
  std::string verb;  // "GET" or "PUT"; empty for a line that is neither
  std::string name;
  std::string body;  // the JSON text as sent
  int answered = 0;  // the code it was answered with; 0: not (silent, or powered down first)
};

// What the next MO message suffers at its N-th segment request.
enum class MoFault {
  Range,   // the request's range runs one byte past the message's end
  Reboot,  // the modem reboots instead of asking
};

class Modem : public world::UartDevice {
 public:
  static constexpr int kUart = 4;
  static constexpr Time kBootTime = 1 * world::kSec;        // power-up to BOOTED high
  static constexpr Time kBootInfoAfter = 200 * world::kMs;  // BOOTED high to bootInfo
  static constexpr Time kShutdownTime = 200 * world::kMs;   // power-down to BOOTED low
  static constexpr Time kAnswerTime = 10 * world::kMs;      // a request's CR to its answer
  // After the answer to "state": "active": the signal, then the account's
  // provisioning.
  static constexpr Time kSignalAfter = 500 * world::kMs;
  static constexpr Time kProvisioningAfter = 1 * world::kSec;

  // Messaging. A message is announced with "messageOriginate" (3 to
  // kMaxMessageLength bytes, its trailer included); the modem asks for it
  // in segments, one at a time, each answer due within the segment
  // deadline of the request's last character.
  static constexpr std::size_t kDefaultSegmentSize = 1447;
  static constexpr std::size_t kMaxSegmentSize = 2800;  // its answer fits a request line
  static constexpr Time kDefaultSegmentDeadline = 300 * world::kMs;
  static constexpr std::size_t kMaxMessageLength = 100002;
  static constexpr std::size_t kMaxQueuedMo = 8;              // announced, not yet reported
  static constexpr Time kSegmentAnswerTime = 1 * world::kMs;  // a segment's CR to its answer
  static constexpr Time kMoStatusAfter = 50 * world::kMs;     // last answer to the final status
  // MT messages start this long after "state": "active" is answered, and
  // leave a gap between their lines.
  static constexpr Time kMtAfterActive = 2 * world::kSec;
  static constexpr Time kMtLineGap = 20 * world::kMs;

  enum class Power { Off, Booting, Up, ShuttingDown };

  struct Answer {
    int code = 0;      // 0: none
    std::string text;  // the JSON (or whatever an override says)
  };

  // The records keep the latest requests and received characters only,
  // so that a long run does not grow them without end.
  struct RecordLimits {
    std::size_t requests = 2000;
    std::size_t requestBytes = 4u << 20;  // of their bodies
    std::size_t received = 2u << 20;
  };

  const world::LineSettings line{230400, 8, 'N', 1};
  Settings settings;
  RecordLimits limits;

  // ---- the wire ----
  void fromBoard(world::World& w, Time t, std::uint16_t value,
                 const world::LineSettings& boardLine) override;
  bool answersAtOnce() const override { return true; }
  // Requests are taken at their carriage return; a board at other line
  // settings may make one of any character.
  std::optional<std::uint8_t> answersOnlyAfter() const override {
    return boardLineMatches_ ? std::optional<std::uint8_t>('\r') : std::nullopt;
  }
  bool watchesPins() const override { return true; }
  void boardPinChanged(world::World& w, board::PinRef pin, bool level, Time t) override;
  void boardStopped(world::World& w) override;
  void powerCycled(world::World& w) override;

  // ---- the controls (scenario actions, tests) ----
  // The bars now; "constellationState" tells the MCU when the modem is active.
  void setSignal(world::World& w, int bars);
  // The account's topics from `after` on; an active modem then sends
  // "provisioningStatus" and "messageProvisioning".
  void provision(world::World& w, std::vector<Topic> topics, Time after);
  // "299 NAME JSON" now, if the modem is up.
  void sendEvent(world::World& w, std::string_view name, std::string_view json);
  // The next answer to NAME is "CODE NAME TEXT" (queued, one per request).
  void respondNext(const std::string& name, int code, std::string text);
  // No answer to NAME ("all": to anything; "none": answers again).
  void silence(const std::string& name);
  // Answers to NAME leave `d` after the request (kAnswerTime by default).
  void delay(const std::string& name, Time d);
  // A boot of its own while up: BOOTED drops, and it boots again.
  void reboot(world::World& w);
  // Bytes as they stand (no CR added), now, if the modem is powered.
  void sendRaw(world::World& w, std::string_view bytes);
  // The next line it sends naming NAME (an answer or an event) goes again
  // `after` later.
  void duplicate(const std::string& name, Time after);

  // ---- messaging controls ----
  SatelliteService& service() { return service_; }
  const SatelliteService& service() const { return service_; }
  // Bytes per segment request from the next request on (1 to
  // kMaxSegmentSize); the last of a message is shorter.
  void setSegmentSize(std::size_t bytes) { segmentSize_ = bytes; }
  std::size_t segmentSize() const { return segmentSize_; }
  void setSegmentDeadline(Time d) { segmentDeadline_ = d; }
  // The next final MO status reported is NAME, whatever the modem found
  // (queued, one per message). Only an intact message reported as
  // "mo_ack_received" reaches the service.
  void forceMoStatus(std::string name) { forcedStatus_.push_back(std::move(name)); }
  // The next message announced suffers `fault` at its `segment`-th request
  // (from 1).
  void moFault(MoFault fault, unsigned segment) { pendingFault_ = {fault, segment}; }
  // The id the next accepted MO message gets (0 to 255; then counting on).
  void setNextMoId(int id) { nextMoId_ = id & 0xFF; }
  // A message from the service; it leaves when the modem is on the network.
  void sendMt(world::World& w, int topic, std::string_view payload, const MtOptions& options);

  // ---- what it saw ----
  Power power() const { return power_; }
  const std::string& operationalState() const { return opState_; }
  const Version& activeApi() const { return activeApi_; }
  unsigned powerUps() const { return powerUps_; }
  // Every character the MCU sent on the line (powered or not), as decoded
  // at 230400 8N1, and how many came with a framing or parity error.
  // The record keeps the last limits.received or so: received() is what
  // is left, from receivedDropped() characters on.
  const std::string& received() const { return received_; }
  std::size_t receivedDropped() const { return receivedDropped_; }
  unsigned badCharacters() const { return badCharacters_; }
  // The latest requests (within limits).
  const std::deque<Request>& requests() const { return requests_; }
  // Forgets the received characters and the requests.
  void clearRecords();
  // "GET apiVersion", "PUT operationalState", ... in order.
  std::vector<std::string> requestLines() const;
  // The last request naming NAME; null if none.
  const Request* lastRequest(std::string_view name) const;
  // What expect-modem waits for: `text` in what it received from
  // character `from` on (counted from the first, dropped ones too).
  world::Watch watchFor(std::string text, std::size_t from) const;
  // MO messages announced and not yet reported; whether an MT message is
  // on its way to the MCU.
  std::size_t moPending() const { return moQueue_.size(); }
  bool mtBusy() const { return mt_.has_value(); }

 private:
  struct CommandDef;
  static const CommandDef* findCommand(std::string_view name);

  // The requests it takes, one handler each.
  Answer getApiVersion(world::World& w, json_object* body);
  Answer putApiVersion(world::World& w, json_object* body);
  Answer getOperationalState(world::World& w, json_object* body);
  Answer putOperationalState(world::World& w, json_object* body);
  Answer getHwInfo(world::World& w, json_object* body);
  Answer getSimConfig(world::World& w, json_object* body);
  Answer putSimConfig(world::World& w, json_object* body);
  Answer getProvisioningStatus(world::World& w, json_object* body);
  Answer getSimStatus(world::World& w, json_object* body);
  Answer getErrorLog(world::World& w, json_object* body);
  Answer getPccConfig(world::World& w, json_object* body);
  Answer putPccConfig(world::World& w, json_object* body);
  Answer getServiceConfig(world::World& w, json_object* body);
  Answer putServiceConfig(world::World& w, json_object* body);
  Answer getMessageProvisioning(world::World& w, json_object* body);
  Answer putGnssPosition(world::World& w, json_object* body);
  Answer putMessageOriginate(world::World& w, json_object* body);
  Answer putMessageOriginateSegment(world::World& w, json_object* body);

  void lineFromBoard(world::World& w, Time t);
  Answer answer(world::World& w, const Request& req);
  void update(world::World& w);
  void startBoot(world::World& w, bool spontaneous);
  void startShutdown(world::World& w);
  void off(world::World& w);
  // A line leaves at `at` (or when the line before it is out), unless the
  // modem has lost power or rebooted by then.
  void transmit(world::World& w, Time at, std::string text);
  void sendNow(world::World& w, std::string_view bytes);
  // A whole line now: noted, sent with its CR, duplicated if asked.
  void sendLine(world::World& w, const std::string& text);
  void record(Request req);
  void sendProvisioning(world::World& w);
  std::string signalJson() const;
  std::string provisioningStatusJson() const;
  std::string topicsJson() const;

  Power power_ = Power::Off;
  bool supply_ = false, enable_ = false, on_ = false;  // the MCU's lines
  std::uint64_t epoch_ = 0;  // moves on at every power-up, power-down and boot
  unsigned powerUps_ = 0;
  std::string opState_ = "inactive";
  Version activeApi_{};
  std::string simInterface_ = "internal";
  std::string pccConfig_ = "{}";
  std::string serviceConfig_ = "{}";
  Time txFree_ = 0;
  Time answerAt_ = 0;  // when the answer to the request in hand leaves

  std::string rxLine_;
  bool rxOverlong_ = false;
  std::string received_;
  std::size_t receivedDropped_ = 0;
  unsigned badCharacters_ = 0;
  bool boardLineMatches_ = true;  // the last character came at our settings
  std::deque<Request> requests_;
  std::size_t requestBytes_ = 0;

  std::map<std::string, std::deque<Answer>> overrides_;
  std::set<std::string> silent_;
  bool silentAll_ = false;
  std::map<std::string, Time> delays_;
  std::map<std::string, std::deque<Time>> duplicates_;

  // ---- message originate ----
  struct MoJob {
    int topic = 0;
    int id = 0;
    std::size_t length = 0;
    std::optional<long long> reference;
    std::string data;       // what the MCU gave, from the start
    unsigned requests = 0;  // segment requests made
    bool awaiting = false;  // a request is out
    std::size_t reqStart = 0, reqLength = 0;
    bool reqOutside = false;  // the request is the range fault's
    std::uint64_t token = 0;  // the request its deadline belongs to
    std::optional<std::pair<MoFault, unsigned>> fault;
  };
  void requestSegment(world::World& w);
  // Reports the head message at `at` ("" : the modem's own verdict).
  void finishMo(world::World& w, Time at, std::string status);
  void afterMo(world::World& w, Time at);
  std::deque<MoJob> moQueue_;
  bool moReporting_ = false;  // a final status on its way; the next waits for it
  std::uint64_t moToken_ = 0;
  int nextMoId_ = 0;
  std::size_t segmentSize_ = kDefaultSegmentSize;
  Time segmentDeadline_ = kDefaultSegmentDeadline;
  std::deque<std::string> forcedStatus_;
  std::optional<std::pair<MoFault, unsigned>> pendingFault_;

  // ---- message terminate ----
  struct MtJob {
    bool fromService = false;
    std::vector<std::string> lines;
    std::size_t next = 0;
  };
  void pumpMt(world::World& w);
  // A boot or power-down loses what the modem held (not what the service holds).
  void forgetMessages();
  void sendMtLine(world::World& w);
  std::optional<MtJob> mt_;
  std::deque<MtMessage> loopbackMt_;  // MO messages on their way back in loopback
  int nextMtId_ = 0;
  Time mtReadyAt_ = 0;

  SatelliteService service_;
};

}  // namespace modem
