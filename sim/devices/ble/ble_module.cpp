/*
 * Simulates a Bluetooth module on the board's UART, between the host firmware and a simulated
 * phone. Bytes from the board collect in rx_ until a whole packet is there; take() then runs the
 * command through the handler for its class and sends one response. The phone enters through
 * openLink and the att methods, which answer from the live database or queue a request for the
 * host. Timers go through later() or linkEvent(), which drop callbacks that outlived the power
 * cycle or link they were made for. Database edits build up in session_ and reach live_ on commit.
 */
#include "ble_module.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ble_phone.h"
#include "hal_sim.h"

namespace sim::ble {
namespace {

using bgapi::Reader;
using bgapi::Writer;
using world::World;

// Result codes the module answers with (the host library's values).
constexpr std::uint16_t kOk = 0x0000;
constexpr std::uint16_t kInvalidState = 0x0002;
constexpr std::uint16_t kNotSupported = 0x000F;
constexpr std::uint16_t kNoMoreResource = 0x0019;
constexpr std::uint16_t kInvalidParameter = 0x0021;
constexpr std::uint16_t kInvalidHandle = 0x0022;
constexpr std::uint16_t kNotFound = 0x0024;

// These codes travel to the phone in ATT answers, unlike the results above, which go to the host.
constexpr std::uint8_t kAttInvalidLength = 0x0D;
constexpr std::uint8_t kAttWriteNotPermitted = 0x03;
constexpr std::uint8_t kAttReadNotPermitted = 0x02;
constexpr std::uint8_t kAttInvalidOffset = 0x07;

// Value types select who holds the value. Type 1 has to be exactly maxLength bytes long and type 3
// is kept by the host, so reads and writes of it are forwarded. The remaining valid type, 2, may
// have any length up to maxLength.
constexpr std::uint8_t kFixedLength = 1;
constexpr std::uint8_t kUserManaged = 3;
constexpr std::uint16_t kPropWrite = 0x08;
constexpr std::uint16_t kPropRead = 0x02;

// Advertising set handles therefore run from 0 to 3.
constexpr std::size_t kMaxSets = 4;

struct Named {
  std::uint32_t id;
  std::string_view name;
};
// A command missing here is answered with kNotSupported even if a handler has a branch for it. The
// names appear in the log and are what a scenario writes after command-error or drop-response.
constexpr std::array kCommands{
    Named{bgapi::cmd::kDfuFlashSetAddress, "dfu_flash_set_address"},
    Named{bgapi::cmd::kDfuFlashUpload, "dfu_flash_upload"},
    Named{bgapi::cmd::kDfuFlashUploadFinish, "dfu_flash_upload_finish"},
    Named{bgapi::cmd::kSystemGetIdentityAddress, "system_get_identity_address"},
    Named{bgapi::cmd::kAdvertiserCreateSet, "advertiser_create_set"},
    Named{bgapi::cmd::kAdvertiserDeleteSet, "advertiser_delete_set"},
    Named{bgapi::cmd::kAdvertiserStop, "advertiser_stop"},
    Named{bgapi::cmd::kLegacyAdvertiserGenerateData, "legacy_advertiser_generate_data"},
    Named{bgapi::cmd::kLegacyAdvertiserStart, "legacy_advertiser_start"},
    Named{bgapi::cmd::kConnectionSetParameters, "connection_set_parameters"},
    Named{bgapi::cmd::kConnectionClose, "connection_close"},
    Named{bgapi::cmd::kGattServerFindAttribute, "gatt_server_find_attribute"},
    Named{bgapi::cmd::kGattServerReadAttributeValue, "gatt_server_read_attribute_value"},
    Named{bgapi::cmd::kGattServerWriteAttributeValue, "gatt_server_write_attribute_value"},
    Named{bgapi::cmd::kGattServerSendUserReadResponse, "gatt_server_send_user_read_response"},
    Named{bgapi::cmd::kGattServerSendUserWriteResponse, "gatt_server_send_user_write_response"},
    Named{bgapi::cmd::kGattServerSendNotification, "gatt_server_send_notification"},
    Named{bgapi::cmd::kGattDbNewSession, "gattdb_new_session"},
    Named{bgapi::cmd::kGattDbAddService, "gattdb_add_service"},
    Named{bgapi::cmd::kGattDbAddUuid16Characteristic, "gattdb_add_uuid16_characteristic"},
    Named{bgapi::cmd::kGattDbAddUuid128Characteristic, "gattdb_add_uuid128_characteristic"},
    Named{bgapi::cmd::kGattDbStartService, "gattdb_start_service"},
    Named{bgapi::cmd::kGattDbCommit, "gattdb_commit"},
    Named{bgapi::cmd::kUserMessageToTarget, "user_message_to_target"},
    Named{bgapi::cmd::kUserResetToDfu, "user_reset_to_dfu"},
};
// An event missing here is still sent, but its log line holds an empty name.
constexpr std::array kEvents{
    Named{bgapi::evt::kDfuBoot, "dfu_boot"},
    Named{bgapi::evt::kDfuBootFailure, "dfu_boot_failure"},
    Named{bgapi::evt::kSystemBoot, "system_boot"},
    Named{bgapi::evt::kConnectionOpened, "connection_opened"},
    Named{bgapi::evt::kConnectionClosed, "connection_closed"},
    Named{bgapi::evt::kConnectionParameters, "connection_parameters"},
    Named{bgapi::evt::kConnectionPhyStatus, "connection_phy_status"},
    Named{bgapi::evt::kConnectionRemoteUsedFeatures, "connection_remote_used_features"},
    Named{bgapi::evt::kConnectionDataLength, "connection_data_length"},
    Named{bgapi::evt::kGattMtuExchanged, "gatt_mtu_exchanged"},
    Named{bgapi::evt::kGattServerUserReadRequest, "gatt_server_user_read_request"},
    Named{bgapi::evt::kGattServerCharacteristicStatus, "gatt_server_characteristic_status"},
    Named{bgapi::evt::kGattServerAttributeValue, "gatt_server_attribute_value"},
    Named{bgapi::evt::kGattServerUserWriteRequest, "gatt_server_user_write_request"},
};
// Both lookups stop at the first match, so a repeated id or name would hide the later row.
// Comparing each pair at compile time turns such a slip into a build error.
constexpr bool namesUnique() {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    for (std::size_t j = i + 1; j < kCommands.size(); ++j)
      if (kCommands[i].id == kCommands[j].id || kCommands[i].name == kCommands[j].name)
        return false;
  return true;
}
static_assert(namesUnique(), "one name per command");

template <class Table>
std::string_view nameIn(const Table& table, std::uint32_t id) {
  // Only the argument is masked, so bits outside the id, such as those a packet header carries, do
  // not disturb the match.
  for (const auto& n : table)
    if (n.id == (id & bgapi::kIdMask)) return n.name;
  return {};
}

// Payloads are built in stack arrays or viewed inside a received packet. Deferred callbacks need a
// copy that lives on after those are gone.
Bytes copyOf(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace

std::string_view commandName(std::uint32_t id) {
  return nameIn(kCommands, id);
}
std::optional<std::uint32_t> commandByName(std::string_view name) {
  for (const auto& n : kCommands)
    if (n.name == name) return n.id;
  return std::nullopt;
}
std::string_view eventName(std::uint32_t id) {
  return nameIn(kEvents, id);
}

Module::Module() : phone_(std::make_unique<Phone>(*this)) {}
// Deleting the phone through its unique_ptr needs the complete type, which ble_phone.h provides
// here.
Module::~Module() = default;

// ---- power ----

void Module::boardPinChanged(World& w, board::PinRef pin, bool level, Time) {
  if (pin == kPowerPin) {
    powerLine_ = level;
  } else if (pin == kResetPin) {
    resetLine_ = level;
  } else {
    return;
  }
  update(w);
}

// The lines float: the power switch's pull-up removes the supply.
void Module::boardStopped(World& w) {
  powerLine_ = true;
  resetLine_ = false;
  update(w);
}

// A power cycle leaves the control lines as a stopped board does, so the module stays off until
// the board drives both pins again.
void Module::powerCycled(World& w) {
  boardStopped(w);
}

void Module::update(World& w) {
  // The power line works inverted: the module runs while that line is low and reset is high. Only
  // a change of this combined state acts, so setting a pin to the level it already has does
  // nothing.
  const bool run = !powerLine_ && resetLine_;
  if (run && power_ == Power::Off) {
    power_ = Power::Booting;
    // The epoch has to move before later() captures it. If reset falls during the boot, off()
    // moves it again and the waiting boot is dropped.
    ++epoch_;
    later(w, w.now() + kBootTime, [this, &w] { boot(w); });
  } else if (!run && power_ != Power::Off) {
    off(w);
    note(w, "ble: off");
  }
}

void Module::off(World& w) {
  if (link_.handle != 0) {
    // The phone sees the link drop; no event reaches the host any more.
    dropLink();
    phone_->linkClosed(w, 0x08);
  }
  power_ = Power::Off;
  // Invalidates whatever later() has scheduled, including delayed link traffic and ATT time-outs.
  ++epoch_;
  rx_.clear();
  live_.clear();
  session_.clear();
  sessionOpen_ = false;
  sets_.clear();
  pending_.clear();
}

// Handle 0 means that there is no link. Waiting requests are discarded without calling their done
// functions, as the phone learns of the loss through linkClosed instead.
void Module::dropLink() {
  link_ = Link{};
  pending_.clear();
}

void Module::boot(World& w) {
  power_ = Power::Up;
  ++boots_;
  // off() clears this state too, but the reset-to-DFU command reaches this point without passing
  // through it.
  live_.clear();
  session_.clear();
  sessionOpen_ = false;
  // Numbering starts afresh, so a host that builds the same database after each boot gets the same
  // handles.
  nextHandle_ = 1;
  sets_.clear();
  link_ = Link{};
  pending_.clear();
  Bytes p;
  // The fields written below fill this exactly: 8 bytes of version, 4 for the bootloader, 2 for
  // the hardware and 4 for the hash.
  std::array<std::uint8_t, 18> b{};
  Writer wr(b);
  wr.u16(7);  // stack version 7.1.0, build 221
  wr.u16(1);
  wr.u16(0);
  wr.u16(221);
  wr.u32(0x00020000);  // bootloader
  wr.u16(0x0101);      // hardware
  wr.u32(0x5EB00C21);  // hash
  sendEvent(w, bgapi::evt::kSystemBoot, copyOf(std::span(b).first(wr.size())));
}

void Module::later(World& w, Time t, std::function<void()> fn) {
  // The world keeps the callback and a stale one does nothing, but it still reads epoch_ through
  // this. The module therefore has to exist for as long as the world may run its timers.
  w.at(t, [this, epoch = epoch_, fn = std::move(fn)] {
    if (epoch == epoch_) fn();
  });
}

// ---- the wire ----

void Module::fromBoard(World& w, Time, std::uint16_t value, const world::LineSettings& boardLine) {
  // Bytes that arrive while the module is off, booting or holding CTS are discarded, not kept for
  // later.
  if (power_ != Power::Up || faults.ctsHeld) return;
  const hal_sim::Received rc = hal_sim::decodeCharacter(boardLine, line, value);
  rx_.push_back(static_cast<std::uint8_t>(rc.word));
  // Removing garbage can leave a complete packet at the front, so scanning goes on until more
  // bytes are needed.
  for (;;) {
    const auto s = bgapi::scan(rx_);
    if (s.kind == bgapi::Scan::NeedMore) break;
    if (s.kind == bgapi::Scan::Garbage) {
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(s.size));
      continue;
    }
    // The packet is copied out before the buffer is erased, because take() and its handlers work
    // on a view of it.
    const Bytes packet(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(s.size));
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(s.size));
    // Events travel from module to host, so one arriving from the board is consumed without an
    // answer.
    if (!bgapi::isEvent(s.header)) take(w, s.header, std::span(packet).subspan(bgapi::kHeaderSize));
  }
}

void Module::note(World& w, const std::string& text) {
  w.deviceNote(text);
}

void Module::sendBytes(World& w, const Bytes& bytes, Time at) {
  const Time frame = hal_sim::frameTime(line);
  // Output is serialised: a packet starts no earlier than the end of the one before. With 87 µs a
  // character, a free time of 1000 and a request for 500, two bytes arrive at 1087 and 1174, and
  // 1174 becomes the new free time.
  Time t = std::max({txFree_, at, w.now()});
  for (std::uint8_t b : bytes) {
    t += frame;
    w.sendToBoard(kUart, t, b, line);
    if (onSend) onSend(t, b);
  }
  txFree_ = t;
}

void Module::sendPacket(World& w, std::uint32_t id, const Bytes& payload, Time at) {
  // Silence acts at the last step, after sendEvent has logged the event. Packets suppressed here
  // do not use up the truncation count.
  if (faults.silent) return;
  std::array<std::uint8_t, bgapi::kMaxPacket> out;
  const std::size_t n = bgapi::encode(id, payload, out);
  if (n == 0) return;
  Bytes bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  if (faults.truncateNext > 0) {
    --faults.truncateNext;
    // The header still announces the full payload while half of it follows, so 7 payload bytes
    // shrink to 3 and the receiver is left waiting. A packet without payload goes out whole.
    bytes.resize(bgapi::kHeaderSize + payload.size() / 2);
  }
  sendBytes(w, bytes, at);
}

void Module::respond(World& w, std::uint32_t id, const Bytes& payload) {
  sendPacket(w, id, payload, w.now() + kAnswerTime);
}

void Module::sendEvent(World& w, std::uint32_t id, const Bytes& payload) {
  if (power_ != Power::Up) return;
  // This log is what expect-ble searches. A line says that the module raised the event, even when
  // a fault keeps its bytes off the wire.
  log_ += "evt ";
  log_ += eventName(id);
  log_ += '\n';
  note(w, std::string("ble: < ") + std::string(eventName(id)));
  sendPacket(w, id, payload, w.now());
}

void Module::sendRaw(World& w, const Bytes& bytes) {
  // Raw bytes are allowed during boot, unlike events, and bypass the silent and truncate faults as
  // well as the log.
  if (power_ == Power::Off) return;
  sendBytes(w, bytes, w.now());
}

void Module::sendUnknownEvent(World& w) {
  if (power_ != Power::Up) return;
  log_ += "evt unknown\n";
  sendPacket(w, bgapi::eventId(0x55, 0x07), Bytes{1, 2, 3}, w.now());
}

// ---- commands ----

void Module::take(World& w, std::uint32_t header, std::span<const std::uint8_t> payload) {
  // Logging comes first, so a scenario can see a command that is then dropped. After that come the
  // reset, the drop faults, the handler, the error faults and the response, and the order decides
  // which fault affects what.
  const std::uint32_t id = header & bgapi::kIdMask;
  const std::string_view name = commandName(id);
  log_ += name.empty() ? std::string_view("unknown_command") : name;
  log_ += '\n';
  note(w, std::string("ble: > ") +
              (name.empty() ? std::string("unknown command") : std::string(name)));
  // A reset gets no response and uses up no fault. The host sees the system_boot event once the
  // boot time has passed.
  if (id == bgapi::cmd::kUserResetToDfu) {
    // Its update loader is not modelled: it restarts as it was.
    power_ = Power::Booting;
    ++epoch_;
    later(w, w.now() + kBootTime, [this, &w] { boot(w); });
    return;
  }
  // A fault for this very command goes before one for any command, and a single command uses up at
  // most one. A count of 2 swallows two commands and lets the third through. Dropped commands have
  // no effect on the module.
  for (std::uint32_t key : {id, 0u}) {
    if (auto it = faults.dropNext.find(key); it != faults.dropNext.end()) {
      if (--it->second == 0) faults.dropNext.erase(it);
      return;
    }
  }
  // The first two bytes are reserved for the result, which is known only after the handler has
  // appended its own output behind them.
  std::array<std::uint8_t, bgapi::kMaxPayload> out{};
  Writer wr(out);
  wr.u16(0);  // the result, set below
  Reader r(payload);
  std::uint16_t result = kOk;
  const std::uint8_t cls = bgapi::classOf(id);
  if (name.empty()) {
    result = kNotSupported;
  } else if (cls == bgapi::cls::kGattDb) {
    result = gattdbCommand(id, r, wr);
  } else if (cls == bgapi::cls::kGattServer) {
    result = serverCommand(w, id, r, wr);
  } else if (cls == bgapi::cls::kAdvertiser || cls == bgapi::cls::kLegacyAdvertiser) {
    result = advertiserCommand(id, r, wr);
  } else if (cls == bgapi::cls::kConnection) {
    result = connectionCommand(w, id, r);
  } else if (id == bgapi::cmd::kSystemGetIdentityAddress) {
    // The address is stored with its highest byte first and goes out lowest byte first.
    for (int i = 5; i >= 0; --i) wr.u8(identity.address[i]);
    wr.u8(0);  // public address
  } else if (id == bgapi::cmd::kUserMessageToTarget) {
    const auto ask = r.array8();
    std::array<std::uint8_t, 32> answer{};
    Writer a(answer);
    // A one-byte request selects the answer: 1 for the version words, 2 for the board name cut to
    // 17 characters. Other requests are refused.
    if (ask.size() == 1 && ask[0] == 1) {
      for (std::uint32_t v : identity.version) a.u32(v);
    } else if (ask.size() == 1 && ask[0] == 2) {
      a.bytes({reinterpret_cast<const std::uint8_t*>(identity.boardName.data()),
               std::min<std::size_t>(identity.boardName.size(), 17)});
    } else {
      result = kInvalidParameter;
    }
    wr.array8(std::span(answer).first(a.size()));
  } else {
    result = kNotSupported;  // the update loader's commands outside it
  }
  // The reader remembers running past the end, so a payload too short for its fields overrides
  // whatever the handler returned.
  if (!r.ok()) result = kInvalidParameter;
  // The handler has already run, so an injected error changes the answer and not what the command
  // did.
  for (std::uint32_t key : {id, 0u}) {
    if (auto it = faults.errorNext.find(key); it != faults.errorNext.end()) {
      result = it->second;
      faults.errorNext.erase(it);
      break;
    }
  }
  // A failed command answers with its two result bytes alone. Starting the writer again discards
  // anything the handler had written.
  if (result != kOk) wr = Writer(out), wr.u16(0);
  out[0] = static_cast<std::uint8_t>(result);
  out[1] = static_cast<std::uint8_t>(result >> 8);
  respond(w, id, copyOf(std::span(out).first(wr.size())));
}

std::uint16_t Module::gattdbCommand(std::uint32_t id, Reader& r, Writer& out) {
  if (id == bgapi::cmd::kGattDbNewSession) {
    if (sessionOpen_) return kInvalidState;
    sessionOpen_ = true;
    // A session starts from the committed database, so a later one extends it instead of replacing
    // it.
    session_ = live_;
    // Each session gets a new number, which makes commands carrying the id of an earlier one fail
    // with kInvalidHandle.
    out.u16(++sessionId_);
    return kOk;
  }
  const std::uint16_t session = r.u16();
  if (!sessionOpen_ || session != sessionId_) return kInvalidHandle;
  if (id == bgapi::cmd::kGattDbAddService) {
    Attribute a;
    a.service = true;
    const std::uint8_t type = r.u8();
    a.advertised = (r.u8() & 1) != 0;
    a.uuid = copyOf(r.array8());
    if (type > 1 || (a.uuid.size() != 2 && a.uuid.size() != 16)) return kInvalidParameter;
    // Services and characteristics draw on the same counter. A service takes one handle and is its
    // own serviceHandle.
    a.handle = nextHandle_++;
    a.serviceHandle = a.handle;
    session_.push_back(a);
    out.u16(a.handle);
    return kOk;
  }
  if (id == bgapi::cmd::kGattDbAddUuid16Characteristic ||
      id == bgapi::cmd::kGattDbAddUuid128Characteristic) {
    Attribute a;
    a.serviceHandle = r.u16();
    a.properties = r.u16();
    (void)r.u16();  // security
    (void)r.u8();   // flags
    // The UUID has no length prefix in this command. Its size follows from the command id, and the
    // buffer has to have that size before it is filled.
    a.uuid.resize(id == bgapi::cmd::kGattDbAddUuid16Characteristic ? 2 : 16);
    r.bytes(a.uuid);
    a.valueType = r.u8();
    a.maxLength = r.u16();
    a.value = copyOf(r.array8());
    auto svc = std::find_if(session_.begin(), session_.end(), [&](const Attribute& s) {
      return s.service && s.handle == a.serviceHandle;
    });
    // The service has to belong to this session and must not have been started, as starting it
    // closes it to further characteristics.
    if (svc == session_.end()) return kInvalidHandle;
    if (svc->started) return kInvalidState;
    if (a.valueType < 1 || a.valueType > 3 || a.value.size() > a.maxLength)
      return kInvalidParameter;
    // Declaration, value and, for notify or indicate, the client configuration.
    a.handle = static_cast<std::uint16_t>(nextHandle_ + 1);
    // With the next handle at 5, the declaration is 5 and the value 6. With notify or indicate the
    // configuration takes 7 and the counter moves to 8, otherwise it moves to 7. The host is given
    // the value's handle.
    nextHandle_ = static_cast<std::uint16_t>(nextHandle_ + ((a.properties & 0x30) ? 3 : 2));
    session_.push_back(a);
    out.u16(a.handle);
    return kOk;
  }
  if (id == bgapi::cmd::kGattDbStartService) {
    const std::uint16_t service = r.u16();
    for (auto& a : session_)
      if (a.service && a.handle == service) {
        a.started = true;
        return kOk;
      }
    return kInvalidHandle;
  }
  if (id == bgapi::cmd::kGattDbCommit) {
    // The copy replaces the whole table, so pointers obtained from findLive do not survive a
    // commit.
    live_ = session_;
    sessionOpen_ = false;
    return kOk;
  }
  return kNotSupported;
}

// Matches value handles alone. The handle of a service, a declaration or a client configuration
// gives nullptr.
Attribute* Module::findLive(std::uint16_t handle) {
  for (auto& a : live_)
    if (!a.service && a.handle == handle) return &a;
  return nullptr;
}

const Attribute* Module::attribute(std::uint16_t handle) const {
  // The search changes nothing, so casting const away lets both versions share it.
  return const_cast<Module*>(this)->findLive(handle);
}

std::uint16_t Module::serverCommand(World& w, std::uint32_t id, Reader& r, Writer& out) {
  if (id == bgapi::cmd::kGattServerFindAttribute) {
    const std::uint16_t start = r.u16();
    const Bytes uuid = copyOf(r.array8());
    // Returns the first match at or above start, so a host can find a repeated UUID by asking
    // again from the last handle plus one.
    for (const auto& a : live_)
      if (!a.service && a.handle >= start && a.uuid == uuid) {
        out.u16(a.handle);
        return kOk;
      }
    return kNotFound;
  }
  if (id == bgapi::cmd::kGattServerReadAttributeValue ||
      id == bgapi::cmd::kGattServerWriteAttributeValue) {
    Attribute* a = findLive(r.u16());
    const std::uint16_t offset = r.u16();
    if (a == nullptr) return kInvalidHandle;
    if (a->valueType == kUserManaged) return kInvalidState;
    if (id == bgapi::cmd::kGattServerReadAttributeValue) {
      // An offset equal to the length is valid and yields an empty value.
      if (offset > a->value.size()) return kInvalidParameter;
      out.array8(std::span(a->value).subspan(offset));
      return kOk;
    }
    const auto v = r.array8();
    // A write may start at the end of the value but not beyond it, which rules out gaps.
    if (offset > a->value.size() || offset + v.size() > a->maxLength) return kInvalidParameter;
    // For a fixed length of 4, offset 0 needs 4 bytes and offset 2 needs 2: the write has to end
    // at the last byte.
    if (a->valueType == kFixedLength && offset + v.size() != a->maxLength) return kInvalidParameter;
    // A write can lengthen the value but does not shorten it. Three bytes at offset 2 of a 6-byte
    // value replace bytes 2 to 4 and leave the length at 6.
    a->value.resize(std::max(a->value.size(), offset + v.size()));
    std::copy(v.begin(), v.end(), a->value.begin() + offset);
    return kOk;
  }
  const std::uint8_t connection = r.u8();
  const std::uint16_t handle = r.u16();
  // The test for 0 is needed because link_.handle is also 0 while no phone is connected. A closing
  // link is refused as if it were already gone.
  if (connection == 0 || connection != link_.handle || link_.closing) return kInvalidHandle;
  if (id == bgapi::cmd::kGattServerSendNotification) {
    Attribute* a = findLive(handle);
    const Bytes v = copyOf(r.array8());
    if (a == nullptr) return kInvalidHandle;
    // Bit 0 of the phone's subscription enables notifications, so one made for indications alone
    // does not pass.
    if ((a->clientConfig & 1) == 0) return kInvalidState;
    // A notification spends 3 bytes on opcode and handle, so an MTU of 23 leaves 20 for the value.
    if (v.size() > static_cast<std::size_t>(link_.mtu - 3)) return kInvalidParameter;
    linkEvent(w, nextConnectionEvent(w.now() + kAnswerTime),
              [this, &w, handle, v] { phone_->notified(w, handle, v); });
    return kOk;
  }
  if (id == bgapi::cmd::kGattServerSendUserReadResponse ||
      id == bgapi::cmd::kGattServerSendUserWriteResponse) {
    const bool read = id == bgapi::cmd::kGattServerSendUserReadResponse;
    const std::uint8_t error = r.u8();
    Bytes v;
    if (read) v = copyOf(r.array8());
    // Requests are answered strictly in order: the reply has to match the oldest one in both kind
    // and handle.
    if (pending_.empty() || pending_.front().read != read || pending_.front().handle != handle)
      return kInvalidState;
    PendingAtt p = std::move(pending_.front());
    // Taken off the queue now, not when the phone gets the answer, so that the time-out in askHost
    // sees it as answered.
    pending_.pop_front();
    std::size_t sent = 0;
    if (read) {
      // One ATT PDU: a read-by-type answer spends 3 more bytes on its
      // length and handle.
      const std::size_t room = link_.mtu - (p.opcode == 0x08 ? 4 : 1);
      // Longer values are cut, and the host is told how much went out. With an MTU of 23 that is
      // 22 bytes for a plain read and 19 for a read by type.
      if (v.size() > room) v.resize(room);
      sent = v.size();
      out.u16(static_cast<std::uint16_t>(sent));
    }
    linkEvent(w, nextConnectionEvent(w.now() + kAnswerTime),
              [done = std::move(p.done), error, v] { done(error, v); });
    return kOk;
  }
  return kNotSupported;
}

std::uint16_t Module::advertiserCommand(std::uint32_t id, Reader& r, Writer& out) {
  if (id == bgapi::cmd::kAdvertiserCreateSet) {
    // The lowest free handle is reused, and a fifth set is refused.
    for (std::uint8_t h = 0; h < kMaxSets; ++h)
      if (sets_.find(h) == sets_.end()) {
        sets_[h] = {};
        out.u8(h);
        return kOk;
      }
    return kNoMoreResource;
  }
  const std::uint8_t handle = r.u8();
  auto it = sets_.find(handle);
  if (it == sets_.end()) return kInvalidHandle;
  if (id == bgapi::cmd::kAdvertiserDeleteSet) {
    sets_.erase(it);
    return kOk;
  }
  if (id == bgapi::cmd::kAdvertiserStop) {
    // The generated data stays, so the set can be started again without producing it anew.
    it->second.started = false;
    return kOk;
  }
  const std::uint8_t mode = r.u8();
  if (id == bgapi::cmd::kLegacyAdvertiserGenerateData) {
    if (mode > 4) return kInvalidParameter;
    it->second.dataGenerated = true;
    return kOk;
  }
  if (id == bgapi::cmd::kLegacyAdvertiserStart) {
    // Starting needs data generated earlier for this same set.
    if (!it->second.dataGenerated) return kInvalidState;
    // Mode 2 makes the set connectable and mode 0 does not. A phone can connect only to a
    // connectable one.
    if (mode != 0 && mode != 2) return kInvalidParameter;
    it->second.started = true;
    it->second.connectable = mode == 2;
    return kOk;
  }
  return kNotSupported;
}

bool Module::advertising() const {
  if (power_ != Power::Up) return false;
  for (const auto& [h, s] : sets_)
    if (s.started && s.connectable) return true;
  return false;
}

// ---- the link ----

Time Module::nextConnectionEvent(Time t) const {
  // Intervals count units of 1.25 ms, and times are rounded up to the link's grid. From a start of
  // 0 with interval 24, a grid of 30000 µs, time 30000 stays as it is and 30001 becomes 60000.
  const Time interval = Time{link_.interval} * 1250;
  if (t <= link_.start) return link_.start;
  return link_.start + (t - link_.start + interval - 1) / interval * interval;
}

void Module::linkEvent(World& w, Time t, std::function<void()> fn) {
  // Work meant for one link must not reach the next. The handle is captured now and compared when
  // the timer fires, on top of the epoch check in later().
  later(w, t, [this, handle = link_.handle, fn = std::move(fn)] {
    if (link_.handle == handle && handle != 0) fn();
  });
}

std::uint16_t Module::connectionCommand(World& w, std::uint32_t id, Reader& r) {
  const std::uint8_t connection = r.u8();
  if (connection == 0 || connection != link_.handle) return kInvalidHandle;
  if (id == bgapi::cmd::kConnectionSetParameters) {
    const std::uint16_t minI = r.u16(), maxI = r.u16(), latency = r.u16(), timeout = r.u16();
    // In the units of the standard these limits are 7.5 ms to 4 s for the interval and 100 ms to
    // 32 s for the supervision time-out.
    if (minI < 6 || maxI > 3200 || minI > maxI || timeout < 10 || timeout > 3200)
      return kInvalidParameter;
    // The update takes effect some connection events on; the phone takes
    // the shortest interval offered.
    const Time at = nextConnectionEvent(w.now()) + 6 * Time{link_.interval} * 1250;
    // The host has its response long before this runs. Until then the link keeps its old timing:
    // at an interval of 30 ms the change comes 180 ms after the next connection event.
    linkEvent(w, at, [this, &w, minI, latency, timeout] {
      // The new grid is anchored on an event of the old one, so start has to be computed before
      // the interval changes.
      link_.start = nextConnectionEvent(w.now());
      link_.interval = minI;
      link_.latency = latency;
      link_.timeout = timeout;
      std::array<std::uint8_t, 16> b{};
      Writer e(b);
      e.u8(link_.handle);
      e.u16(minI);
      e.u16(latency);
      e.u16(timeout);
      e.u8(0);
      e.u16(27);
      sendEvent(w, bgapi::evt::kConnectionParameters, copyOf(std::span(b).first(e.size())));
    });
    return kOk;
  }
  if (id == bgapi::cmd::kConnectionClose) {
    if (link_.closing) return kInvalidState;
    // Set at once, so that notifications and user responses are refused while the link waits for
    // its last connection event.
    link_.closing = true;
    linkEvent(w, nextConnectionEvent(w.now() + kAnswerTime), [this, &w] { closeLink(w, 0x16); });
    return kOk;
  }
  return kNotSupported;
}

bool Module::openLink(World& w, const std::uint8_t peer[6], std::uint16_t mtu) {
  // One link at a time, and none without a started connectable set. The caller gets false and
  // nothing changes.
  if (!advertising() || link_.handle != 0) return false;
  std::uint8_t set = 0;
  for (auto& [h, s] : sets_)
    if (s.started && s.connectable) {
      s.started = false;  // a connection ends legacy advertising
      set = h;
      break;
    }
  link_ = Link{};
  link_.handle = nextLinkHandle_;
  // Handles run from 1 to 255 and wrap to 1, since 0 means no link. Consecutive links thus differ,
  // which linkEvent relies on.
  nextLinkHandle_ = static_cast<std::uint8_t>(nextLinkHandle_ == 255 ? 1 : nextLinkHandle_ + 1);
  link_.start = w.now();
  std::array<std::uint8_t, 16> b{};
  Writer e(b);
  for (int i = 5; i >= 0; --i) e.u8(peer[i]);
  e.u8(1);  // random address
  e.u8(0);  // we are the peripheral
  e.u8(link_.handle);
  e.u8(0xFF);  // no bonding
  e.u8(set);
  sendEvent(w, bgapi::evt::kConnectionOpened, copyOf(std::span(b).first(e.size())));
  // The buffer is used again from its beginning, which works because the first event already has
  // its own copy.
  Writer p(b);
  p.u8(link_.handle);
  p.u16(link_.interval);
  p.u16(link_.latency);
  p.u16(link_.timeout);
  p.u8(0);
  p.u16(27);
  sendEvent(w, bgapi::evt::kConnectionParameters, copyOf(std::span(b).first(p.size())));
  const Time interval = Time{link_.interval} * 1250;
  const std::uint8_t handle = link_.handle;
  // Spacing these by one interval gives the host a fixed order: opened and parameters at once,
  // then PHY and features, and the MTU exchange an interval later.
  linkEvent(w, link_.start + interval, [this, &w, handle] {
    sendEvent(w, bgapi::evt::kConnectionPhyStatus, Bytes{handle, 2});
    Bytes f{handle, 8, 0xFF, 0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    sendEvent(w, bgapi::evt::kConnectionRemoteUsedFeatures, f);
  });
  // An mtu of 0 means the phone asks for no exchange, and the link keeps its initial value.
  if (mtu != 0) linkEvent(w, link_.start + 2 * interval, [this, &w, mtu] { exchangeMtu(w, mtu); });
  return true;
}

void Module::exchangeMtu(World& w, std::uint16_t mtu) {
  // The agreed size takes effect here and limits later notifications and read answers.
  link_.mtu = std::clamp<std::uint16_t>(mtu, kDefaultMtu, kMaxMtu);
  std::array<std::uint8_t, 3> b{};
  Writer e(b);
  e.u8(link_.handle);
  e.u16(link_.mtu);
  sendEvent(w, bgapi::evt::kGattMtuExchanged, copyOf(b));
}

void Module::closeLink(World& w, std::uint16_t reason) {
  // An already closed link is left alone, so the host and the phone do not hear of the same loss
  // twice.
  if (link_.handle == 0) return;
  // Saved first, as dropLink resets the handle that the closed event has to carry.
  const std::uint8_t handle = link_.handle;
  dropLink();
  // Subscriptions end with the link, so a phone that reconnects has to subscribe again before it
  // can be notified.
  for (auto& a : live_) a.clientConfig = 0;
  std::array<std::uint8_t, 3> b{};
  Writer e(b);
  e.u16(reason);
  e.u8(handle);
  sendEvent(w, bgapi::evt::kConnectionClosed, copyOf(b));
  phone_->linkClosed(w, reason);
}

void Module::attRead(World& w, std::uint16_t handle, std::uint8_t opcode, std::uint16_t offset,
                     std::function<void(std::uint8_t, Bytes)> done) {
  Attribute* a = findLive(handle);
  // The added microsecond puts the reply on a later event than the request: asked at exactly 30000
  // on a 30000 µs grid, the answer comes at 60000.
  const Time reply = nextConnectionEvent(w.now() + 1);
  if (a == nullptr || (a->properties & kPropRead) == 0) {
    // The callback only tests whether the pointer was null, so it does not matter if the database
    // changes before it runs.
    linkEvent(w, reply, [done, a] { done(a ? kAttReadNotPermitted : 0x01, {}); });
    return;
  }
  if (a->valueType != kUserManaged) {
    Bytes v;
    std::uint8_t error = 0;
    // As in the host's own read, an offset at the very end succeeds with no bytes, and one beyond
    // it is an error.
    if (offset > a->value.size()) {
      error = kAttInvalidOffset;
    } else {
      v.assign(a->value.begin() + offset, a->value.end());
      const std::size_t room = link_.mtu - (opcode == 0x08 ? 4 : 1);
      if (v.size() > room) v.resize(room);
    }
    linkEvent(w, reply, [done, error, v] { done(error, v); });
    return;
  }
  std::array<std::uint8_t, 6> b{};
  Writer e(b);
  e.u8(link_.handle);
  e.u16(handle);
  e.u8(opcode);
  e.u16(offset);
  // The value is with the host, so the phone's callback waits in pending_ until a user read
  // response arrives. The opcode is kept to work out how much of the answer fits.
  askHost(w, {.read = true, .handle = handle, .opcode = opcode, .done = std::move(done)},
          bgapi::evt::kGattServerUserReadRequest, copyOf(b));
}

// The host has ATT's time-out to answer; after it the phone's bearer is
// dead, and a phone gives the link up.
void Module::askHost(World& w, PendingAtt request, std::uint32_t event, const Bytes& payload) {
  // The time of the request serves as its identity when the time-out looks at the queue later.
  request.since = w.now();
  pending_.push_back(std::move(request));
  sendEvent(w, event, payload);
  later(w, w.now() + kAttTimeout, [this, &w, since = w.now()] {
    // An answered request has left the queue. If one made at 1000 was answered and another
    // followed at 5000, the first timer finds 5000 at the front and does nothing. Losing the link
    // empties the queue, with the same result.
    if (!pending_.empty() && pending_.front().since == since) {
      ++attStalls_;
      note(w, "ble: the host never answered an ATT request; the phone gives up the link");
      closeLink(w, 0x08);
    }
  });
}

void Module::attWrite(World& w, std::uint16_t handle, const Bytes& value,
                      std::function<void(std::uint8_t, Bytes)> done) {
  Attribute* a = findLive(handle);
  const Time reply = nextConnectionEvent(w.now() + 1);
  if (a == nullptr || (a->properties & kPropWrite) == 0) {
    linkEvent(w, reply, [done, a] { done(a ? kAttWriteNotPermitted : 0x01, {}); });
    return;
  }
  if (a->valueType != kUserManaged) {
    std::uint8_t error = 0;
    // Any length up to the maximum is accepted, except that a fixed-length value has to fill it
    // exactly.
    if (value.size() > a->maxLength ||
        (a->valueType == kFixedLength && value.size() != a->maxLength)) {
      error = kAttInvalidLength;
    } else {
      // A phone's write replaces the whole value, so unlike the host's write it can also shorten
      // it. The host is told by an event but not asked, and the phone's answer does not wait for
      // it.
      a->value = value;
      std::array<std::uint8_t, bgapi::kMaxPayload> b{};
      Writer e(b);
      e.u8(link_.handle);
      e.u16(handle);
      e.u8(0x12);
      e.u16(0);
      e.array8(value);
      sendEvent(w, bgapi::evt::kGattServerAttributeValue, copyOf(std::span(b).first(e.size())));
    }
    linkEvent(w, reply, [done, error] { done(error, {}); });
    return;
  }
  // Same event layout as above, but nothing is stored here. The host decides, and its user write
  // response supplies the error code the phone receives.
  std::array<std::uint8_t, bgapi::kMaxPayload> b{};
  Writer e(b);
  e.u8(link_.handle);
  e.u16(handle);
  e.u8(0x12);
  e.u16(0);
  e.array8(value);
  askHost(w, {.read = false, .handle = handle, .opcode = 0x12, .done = std::move(done)},
          bgapi::evt::kGattServerUserWriteRequest, copyOf(std::span(b).first(e.size())));
}

void Module::attSubscribe(World& w, std::uint16_t handle, std::uint16_t flags,
                          std::function<void(std::uint8_t, Bytes)> done) {
  Attribute* a = findLive(handle);
  const Time reply = nextConnectionEvent(w.now() + 1);
  // The handle is that of the value, not of its client configuration. Without the notify or
  // indicate property there is nothing to subscribe to.
  if (a == nullptr || (a->properties & 0x30) == 0) {
    linkEvent(w, reply, [done] { done(kAttWriteNotPermitted, {}); });
    return;
  }
  // Takes effect at once, before the phone hears that it succeeded, so the host can notify as soon
  // as it has the event below. Flags of 0 end the subscription.
  a->clientConfig = flags;
  std::array<std::uint8_t, 8> b{};
  Writer e(b);
  e.u8(link_.handle);
  e.u16(handle);
  e.u8(1);
  e.u16(flags);
  e.u16(0);
  sendEvent(w, bgapi::evt::kGattServerCharacteristicStatus, copyOf(b));
  linkEvent(w, reply, [done] { done(0, {}); });
}

}  // namespace sim::ble
