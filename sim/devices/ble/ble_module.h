// The BLE module, outside the MCU: a Bluetooth stack on a network
// co-processor, speaking the host library's packets (sl_bt_wire.h) on
// USART1 at 115200 8N1 with RTS/CTS. It is powered while the MCU holds its
// power line (D7) low and runs while the reset line (A15) is high; a boot
// time after both it sends the system boot event. It holds the GATT
// database the host builds (services, characteristics, their properties,
// values and handles), one advertising set, and one connection to the
// phone (ble_phone.h), whose operations it relays to the host as events
// at the pace of the link: one ATT operation at a time, each at a
// connection event. Its embedded default: fitted, no phone near.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_table.h"
#include "sl_bt_wire.h"
#include "world.h"

namespace sim::ble {

using world::Time;
using Bytes = std::vector<std::uint8_t>;

// The module's control lines (board table).
inline constexpr board::PinRef kPowerPin = board::kBlePowerPin;  // low: powered
inline constexpr board::PinRef kResetPin = board::kBleResetPin;  // low: held in reset

// Command names as the transcript and the fault actions give them.
std::string_view commandName(std::uint32_t id);
std::optional<std::uint32_t> commandByName(std::string_view name);
std::string_view eventName(std::uint32_t id);

struct Attribute {
  std::uint16_t handle = 0;  // the value's handle (a service: its declaration's)
  bool service = false;
  Bytes uuid;  // least significant byte first
  std::uint16_t serviceHandle = 0;
  std::uint16_t properties = 0;
  std::uint8_t valueType = 0;
  std::uint16_t maxLength = 0;
  Bytes value;
  bool advertised = false;
  bool started = false;
  std::uint16_t clientConfig = 0;  // the phone's notify (1) / indicate (2) flags
};

// A request the module passed to the host and the phone waits on.
struct PendingAtt {
  bool read = false;
  std::uint16_t handle = 0;
  std::uint8_t opcode = 0;
  std::function<void(std::uint8_t error, Bytes value)> done;
  Time since = 0;
};

class Phone;

class Module : public world::UartDevice {
 public:
  static constexpr int kUart = 1;
  static constexpr Time kBootTime = 300 * world::kMs;  // reset released to the boot event
  static constexpr Time kAnswerTime = 1 * world::kMs;  // a command's last byte to its response
  static constexpr std::uint16_t kMaxMtu = 247;
  static constexpr std::uint16_t kDefaultMtu = 23;
  static constexpr Time kAttTimeout = 30 * world::kSec;  // ATT's own transaction time-out

  enum class Power { Off, Booting, Up };

  struct Identity {
    std::uint8_t address[6] = {0x84, 0x2E, 0x14, 0x31, 0xC7, 0x5A};  // most significant first
    std::uint32_t version[3] = {2, 4, 1};                            // the module application's
    std::string boardName = "BRD4314A";
  };

  // Faults of the module's side of the line.
  struct Faults {
    bool silent = false;        // takes commands, answers nothing, sends no events
    bool ctsHeld = false;       // takes no bytes from the MCU
    unsigned truncateNext = 0;  // packets to send cut short
    std::map<std::uint32_t, std::uint16_t> errorNext;  // command (0: any) -> result
    std::map<std::uint32_t, unsigned> dropNext;        // command (0: any) -> responses to drop
  };

  const world::LineSettings line{115200, 8, 'N', 1};
  Identity identity;
  Faults faults;

  Module();
  ~Module() override;

  // ---- the wire ----
  void fromBoard(world::World& w, Time t, std::uint16_t value,
                 const world::LineSettings& boardLine) override;
  bool watchesPins() const override { return true; }
  void boardPinChanged(world::World& w, board::PinRef pin, bool level, Time t) override;
  void boardStopped(world::World& w) override;
  void powerCycled(world::World& w) override;

  // ---- the controls ----
  Phone& phone() { return *phone_; }
  // Bytes as they stand, now, if powered.
  void sendRaw(world::World& w, const Bytes& bytes);
  // An event the host library has no name for.
  void sendUnknownEvent(world::World& w);
  // Observers: every byte sent (for tests) and notes for the transcript.
  std::function<void(Time, std::uint8_t)> onSend;

  // ---- what it holds ----
  Power power() const { return power_; }
  unsigned boots() const { return boots_; }
  // The live (committed) database, in handle order.
  const std::vector<Attribute>& database() const { return live_; }
  const Attribute* attribute(std::uint16_t handle) const;
  bool advertising() const;
  // Connection state as the module keeps it; handle 0: none.
  struct Link {
    std::uint8_t handle = 0;
    Time start = 0;
    std::uint16_t interval = 36;  // 1.25 ms units, as the phone opens it
    std::uint16_t latency = 0;
    std::uint16_t timeout = 500;  // 10 ms units
    std::uint16_t mtu = kDefaultMtu;
    bool closing = false;
  };
  const Link& link() const { return link_; }
  // Every command taken ("gattdb_commit") and event sent ("evt system_boot"),
  // in order, for expect-ble.
  const std::string& log() const { return log_; }

  // ---- for the phone ----
  // The next connection event at or after `t`.
  Time nextConnectionEvent(Time t) const;
  bool openLink(world::World& w, const std::uint8_t peer[6], std::uint16_t mtu);
  void exchangeMtu(world::World& w, std::uint16_t mtu);
  void closeLink(world::World& w, std::uint16_t reason);
  // An ATT read or write of the phone's, arrived at a connection event now;
  // `done` runs when the answer reaches the phone.
  void attRead(world::World& w, std::uint16_t handle, std::uint8_t opcode, std::uint16_t offset,
               std::function<void(std::uint8_t, Bytes)> done);
  void attWrite(world::World& w, std::uint16_t handle, const Bytes& value,
                std::function<void(std::uint8_t, Bytes)> done);
  // The phone's client configuration of a characteristic.
  void attSubscribe(world::World& w, std::uint16_t handle, std::uint16_t flags,
                    std::function<void(std::uint8_t, Bytes)> done);
  // ATT transactions that never got the host's answer.
  unsigned attStalls() const { return attStalls_; }

 private:
  void update(world::World& w);
  void off(world::World& w);
  void boot(world::World& w);
  void take(world::World& w, std::uint32_t header, std::span<const std::uint8_t> payload);
  void respond(world::World& w, std::uint32_t id, const Bytes& payload);
  void sendEvent(world::World& w, std::uint32_t id, const Bytes& payload);
  void sendPacket(world::World& w, std::uint32_t id, const Bytes& payload, Time at);
  void sendBytes(world::World& w, const Bytes& bytes, Time at);
  void note(world::World& w, const std::string& text);
  // A world event that lapses when the module powers down or reboots.
  void later(world::World& w, Time t, std::function<void()> fn);
  void linkEvent(world::World& w, Time t, std::function<void()> fn);
  Attribute* findLive(std::uint16_t handle);
  void askHost(world::World& w, PendingAtt request, std::uint32_t event, const Bytes& payload);
  void dropLink();

  // command handlers: result and response fields
  std::uint16_t gattdbCommand(std::uint32_t id, bgapi::Reader& r, bgapi::Writer& out);
  std::uint16_t serverCommand(world::World& w, std::uint32_t id, bgapi::Reader& r,
                              bgapi::Writer& out);
  std::uint16_t advertiserCommand(std::uint32_t id, bgapi::Reader& r, bgapi::Writer& out);
  std::uint16_t connectionCommand(world::World& w, std::uint32_t id, bgapi::Reader& r);

  std::unique_ptr<Phone> phone_;
  Power power_ = Power::Off;
  bool powerLine_ = true;   // high: off
  bool resetLine_ = false;  // low: in reset
  std::uint64_t epoch_ = 0;
  unsigned boots_ = 0;
  Bytes rx_;
  Time txFree_ = 0;
  std::string log_;

  std::vector<Attribute> live_, session_;
  std::uint16_t sessionId_ = 0;
  bool sessionOpen_ = false;
  std::uint16_t nextHandle_ = 1;

  struct AdvertisingSet {
    bool dataGenerated = false;
    bool started = false;
    bool connectable = false;
  };
  std::map<std::uint8_t, AdvertisingSet> sets_;

  Link link_;
  std::uint8_t nextLinkHandle_ = 1;
  std::deque<PendingAtt> pending_;  // at most one: ATT is one at a time
  unsigned attStalls_ = 0;
};

}  // namespace sim::ble
