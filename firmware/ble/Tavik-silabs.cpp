/*
 * Runs a GATT server on an external Bluetooth module through the BGAPI host library, for one phone
 * at a time. silabsEventHandler drives it: each call either pops one event and dispatches it, or,
 * with none pending, lets idlePass do one deferred duty. Chunks pass in both directions through
 * sets of data characteristics, and a status byte per direction says whose turn it is.
 * silabsMoWrite comes from another task, so it only fills the pieces and raises a flag; the idle
 * pass then sends the notification. The module's boot event must come first, because it builds the
 * database, learns the handles and starts advertising.
 */
#include "Tavik-silabs.h"

#include <atomic>
#include <cstring>

#include "FreeRTOS.h"
#include "ble-tallow-gatt.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"

namespace {

// The one link being served. A handle of 0 marks the record empty, and ours() relies on that to
// turn away events of other links.
struct Connection {
  std::uint8_t handle;  // 0: none
  std::uint8_t address[6];
  std::uint8_t connected;
  std::uint16_t mtu;  // 0 until exchanged
  std::uint8_t phy;
  std::uint16_t interval;
  std::uint16_t latency;
  std::uint16_t timeout;
  std::uint8_t securityMode;
  std::uint8_t features[8];
  std::uint32_t lastActivity;  // up-time seconds
};
Connection bleConnections{};
// A close asked of the stack and not yet confirmed: the idle pass does not
// ask again.
bool closeRequested = false;

// Kept most significant byte first, the reverse of the order in which the stack delivers it.
std::uint8_t address[6]{};
std::uint8_t systemId[8]{};
std::uint32_t bleAppVersion[3]{};
char bleBoardName[18]{};
char bleDeviceName[kBleDeviceNameMax + 1]{};
// No set exists before the first restartAdvertising, which ignores the results of its stop and
// delete calls for that reason.
std::uint8_t advertisingSet = 0xFF;
std::uint16_t tallowService = 0;

// One token, meaning that the MO pieces are free. silabsMoWrite takes it, and it comes back when
// the phone has taken the chunk, when the MO status holds an unexpected value or when the transfer
// is reset. The maximum count is 1, so a release while the token is free changes nothing.
osSemaphoreId_t moWriteSemaphore = nullptr;
// Set by the pump once MO data holds a chunk; the next idle pass announces it.
std::atomic<std::uint8_t> bMoWriteComplete{0};
// Set once an MT chunk has been consumed; the next idle pass then writes the idle status, which
// tells the phone that the pieces are free again.
std::atomic<std::uint8_t> bMtWriteComplete{0};
// An announced chunk not yet taken: when it was last looked at. If the
// phone's write of 2 was lost on the line, the module's MO status says so,
// and the chunk counts as taken.
bool moAnnounced = false;
std::uint32_t moCheckTick = 0;
// Compared with a difference of kernel ticks, so it means milliseconds only with a 1 kHz tick.
constexpr std::uint32_t kMoCheckMs = 1000;

SilabsVoidCb bleResetCb = nullptr;
SilabsConnectCb bleConnectCb = nullptr;
SilabsVoidCb bleDisconnectCb = nullptr;
SilabsMtWriteCb mtWriteCb = nullptr;
SilabsVoidCb moWriteCb = nullptr;

// Popped events land here; 260 bytes is more than a task stack should hold.
sl_bt_msg_t event;

constexpr std::uint8_t kAttError = 1;
constexpr std::uint8_t kAttInvalidOffset = SL_BT_ATT_ERR_INVALID_OFFSET;
constexpr std::uint8_t kAttUnlikely = SL_BT_ATT_ERR_UNLIKELY_ERROR;
// One-byte questions sent to the module's application as user messages; moduleBooted reads the
// answers.
constexpr std::uint8_t kAppVersionAsk = 1;
constexpr std::uint8_t kBoardNameAsk = 2;
constexpr char kManufacturer[] = "Quenmar Orbita";
constexpr std::uint8_t kAppearance[2] = {0x01, 0x05};

std::uint32_t now() {
  return static_cast<std::uint32_t>(upTimeSecs);
}

// The test for 0 matters: without it, an event carrying connection 0 would match an empty record.
bool ours(std::uint8_t connection) {
  return bleConnections.handle != 0 && connection == bleConnections.handle;
}

// Restarts the idle time-out that idlePass measures.
void touch() {
  bleConnections.lastActivity = now();
}

// Stores the value in the module, so that the phone can also read it, and notifies only while a
// phone is connected. Before learnHandles has found the characteristic its handle is 0 and nothing
// is sent.
void writeStatus(std::size_t entry, std::uint8_t value) {
  const std::uint16_t h = bleTallowCharacteristics[entry].handle;
  if (h == 0) return;
  (void)sl_bt_gatt_server_write_attribute_value(h, 0, 1, &value);
  if (bleConnections.connected != 0)
    (void)sl_bt_gatt_server_send_notification(bleConnections.handle, h, 1, &value);
}

// The data characteristics emptied and both statuses idle: no chunk is
// outstanding any more in either direction.
void resetTransfer() {
  bleClearPieces(tallowBleData, kBleMoPiece0);
  bleClearPieces(tallowBleData, kBleMtPiece0);
  // A chunk that was still waiting will not be taken any more, so its token is returned here;
  // otherwise silabsMoWrite would go on refusing chunks on the next link.
  if (moWriteSemaphore != nullptr) (void)osSemaphoreRelease(moWriteSemaphore);
  // Cleared so that the next idle pass does not announce a chunk whose pieces have just been
  // emptied.
  bMoWriteComplete = 0;
  bMtWriteComplete = 0;
  moAnnounced = false;
  writeStatus(kBleMoStatus, kBleStatusIdle);
  writeStatus(kBleMtStatus, kBleStatusIdle);
}

// Builds a new advertising set each time instead of reusing the old one. The advertising data is
// generated from the GATT database, so at boot this has to follow the commit. If a step fails, the
// function returns without advertising.
void restartAdvertising() {
  (void)sl_bt_advertiser_stop(advertisingSet);
  (void)sl_bt_advertiser_delete_set(advertisingSet);
  if (sl_bt_advertiser_create_set(&advertisingSet) != SL_STATUS_OK) return;
  if (sl_bt_legacy_advertiser_generate_data(advertisingSet,
                                            sl_bt_advertiser_general_discoverable) != SL_STATUS_OK)
    return;
  (void)sl_bt_legacy_advertiser_start(advertisingSet, sl_bt_legacy_advertiser_connectable);
}

// Dropping closeRequested along with the record lets the idle time-out work for the next link.
void clearRecord() {
  bleConnections = Connection{};
  closeRequested = false;
}

// A link that ended unseen: its record and whatever it carried go.
void forgetLink() {
  // The record is cleared before the callbacks run, so silabsIsConnected already answers 0 inside
  // them.
  clearRecord();
  if (bleDisconnectCb != nullptr) bleDisconnectCb();
  if (moWriteCb != nullptr) moWriteCb();
}

// Runs on the module's closed event, and also from the idle pass when the module refuses a close
// request. Advertising restarts last, after the pieces are emptied and the statuses idle, so the
// next phone does not find remains of the previous transfer.
void connectionClosed(std::uint8_t handle) {
  if (ours(handle)) {
    clearRecord();
    touch();
  }
  if (bleDisconnectCb != nullptr) bleDisconnectCb();
  if (moWriteCb != nullptr) moWriteCb();
  resetTransfer();
  restartAdvertising();
}

// ---- the database ----

bool addManagementService(std::uint16_t session) {
  std::uint16_t service = 0;
  if (sl_bt_gattdb_add_service(session, sl_bt_gattdb_primary_service,
                               SL_BT_GATTDB_ADVERTISED_SERVICE, sizeof kBleTallowServiceUuid,
                               kBleTallowServiceUuid, &service) != SL_STATUS_OK)
    return false;
  tallowService = service;
  tallowBleData = TallowBleData{};
  const std::uint8_t idle = kBleStatusIdle;
  for (BleCharacteristic& c : bleTallowCharacteristics) {
    uuid_128 uuid{};
    std::memcpy(uuid.data, c.uuid, sizeof uuid.data);
    // A characteristic without a buffer here keeps its single byte in the module, starting as
    // idle, and the phone's writes to it arrive as attribute value events. The ones with a buffer
    // are served from tallowBleData through userRead and userWrite.
    const bool fixed = c.value == nullptr;
    // The handle stays 0 until learnHandles finds it in the committed database; a handle from
    // before the module's reboot must not be used.
    c.handle = 0;
    if (sl_bt_gattdb_add_uuid128_characteristic(session, service, c.properties, c.security,
                                                c.flags, uuid, c.valueType, fixed ? 1 : 0,
                                                fixed ? 1 : 0, fixed ? &idle : nullptr,
                                                nullptr) != SL_STATUS_OK)
      return false;
  }
  return sl_bt_gattdb_start_service(session, service) == SL_STATUS_OK;
}

bool addUuid16(std::uint16_t session, std::uint16_t service, std::uint16_t uuid,
               std::uint16_t maxLength, std::size_t length, const std::uint8_t* value) {
  // UUIDs go to the stack low byte first: 0x2A00 becomes 00 2A.
  const sl_bt_uuid_16_t u = {{static_cast<std::uint8_t>(uuid), static_cast<std::uint8_t>(uuid >> 8)}};
  return sl_bt_gattdb_add_uuid16_characteristic(session, service, SL_BT_GATTDB_CHARACTERISTIC_READ,
                                                0, 0, u, sl_bt_gattdb_fixed_length_value,
                                                maxLength, length, value,
                                                nullptr) == SL_STATUS_OK;
}

bool addService16(std::uint16_t session, std::uint16_t uuid, std::uint16_t* service) {
  const std::uint8_t u[2] = {static_cast<std::uint8_t>(uuid), static_cast<std::uint8_t>(uuid >> 8)};
  return sl_bt_gattdb_add_service(session, sl_bt_gattdb_primary_service,
                                  SL_BT_GATTDB_ADVERTISED_SERVICE, sizeof u, u,
                                  service) == SL_STATUS_OK;
}

bool addGenericAccess(std::uint16_t session) {
  std::uint16_t service = 0;
  if (!addService16(session, 0x1800, &service)) return false;
  // The fallback name derives from the System ID, so moduleBooted has to work that out before it
  // builds the database. Once a name stands here, silabsSetBleDeviceName no longer replaces it, so
  // the serial-number words must be supplied before the first boot event to take effect.
  if (bleDeviceName[0] == '\0') bleDefaultName(bleDeviceName, systemId);
  const std::size_t n = std::strlen(bleDeviceName);
  return addUuid16(session, service, 0x2A00, 65, n,
                   reinterpret_cast<const std::uint8_t*>(bleDeviceName)) &&
         addUuid16(session, service, 0x2A01, 2, sizeof kAppearance, kAppearance) &&
         sl_bt_gattdb_start_service(session, service) == SL_STATUS_OK;
}

bool addDeviceInformation(std::uint16_t session) {
  std::uint16_t service = 0;
  if (!addService16(session, 0x180A, &service)) return false;
  // The minus 1 leaves out the string's terminating null, which is not part of the
  // characteristic's value.
  return addUuid16(session, service, 0x2A29, sizeof kManufacturer - 1, sizeof kManufacturer - 1,
                   reinterpret_cast<const std::uint8_t*>(kManufacturer)) &&
         addUuid16(session, service, 0x2A23, sizeof systemId, sizeof systemId, systemId) &&
         sl_bt_gattdb_start_service(session, service) == SL_STATUS_OK;
}

// The handles as the committed database has them, searched from the
// management service on.
void learnHandles() {
  // Has to follow the commit. bleCharacteristicOf and writeStatus depend on these handles to tie
  // the module's events to the table and to reach the status characteristics.
  for (BleCharacteristic& c : bleTallowCharacteristics) {
    std::uint16_t h = 0;
    if (sl_bt_gatt_server_find_attribute(tallowService, sizeof c.uuid, c.uuid, &h) == SL_STATUS_OK)
      c.handle = h;
  }
}

// All three services go into one session and become visible together at the commit. A step that
// fails returns before the commit, and no handles are learned.
void buildDatabase() {
  std::uint16_t session = 0;
  if (sl_bt_gattdb_new_session(&session) != SL_STATUS_OK) return;
  if (!addManagementService(session) || !addGenericAccess(session) ||
      !addDeviceInformation(session))
    return;
  if (sl_bt_gattdb_commit(session) != SL_STATUS_OK) return;
  learnHandles();
}

void moduleBooted() {
  // A link that was up died with the module: whatever it carried is gone,
  // and the record must not keep the next phone out.
  if (bleConnections.handle != 0) forgetLink();
  bd_addr a{};
  if (sl_bt_system_get_identity_address(&a, nullptr) == SL_STATUS_OK) {
    // The stack gives the least significant byte first, so a.addr[5] becomes address[0].
    for (int i = 0; i < 6; ++i) address[i] = a.addr[5 - i];
    bleSystemIdOf(address, systemId);
  }
  // Shared by both questions: up to 12 bytes of version, then up to 17 bytes of board name.
  std::uint8_t answer[17]{};
  std::size_t n = 0;
  const std::uint8_t askVersion = kAppVersionAsk;
  if (sl_bt_user_message_to_target(1, &askVersion, 12, &n, answer) == SL_STATUS_OK) {
    std::uint32_t v[3]{};
    // Three 32-bit numbers, least significant byte first: the bytes 2C 01 00 00 give 0x12C, which
    // is 300. A shorter answer leaves the remaining bytes zero.
    for (std::size_t i = 0; i < n && i < 12; ++i) v[i / 4] |= std::uint32_t{answer[i]} << (8 * (i % 4));
    std::memcpy(bleAppVersion, v, sizeof v);
  }
  n = 0;
  const std::uint8_t askBoard = kBoardNameAsk;
  if (sl_bt_user_message_to_target(1, &askBoard, 17, &n, answer) == SL_STATUS_OK && n > 0) {
    // The answer is limited to 17 bytes, so the terminating null still fits into the 18 bytes of
    // bleBoardName.
    std::memcpy(bleBoardName, answer, n);
    bleBoardName[n] = '\0';
  }
  // The order counts: resetTransfer writes the statuses through handles that buildDatabase has
  // just learned, and advertising comes last so that a phone connects only to a finished database.
  buildDatabase();
  resetTransfer();
  restartAdvertising();
}

// ---- the connection ----

void connectionOpened(const sl_bt_evt_connection_opened_t& e) {
  if (bleConnections.handle != 0) {
    if (e.connection == bleConnections.handle) {
      clearRecord();
      return;
    }
    // The module takes a link only while it advertises, and we advertise
    // only with no phone: the recorded link ended without its event reaching
    // us (the module went quiet). Its leftovers go; the new phone is served.
    (void)sl_bt_connection_close(bleConnections.handle);
    // Clears the old record and runs the disconnect callback before the new link is recorded, so
    // the owner sees the old phone leave before the new one arrives.
    forgetLink();
    resetTransfer();
  }
  bleConnections.handle = e.connection;
  for (int i = 0; i < 6; ++i) bleConnections.address[i] = e.address.addr[5 - i];
  bleConnections.connected = 1;
  touch();
  // Asks for a connection interval of 24 to 40 units of 1.25 ms, which is 30 to 50 ms, no latency,
  // and a supervision time-out of 200 units of 10 ms, which is 2 s. The connect callback runs only
  // if the module accepts the request.
  if (sl_bt_connection_set_parameters(e.connection, 24, 40, 0, 200, 0, 0xFFFF) != SL_STATUS_OK) {
    clearRecord();
    return;
  }
  if (bleConnectCb != nullptr) bleConnectCb(bleConnections.address, sizeof bleConnections.address);
}

// Each path sends a response, refusals included, because an ATT client waits for the answer before
// it sends its next request.
void userRead(const sl_bt_evt_gatt_server_user_read_request_t& e) {
  if (!ours(e.connection)) {
    (void)sl_bt_gatt_server_send_user_read_response(e.connection, e.characteristic, kAttUnlikely,
                                                    0, nullptr, nullptr);
    return;
  }
  touch();
  const BleCharacteristic* c = bleCharacteristicOf(e.characteristic);
  if (c == nullptr) {
    (void)sl_bt_gatt_server_send_user_read_response(e.connection, e.characteristic,
                                                    SL_BT_ATT_ERR_INVALID_HANDLE, 0, nullptr,
                                                    nullptr);
    return;
  }
  // Where the table has a length pointer, the answer covers the bytes currently held; otherwise it
  // covers the fixed valueLength.
  const std::size_t length = c->length != nullptr ? *c->length : c->valueLength;
  bool invalid = false;
  // The offset, the opcode and the negotiated MTU decide how much goes into this answer, so a long
  // value can be read in several requests. With nothing to send, the data pointer stays null.
  const std::size_t n =
      bleReadAnswerLength(length, e.offset, e.att_opcode, bleConnections.mtu, &invalid);
  (void)sl_bt_gatt_server_send_user_read_response(
      e.connection, e.characteristic, invalid ? kAttInvalidOffset : 0, n,
      c->value != nullptr && n != 0 ? c->value + e.offset : nullptr, nullptr);
}

void userWrite(const sl_bt_evt_gatt_server_user_write_request_t& e) {
  if (!ours(e.connection)) {
    (void)sl_bt_gatt_server_send_user_write_response(e.connection, e.characteristic, kAttUnlikely);
    return;
  }
  touch();
  BleCharacteristic* c = bleCharacteristicOf(e.characteristic);
  // Characteristics whose value lives in the module have no buffer here, so a write request for
  // one is refused.
  if (c == nullptr || c->value == nullptr) {
    (void)sl_bt_gatt_server_send_user_write_response(e.connection, e.characteristic,
                                                     SL_BT_ATT_ERR_INVALID_HANDLE);
    return;
  }
  const std::size_t n = e.value.len;
  // This must precede the copy, as it is the only bound on what the phone writes into the piece.
  // The new length is the end of this write: 8 bytes at offset 10, if they fit, leave a length of
  // 18.
  if (!bleWriteFits(e.offset, n)) {
    (void)sl_bt_gatt_server_send_user_write_response(e.connection, e.characteristic, kAttError);
    return;
  }
  std::memcpy(c->value + e.offset, e.value.data, n);
  *c->length = static_cast<std::uint8_t>(e.offset + n);
  (void)sl_bt_gatt_server_send_user_write_response(e.connection, e.characteristic, 0);
}

// Runs when the phone has filled the MT pieces and set the MT status to ready. The joined chunk
// sits in a heap buffer that is freed as soon as the callback returns, so the callback must copy
// whatever it wants to keep.
void mtChunkArrived() {
  if (mtWriteCb != nullptr) {
    auto* buf = static_cast<std::uint8_t*>(pvPortMalloc(kBleChunkBytes));
    if (buf != nullptr) {
      const std::size_t n =
          bleJoinPieces(tallowBleData, kBleMtPiece0, std::span<std::uint8_t, kBleChunkBytes>(buf, kBleChunkBytes));
      if (n != 0) mtWriteCb(buf, static_cast<std::uint16_t>(n));
      vPortFree(buf);
    }
  }
  bleClearPieces(tallowBleData, kBleMtPiece0);
  // The idle status is left to the idle pass, so the phone is told to go on only after the pieces
  // have been emptied.
  bMtWriteComplete = 1;
}

void moChunkTaken() {
  // Ends the polling in idlePass, so the same chunk is not counted as taken a second time.
  moAnnounced = false;
  (void)osSemaphoreRelease(moWriteSemaphore);
  bleClearPieces(tallowBleData, kBleMoPiece0);
  if (moWriteCb != nullptr) moWriteCb();
}

void statusChanged(const sl_bt_evt_gatt_server_attribute_value_t& e) {
  if (!ours(e.connection)) return;
  touch();
  const BleCharacteristic* c = bleCharacteristicOf(e.attribute);
  // Only the length comes from the event. The value is read back from the module below, so the
  // decision rests on what the characteristic holds now.
  if (c == nullptr || e.value.len != c->valueLength) return;
  std::uint8_t v = 0;
  std::size_t n = 0;
  if (sl_bt_gatt_server_read_attribute_value(e.attribute, 0, 1, &n, &v) != SL_STATUS_OK || n != 1)
    return;
  // On the MO side, idle is the phone's sign that it took the chunk, and ready is our own
  // announcement and needs no action. Any other value is set back to idle and the token freed, so
  // that the pump does not stay blocked.
  if (c == &bleTallowCharacteristics[kBleMoStatus]) {
    if (v == kBleStatusIdle) {
      moChunkTaken();
    } else if (v != kBleStatusReady) {
      writeStatus(kBleMoStatus, kBleStatusIdle);
      (void)osSemaphoreRelease(moWriteSemaphore);
    }
  } else if (c == &bleTallowCharacteristics[kBleMtStatus]) {
    // Here the roles are reversed: the phone writes ready to hand over a chunk, and idle is our
    // own answer.
    if (v == kBleStatusReady) {
      mtChunkArrived();
    } else if (v != kBleStatusIdle) {
      writeStatus(kBleMtStatus, kBleStatusIdle);
    }
  }
}

// Does at most one duty per call and then returns, so that waiting events get their turn in
// between. Announcing an MO chunk comes first, then acknowledging an MT chunk, then the check for
// a lost write, and last the idle time-out.
void idlePass() {
  // The pump sets this flag from its own task; exchange reads and clears it in one step, so a flag
  // raised at the same moment is not lost.
  if (bMoWriteComplete.exchange(0) != 0) {
    writeStatus(kBleMoStatus, kBleStatusReady);
    moAnnounced = true;
    moCheckTick = osKernelGetTickCount();
    return;
  }
  if (bMtWriteComplete.exchange(0) != 0) {
    writeStatus(kBleMtStatus, kBleStatusIdle);
    return;
  }
  if (moAnnounced && bleConnections.connected != 0 &&
      osKernelGetTickCount() - moCheckTick >= kMoCheckMs) {
    // Restarts the wait, so a chunk that the phone has not taken is checked about once per
    // kMoCheckMs rather than on each pass.
    moCheckTick = osKernelGetTickCount();
    const std::uint16_t h = bleTallowCharacteristics[kBleMoStatus].handle;
    std::uint8_t v = 0;
    std::size_t n = 0;
    if (h != 0 && sl_bt_gatt_server_read_attribute_value(h, 0, 1, &n, &v) == SL_STATUS_OK &&
        n == 1 && v == kBleStatusIdle && !sl_bt_event_pending())
      moChunkTaken();  // with an event waiting, it may be that very write
    return;
  }
  // The comparison is strict: with a time-out of 60 and the last activity at 1000, the close is
  // requested at 1061. The unsigned difference stays correct when the seconds counter wraps.
  if (bleConnections.connected != 0 && !closeRequested &&
      now() - bleConnections.lastActivity > cfgUtilsGetBleConnectionTimeout()) {
    if (sl_bt_connection_close(bleConnections.handle) == SL_STATUS_OK) {
      // The record stays until the module's closed event arrives, and the flag prevents repeated
      // requests until then. If the module refuses the close, the link is treated as already
      // closed.
      closeRequested = true;
    } else {
      connectionClosed(bleConnections.handle);
    }
  }
}

void dispatch(std::uint32_t id) {
  // Refers to the shared event buffer, so the handlers must copy what they keep before the next
  // event is popped.
  const auto& d = event.data;
  switch (id) {
    case sl_bt_evt_system_boot_id:
      moduleBooted();
      return;
    case sl_bt_evt_connection_opened_id:
      connectionOpened(d.evt_connection_opened);
      return;
    case sl_bt_evt_connection_closed_id:
      connectionClosed(d.evt_connection_closed.connection);
      return;
    case sl_bt_evt_connection_parameters_id:
      if (ours(d.evt_connection_parameters.connection)) {
        touch();
        bleConnections.interval = d.evt_connection_parameters.interval;
        bleConnections.latency = d.evt_connection_parameters.latency;
        bleConnections.timeout = d.evt_connection_parameters.timeout;
        bleConnections.securityMode = d.evt_connection_parameters.security_mode;
      }
      return;
    case sl_bt_evt_connection_phy_status_id:
      if (ours(d.evt_connection_phy_status.connection)) {
        touch();
        bleConnections.phy = d.evt_connection_phy_status.phy;
      }
      return;
    case sl_bt_evt_connection_remote_used_features_id:
      if (ours(d.evt_connection_remote_used_features.connection)) {
        touch();
        std::memcpy(bleConnections.features, d.evt_connection_remote_used_features.features.data,
                    sizeof bleConnections.features);
      }
      return;
    case sl_bt_evt_gatt_mtu_exchanged_id:
      if (ours(d.evt_gatt_mtu_exchanged.connection)) {
        touch();
        bleConnections.mtu = d.evt_gatt_mtu_exchanged.mtu;
      }
      return;
    case sl_bt_evt_gatt_server_characteristic_status_id:
      if (ours(d.evt_gatt_server_characteristic_status.connection)) touch();
      return;
    case sl_bt_evt_gatt_server_user_read_request_id:
      userRead(d.evt_gatt_server_user_read_request);
      return;
    case sl_bt_evt_gatt_server_user_write_request_id:
      userWrite(d.evt_gatt_server_user_write_request);
      return;
    case sl_bt_evt_gatt_server_attribute_value_id:
      statusChanged(d.evt_gatt_server_attribute_value);
      return;
    // These need no action, but they must be listed: otherwise they would reach the default branch
    // and trigger the reset callback.
    case sl_bt_evt_dfu_boot_id:
    case sl_bt_evt_dfu_boot_failure_id:
    case sl_bt_rsp_dfu_flash_set_address_id:
    case sl_bt_rsp_dfu_flash_upload_id:
    case sl_bt_rsp_dfu_flash_upload_finish_id:
    case sl_bt_evt_connection_data_length_id:
      return;
    default:
      // The module is in a state we do not know: start it afresh.
      if (bleResetCb != nullptr) bleResetCb();
      return;
  }
}

}  // namespace

std::uint8_t silabsInitaliseApi(sl_bt_tx_fn tx, sl_bt_rx_fn rx, sl_bt_peek_fn peek) {
  if (sl_bt_api_initialize_nonblock(tx, rx, peek) != SL_STATUS_OK) return 0;
  // Created only once, so calling this again keeps the same semaphore, and with it the state of
  // its token.
  if (moWriteSemaphore == nullptr) moWriteSemaphore = osSemaphoreNew(1, 1, nullptr);
  return moWriteSemaphore != nullptr ? 1 : 0;
}

void silabsRegisterCallbacks(SilabsConnectCb connect, SilabsVoidCb disconnect, SilabsVoidCb reset,
                             SilabsMtWriteCb mtWrite, SilabsVoidCb moWrite) {
  if (connect != nullptr) bleConnectCb = connect;
  if (disconnect != nullptr) bleDisconnectCb = disconnect;
  if (reset != nullptr) bleResetCb = reset;
  if (mtWrite != nullptr) mtWriteCb = mtWrite;
  if (moWrite != nullptr) moWriteCb = moWrite;
}

void silabsSetBleDeviceName(const char* w1, const char* w2, const char* w3) {
  if (bleDeviceName[0] != '\0') return;
  (void)bleNameFromWords(bleDeviceName, w1, w2, w3);
}

std::uint8_t silabsEventHandler() {
  // Events from the module go before idle duties. The result is 0 after an idle pass even if that
  // pass did something.
  if (!sl_bt_event_pending()) {
    idlePass();
    return 0;
  }
  if (sl_bt_pop_event(&event) != SL_STATUS_OK) return 0;
  dispatch(SL_BT_MSG_ID(event.header));
  return 1;
}

std::uint8_t silabsMoWrite(const std::uint8_t* data, std::uint16_t length) {
  // Checked before the semaphore is taken, so a refused chunk does not use up the token.
  if (length > kBleChunkBytes || moWriteSemaphore == nullptr) return 0;
  if (osSemaphoreAcquire(moWriteSemaphore, 10) != osOK) return 0;
  (void)bleFillPieces(tallowBleData, kBleMoPiece0, {data, length});
  // Raised only after the pieces are filled; set earlier, it would let the BLE task announce an
  // incomplete chunk. The token stays taken until the phone has read the chunk or the transfer is
  // reset.
  bMoWriteComplete = 1;
  return 1;
}

std::uint8_t silabsGetFwVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* patch) {
  // The version starts as three zeros and is filled only by a successful answer at boot, so 0.0.0
  // counts as unknown.
  if (bleAppVersion[0] == 0 && bleAppVersion[1] == 0 && bleAppVersion[2] == 0) return 0;
  if (major != nullptr) *major = bleAppVersion[0];
  if (minor != nullptr) *minor = bleAppVersion[1];
  if (patch != nullptr) *patch = bleAppVersion[2];
  return 1;
}

// Points to the static buffer, not to a copy. The string is empty until the serial-number words or
// the first database build supply a name.
const char* silabsGetBleDeviceName() {
  return bleDeviceName;
}

// Empty until the module has answered the board name question at boot; a later boot can overwrite
// the same buffer.
const char* silabsGetBoardName() {
  return bleBoardName;
}

std::uint8_t silabsGetMac(int i) {
  return i >= 0 && i < 6 ? address[i] : 0;
}

std::uint8_t silabsGetSystemIdentity(int i) {
  return i >= 0 && i < 8 ? systemId[i] : 0;
}

std::uint8_t silabsIsConnected() {
  return bleConnections.connected;
}
