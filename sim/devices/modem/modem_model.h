// The satellite modem, outside the MCU: an IMT modem speaking the JSPR line
// protocol on UART4 at 230400 8N1. It lives in the world, so it survives MCU
// resets; its power follows the MCU's supply, enable and on lines (board
// table), it drives BOOTED high a boot time after power-up and says
// "299 bootInfo {...}" after every boot. Requests are "GET|PUT name {json}"
// lines ended by CR; it answers "200 name {json}" or an error code (400
// malformed, 404 unknown command, 405 verb not taken) and sends events as
// "299 name {json}". Its embedded default is a working modem with a good
// signal on an account provisioned for topics 244 and 247.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

  enum class Power { Off, Booting, Up, ShuttingDown };

  struct Answer {
    int code = 0;      // 0: none
    std::string text;  // the JSON (or whatever an override says)
  };

  const world::LineSettings line{230400, 8, 'N', 1};
  Settings settings;

  // ---- the wire ----
  void fromBoard(world::World& w, Time t, std::uint16_t value,
                 const world::LineSettings& boardLine) override;
  bool answersAtOnce() const override { return true; }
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

  // ---- what it saw ----
  Power power() const { return power_; }
  const std::string& operationalState() const { return opState_; }
  const Version& activeApi() const { return activeApi_; }
  unsigned powerUps() const { return powerUps_; }
  // Every character the MCU sent on the line (powered or not), as decoded
  // at 230400 8N1, and how many came with a framing or parity error.
  const std::string& received() const { return received_; }
  unsigned badCharacters() const { return badCharacters_; }
  const std::vector<Request>& requests() const { return requests_; }
  // "GET apiVersion", "PUT operationalState", ... in order.
  std::vector<std::string> requestLines() const;
  // The last request naming NAME; null if none.
  const Request* lastRequest(std::string_view name) const;
  // What expect-modem waits for: `text` in received() from `from` on.
  world::Watch watchFor(std::string text, std::size_t from) const;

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
  unsigned badCharacters_ = 0;
  std::vector<Request> requests_;

  std::map<std::string, std::deque<Answer>> overrides_;
  std::set<std::string> silent_;
  bool silentAll_ = false;
  std::map<std::string, Time> delays_;

  // Message originate and terminate (their segments, statuses and the
  // account's queues) join here and in the command table.
};

}  // namespace modem
