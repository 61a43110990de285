// The host side of the module's packet protocol: commands out, one response
// awaited at a time, events kept in arrival order.
#include <algorithm>
#include <array>
#include <cstring>

#include "sl_bt_api.h"

namespace {

using bgapi::Reader;
using bgapi::Writer;

// The transport's callbacks, null until sl_bt_api_initialize_nonblock() sets them. The peek
// callback may stay null; the other two are required.
sl_bt_tx_fn txFn = nullptr;
sl_bt_rx_fn rxFn = nullptr;
sl_bt_peek_fn peekFn = nullptr;

// The packet being received; never more than one packet's bytes, since
// every read asks only for what the packet still lacks.
std::array<std::uint8_t, bgapi::kMaxPacket> rxBuf;
// Bytes of rxBuf in use, counted from its front. A payload is read only after its header was
// accepted, so garbage is dropped while at most 4 bytes are held.
std::size_t rxLen = 0;

// One event as it came off the wire, header included, because sl_bt_pop_event() hands the packet
// out in that form.
struct Kept {
  std::array<std::uint8_t, bgapi::kMaxPacket> bytes;
  std::size_t size;
};
// A ring: eventHead is the oldest event, and the eventCount events from there on, wrapping at the
// end, are the ones waiting.
std::array<Kept, sl_bt_host::kEventQueueDepth> events;
std::size_t eventHead = 0, eventCount = 0;

// Counts since the last initialisation, which clears them.
sl_bt_host::Counters stats{};

// A command that sees this many packets of other kinds before its own
// response gives up too, so that a module sending events without end
// cannot hold the caller.
constexpr unsigned kMaxForeignPackets = 64;

// Removes the first n bytes, where n must not exceed rxLen. The two ranges may overlap, hence
// memmove: dropping 1 of 4 bytes moves the other 3 down by one.
void dropFront(std::size_t n) {
  std::memmove(rxBuf.data(), rxBuf.data() + n, rxLen - n);
  rxLen -= n;
}

// Completes the packet in rxBuf. With `wait` the transport's receive may
// block for its time-out; without, only the bytes it holds now are read.
// True when rxBuf holds one whole packet.
bool fill(bool wait, bgapi::ScanResult* out) {
  // Each pass scans afresh, because both new bytes and a dropped byte can change the verdict. A
  // 10-byte payload takes two reads if each is answered in full: 4 bytes for the header, then 14 -
  // 4 = 10.
  for (;;) {
    const auto s = bgapi::scan({rxBuf.data(), rxLen});
    if (s.kind == bgapi::Scan::Packet) {
      *out = s;
      return true;
    }
    if (s.kind == bgapi::Scan::Garbage) {
      dropFront(s.size);
      stats.garbageBytes += static_cast<std::uint32_t>(s.size);
      continue;
    }
    // s.size is the size needed in all, so what is already held comes off. Asking for no more than
    // this keeps the next packet's bytes out of rxBuf.
    std::size_t want = s.size - rxLen;
    if (!wait) {
      // Without a peek callback nothing is known to be waiting, so a call that must not block
      // reads nothing. Events then arrive only while command() is reading.
      const std::int32_t avail = peekFn != nullptr ? peekFn() : 0;
      // The part of a packet read so far stays in rxBuf, and the next call goes on from there.
      if (avail <= 0) return false;
      want = std::min(want, static_cast<std::size_t>(avail));
    }
    const std::int32_t n = rxFn(static_cast<std::uint32_t>(want), rxBuf.data() + rxLen);
    if (n <= 0) return false;
    // The count is held to what was asked for, so a transport reporting more cannot push rxLen
    // past the packet's end.
    rxLen += std::min(static_cast<std::size_t>(n), want);
  }
}

// Copies the packet at the front of rxBuf to the tail of the ring. When the ring is full the
// oldest event makes room, so the newest one is always kept. The size fits a Kept because scan()
// accepts no packet above kMaxPacket.
void keepEvent(std::size_t size) {
  if (eventCount == events.size()) {
    eventHead = (eventHead + 1) % events.size();
    --eventCount;
    ++stats.eventsDropped;
  }
  // The tail wraps round: in a ring of 4 with head 3 and 2 events waiting, the new one goes to
  // slot (3 + 2) % 4 = 1.
  Kept& k = events[(eventHead + eventCount) % events.size()];
  std::memcpy(k.bytes.data(), rxBuf.data(), size);
  k.size = size;
  ++eventCount;
}

// Takes the whole packet in rxBuf: an event is kept, a response is handed
// back when it is the awaited one (`awaited` 0: none is).
bool take(const bgapi::ScanResult& s, std::uint32_t awaited, std::span<std::uint8_t> response,
          std::size_t* responseLen) {
  // Zero can stand for "none awaited" because every identifier made by messageId() has the
  // Bluetooth bits set.
  bool mine = false;
  if (bgapi::isEvent(s.header)) {
    keepEvent(s.size);
  } else if (awaited != 0 && (s.header & bgapi::kIdMask) == awaited) {
    // The length bits are masked off for the comparison above, since a response's length differs
    // from its command's. The copy is cut to the caller's buffer; Call passes one of kMaxPayload
    // bytes, so there nothing is lost.
    const std::size_t n = std::min(s.size - bgapi::kHeaderSize, response.size());
    std::memcpy(response.data(), rxBuf.data() + bgapi::kHeaderSize, n);
    *responseLen = n;
    mine = true;
  } else {
    // A response that came after its command gave up.
    ++stats.strayResponses;
  }
  // Must come after the copies above, which read from the front of rxBuf. The packet goes whether
  // or not anybody wanted it, or the next scan would find it again.
  dropFront(s.size);
  return mine;
}

// Sends one command and waits for its response's payload.
sl_status_t command(std::uint32_t id, const Writer& payload,
                    std::span<const std::uint8_t> payloadBytes, std::span<std::uint8_t> response,
                    std::size_t* responseLen) {
  if (txFn == nullptr || rxFn == nullptr) return SL_STATUS_NOT_INITIALIZED;
  // A field that did not fit shows up here, before anything is sent, so the add and send functions
  // need no length checks of their own.
  if (!payload.ok()) return SL_STATUS_INVALID_PARAMETER;
  std::array<std::uint8_t, bgapi::kMaxPacket> packet;
  // The Writer knows only how many bytes it wrote, so the buffer behind it is passed alongside and
  // cut to that count.
  const std::size_t n = bgapi::encode(id, payloadBytes.first(payload.size()), packet);
  if (n == 0) return SL_STATUS_INVALID_PARAMETER;
  txFn(static_cast<std::uint32_t>(n), packet.data());
  unsigned empty = 0, foreign = 0;
  // Two separate limits: reads that yield no packet, and whole packets that are not the response.
  // Events met on the way are queued by take() for sl_bt_pop_event() and count as foreign.
  while (empty < sl_bt_host::kResponseEmptyReads && foreign < kMaxForeignPackets) {
    bgapi::ScanResult s{};
    if (!fill(true, &s)) {
      ++empty;
      // A packet cut short never completes: start afresh.
      stats.garbageBytes += static_cast<std::uint32_t>(rxLen);
      rxLen = 0;
      continue;
    }
    if (take(s, id, response, responseLen)) return SL_STATUS_OK;
    ++foreign;
  }
  // Counts both ways out of the loop, too many empty reads and too many foreign packets. A
  // response arriving later is counted as stray if no command with the same identifier is waiting
  // by then.
  ++stats.timeouts;
  return SL_STATUS_TIMEOUT;
}

// A command, its result and the reader over the rest of its response.
struct Call {
  // The writer holds a view of this object's own buffer, so it must be declared after the buffer,
  // and a Call must not be copied or moved: the copy's writer would still point into the first
  // object. Each Call serves one command: write the fields to w, run it, then read the outputs
  // from r.
  std::array<std::uint8_t, bgapi::kMaxPayload> out{};
  Writer w{out};
  std::array<std::uint8_t, bgapi::kMaxPayload> in{};
  std::size_t inLen = 0;
  Reader r{std::span<const std::uint8_t>{}};

  sl_status_t run(std::uint32_t id) {
    const sl_status_t st = command(id, w, out, in, &inLen);
    if (st != SL_STATUS_OK) return st;
    // The reader can be set up only now, when the response's length is known. After the result is
    // taken it stands at the first output field.
    r = Reader({in.data(), inLen});
    const std::uint16_t result = r.u16();
    if (!r.ok()) return SL_STATUS_BT_MALFORMED;
    // The module's own result goes to the caller unchanged, so a status may come from the module
    // as well as from this file.
    return result;
  }
  // After a successful run: the outputs were all there.
  sl_status_t done() const { return r.ok() ? SL_STATUS_OK : SL_STATUS_BT_MALFORMED; }
};

// A null pointer gives an empty view whatever n says, so it is sent as an array of length 0.
std::span<const std::uint8_t> bytesOf(const std::uint8_t* p, std::size_t n) {
  return p != nullptr ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>{};
}

// The 16-bit and 128-bit forms differ only in identifier and uuid length. The uuid goes out
// without a length byte, since the identifier already implies its size; the value has one and
// comes last. The other fields and that length byte take 13 bytes, so beside a 16-byte uuid the
// value can have at most 256 - 29 = 227 bytes. A longer one fails in the writer and nothing is
// sent.
sl_status_t addCharacteristic(std::uint32_t id, std::uint16_t session, std::uint16_t service,
                              std::uint16_t property, std::uint16_t security, std::uint8_t flag,
                              std::span<const std::uint8_t> uuid, std::uint8_t valueType,
                              std::uint16_t maxlen, std::size_t valueLen, const std::uint8_t* value,
                              std::uint16_t* characteristic) {
  Call c;
  c.w.u16(session);
  c.w.u16(service);
  c.w.u16(property);
  c.w.u16(security);
  c.w.u8(flag);
  c.w.bytes(uuid);
  c.w.u8(valueType);
  c.w.u16(maxlen);
  c.w.array8(bytesOf(value, valueLen));
  if (const sl_status_t st = c.run(id); st != SL_STATUS_OK) return st;
  const std::uint16_t h = c.r.u16();
  // Stored before done() has checked the response, so the handle counts only when the returned
  // status is OK.
  if (characteristic != nullptr) *characteristic = h;
  return c.done();
}

// For commands whose response holds nothing but the result. The caller writes the fields first.
sl_status_t simple(std::uint32_t id, Call& c) {
  if (const sl_status_t st = c.run(id); st != SL_STATUS_OK) return st;
  return c.done();
}

}  // namespace

namespace sl_bt_host {
// Returns a copy, a snapshot that later traffic does not change.
Counters counters() {
  return stats;
}
}  // namespace sl_bt_host

// Must succeed before any command is sent. Calling it again starts over: a half-received packet,
// waiting events and the counts are all forgotten. A null tx or rx is refused before anything
// changes, so an earlier set-up stays in force.
sl_status_t sl_bt_api_initialize_nonblock(sl_bt_tx_fn tx, sl_bt_rx_fn rx, sl_bt_peek_fn peek) {
  if (tx == nullptr || rx == nullptr) return SL_STATUS_INVALID_PARAMETER;
  txFn = tx;
  rxFn = rx;
  peekFn = peek;
  rxLen = 0;
  eventHead = eventCount = 0;
  stats = {};
  return SL_STATUS_OK;
}

// Reads from the transport only when no event is queued, and only bytes it already holds, so it
// does not wait for a packet to complete. It stops at the first event found and leaves later
// packets in the transport.
bool sl_bt_event_pending(void) {
  if (eventCount == 0 && rxFn != nullptr) {
    bgapi::ScanResult s{};
    // Several packets may be waiting; responses nobody awaits are dropped.
    while (eventCount == 0 && fill(false, &s)) {
      std::size_t none = 0;
      // With 0 awaited, take() never touches the empty response span; it queues an event or counts
      // a stray response.
      take(s, 0, {}, &none);
    }
  }
  return eventCount != 0;
}

// Hands out events oldest first. It polls the transport through sl_bt_event_pending(), so a caller
// may loop on this function alone until it returns SL_STATUS_EMPTY.
sl_status_t sl_bt_pop_event(sl_bt_msg_t* event) {
  if (event == nullptr) return SL_STATUS_INVALID_PARAMETER;
  if (!sl_bt_event_pending()) return SL_STATUS_EMPTY;
  // Events are shorter than the message structure as a rule, so clearing it first keeps an earlier
  // event's bytes from showing behind the new one.
  std::memset(event, 0, sizeof(*event));
  const Kept& k = events[eventHead];
  std::memcpy(event, k.bytes.data(), k.size);
  eventHead = (eventHead + 1) % events.size();
  --eventCount;
  return SL_STATUS_OK;
}

sl_status_t sl_bt_system_get_identity_address(bd_addr* address, uint8_t* type) {
  Call c;
  if (const sl_status_t st = c.run(bgapi::cmd::kSystemGetIdentityAddress); st != SL_STATUS_OK)
    return st;
  bd_addr a{};
  c.r.bytes(a.addr);
  const std::uint8_t t = c.r.u8();
  // Both outputs are checked before either is stored, so the caller's variables stay untouched on
  // a short response.
  if (c.done() != SL_STATUS_OK) return SL_STATUS_BT_MALFORMED;
  if (address != nullptr) *address = a;
  if (type != nullptr) *type = t;
  return SL_STATUS_OK;
}

// The request is limited to 255 bytes by its length byte; with that byte it fills the 256-byte
// payload exactly.
sl_status_t sl_bt_user_message_to_target(size_t data_len, const uint8_t* data,
                                         size_t max_response_size, size_t* response_len,
                                         uint8_t* response) {
  Call c;
  c.w.array8(bytesOf(data, data_len));
  if (const sl_status_t st = c.run(bgapi::cmd::kUserMessageToTarget); st != SL_STATUS_OK) return st;
  // A view into the Call's receive buffer, so it must be copied out before c goes out of scope.
  const auto answer = c.r.array8();
  if (c.done() != SL_STATUS_OK) return SL_STATUS_BT_MALFORMED;
  // An answer too long for the caller is refused whole: neither response nor response_len is
  // written. Reading an attribute value, by contrast, cuts the value to fit.
  if (answer.size() > max_response_size) return SL_STATUS_WOULD_OVERFLOW;
  if (response != nullptr && !answer.empty()) std::memcpy(response, answer.data(), answer.size());
  if (response_len != nullptr) *response_len = answer.size();
  return SL_STATUS_OK;
}

// Bypasses command(), which would wait for a response that never comes and count a time-out. Only
// the transmit callback is needed, and no outcome is reported.
void sl_bt_user_reset_to_dfu(void) {
  if (txFn == nullptr) return;
  std::array<std::uint8_t, bgapi::kHeaderSize> packet;
  // The packet is a bare header, 0x01FF0020, sent as the bytes 20 00 FF 01.
  if (bgapi::encode(bgapi::cmd::kUserResetToDfu, {}, packet) == packet.size())
    txFn(static_cast<std::uint32_t>(packet.size()), packet.data());
}

sl_status_t sl_bt_gattdb_new_session(uint16_t* session) {
  Call c;
  if (const sl_status_t st = c.run(bgapi::cmd::kGattDbNewSession); st != SL_STATUS_OK) return st;
  const std::uint16_t s = c.r.u16();
  if (session != nullptr) *session = s;
  return c.done();
}

// The uuid carries a length byte here, unlike in the characteristic commands, so one command
// serves uuids of different lengths.
sl_status_t sl_bt_gattdb_add_service(uint16_t session, uint8_t type, uint8_t property,
                                     size_t uuid_len, const uint8_t* uuid, uint16_t* service) {
  Call c;
  c.w.u16(session);
  c.w.u8(type);
  c.w.u8(property);
  c.w.array8(bytesOf(uuid, uuid_len));
  if (const sl_status_t st = c.run(bgapi::cmd::kGattDbAddService); st != SL_STATUS_OK) return st;
  const std::uint16_t h = c.r.u16();
  if (service != nullptr) *service = h;
  return c.done();
}

sl_status_t sl_bt_gattdb_add_uuid16_characteristic(uint16_t session, uint16_t service,
                                                   uint16_t property, uint16_t security,
                                                   uint8_t flag, sl_bt_uuid_16_t uuid,
                                                   uint8_t value_type, uint16_t maxlen,
                                                   size_t value_len, const uint8_t* value,
                                                   uint16_t* characteristic) {
  return addCharacteristic(bgapi::cmd::kGattDbAddUuid16Characteristic, session, service, property,
                           security, flag, uuid.data, value_type, maxlen, value_len, value,
                           characteristic);
}

sl_status_t sl_bt_gattdb_add_uuid128_characteristic(uint16_t session, uint16_t service,
                                                    uint16_t property, uint16_t security,
                                                    uint8_t flag, uuid_128 uuid, uint8_t value_type,
                                                    uint16_t maxlen, size_t value_len,
                                                    const uint8_t* value,
                                                    uint16_t* characteristic) {
  return addCharacteristic(bgapi::cmd::kGattDbAddUuid128Characteristic, session, service, property,
                           security, flag, uuid.data, value_type, maxlen, value_len, value,
                           characteristic);
}

sl_status_t sl_bt_gattdb_start_service(uint16_t session, uint16_t service) {
  Call c;
  c.w.u16(session);
  c.w.u16(service);
  return simple(bgapi::cmd::kGattDbStartService, c);
}

sl_status_t sl_bt_gattdb_commit(uint16_t session) {
  Call c;
  c.w.u16(session);
  return simple(bgapi::cmd::kGattDbCommit, c);
}

sl_status_t sl_bt_gatt_server_find_attribute(uint16_t start, size_t type_len, const uint8_t* type,
                                             uint16_t* attribute) {
  Call c;
  c.w.u16(start);
  c.w.array8(bytesOf(type, type_len));
  if (const sl_status_t st = c.run(bgapi::cmd::kGattServerFindAttribute); st != SL_STATUS_OK)
    return st;
  const std::uint16_t h = c.r.u16();
  if (attribute != nullptr) *attribute = h;
  return c.done();
}

sl_status_t sl_bt_gatt_server_read_attribute_value(uint16_t attribute, uint16_t offset,
                                                   size_t max_value_size, size_t* value_len,
                                                   uint8_t* value) {
  Call c;
  c.w.u16(attribute);
  c.w.u16(offset);
  if (const sl_status_t st = c.run(bgapi::cmd::kGattServerReadAttributeValue); st != SL_STATUS_OK)
    return st;
  // The result and the length byte take 3 of the 256 payload bytes, so one response brings at most
  // 253 bytes of value. The offset lets a caller ask for the rest.
  const auto v = c.r.array8();
  if (c.done() != SL_STATUS_OK) return SL_STATUS_BT_MALFORMED;
  // The caller's buffer bounds what is copied; the count says what was.
  const std::size_t n = std::min(v.size(), max_value_size);
  // With a value of 20 bytes and room for 8, 8 are copied and 8 is reported, with status OK. A
  // null value pointer still gets the count.
  if (value != nullptr && n != 0) std::memcpy(value, v.data(), n);
  if (value_len != nullptr) *value_len = n;
  return SL_STATUS_OK;
}

sl_status_t sl_bt_gatt_server_write_attribute_value(uint16_t attribute, uint16_t offset,
                                                    size_t value_len, const uint8_t* value) {
  Call c;
  c.w.u16(attribute);
  c.w.u16(offset);
  // Two 16-bit fields and the length byte leave 251 bytes for the value in one command.
  c.w.array8(bytesOf(value, value_len));
  return simple(bgapi::cmd::kGattServerWriteAttributeValue, c);
}

sl_status_t sl_bt_gatt_server_send_notification(uint8_t connection, uint16_t characteristic,
                                                size_t value_len, const uint8_t* value) {
  Call c;
  c.w.u8(connection);
  c.w.u16(characteristic);
  // The fields before the value and its length byte take 4 bytes, so the value can have up to 252.
  c.w.array8(bytesOf(value, value_len));
  return simple(bgapi::cmd::kGattServerSendNotification, c);
}

sl_status_t sl_bt_gatt_server_send_user_read_response(uint8_t connection, uint16_t characteristic,
                                                      uint8_t att_errorcode, size_t value_len,
                                                      const uint8_t* value, uint16_t* sent_len) {
  Call c;
  c.w.u8(connection);
  c.w.u16(characteristic);
  c.w.u8(att_errorcode);
  // The value is sent whatever the error code is; a caller with nothing to return passes length 0.
  c.w.array8(bytesOf(value, value_len));
  if (const sl_status_t st = c.run(bgapi::cmd::kGattServerSendUserReadResponse); st != SL_STATUS_OK)
    return st;
  const std::uint16_t n = c.r.u16();
  if (sent_len != nullptr) *sent_len = n;
  return c.done();
}

sl_status_t sl_bt_gatt_server_send_user_write_response(uint8_t connection, uint16_t characteristic,
                                                       uint8_t att_errorcode) {
  Call c;
  c.w.u8(connection);
  c.w.u16(characteristic);
  c.w.u8(att_errorcode);
  return simple(bgapi::cmd::kGattServerSendUserWriteResponse, c);
}

sl_status_t sl_bt_advertiser_create_set(uint8_t* handle) {
  Call c;
  if (const sl_status_t st = c.run(bgapi::cmd::kAdvertiserCreateSet); st != SL_STATUS_OK) return st;
  const std::uint8_t h = c.r.u8();
  if (handle != nullptr) *handle = h;
  return c.done();
}

sl_status_t sl_bt_advertiser_delete_set(uint8_t handle) {
  Call c;
  c.w.u8(handle);
  return simple(bgapi::cmd::kAdvertiserDeleteSet, c);
}

sl_status_t sl_bt_advertiser_stop(uint8_t handle) {
  Call c;
  c.w.u8(handle);
  return simple(bgapi::cmd::kAdvertiserStop, c);
}

sl_status_t sl_bt_legacy_advertiser_generate_data(uint8_t handle, uint8_t discover) {
  Call c;
  c.w.u8(handle);
  c.w.u8(discover);
  return simple(bgapi::cmd::kLegacyAdvertiserGenerateData, c);
}

sl_status_t sl_bt_legacy_advertiser_start(uint8_t handle, uint8_t connect) {
  Call c;
  c.w.u8(handle);
  c.w.u8(connect);
  return simple(bgapi::cmd::kLegacyAdvertiserStart, c);
}

sl_status_t sl_bt_connection_set_parameters(uint8_t connection, uint16_t min_interval,
                                            uint16_t max_interval, uint16_t latency,
                                            uint16_t timeout, uint16_t min_ce_length,
                                            uint16_t max_ce_length) {
  Call c;
  c.w.u8(connection);
  // The list's order is the order on the wire. With the connection byte the payload is 1 + 6 * 2 =
  // 13 bytes.
  for (std::uint16_t v :
       {min_interval, max_interval, latency, timeout, min_ce_length, max_ce_length})
    c.w.u16(v);
  return simple(bgapi::cmd::kConnectionSetParameters, c);
}

sl_status_t sl_bt_connection_close(uint8_t connection) {
  Call c;
  c.w.u8(connection);
  return simple(bgapi::cmd::kConnectionClose, c);
}

sl_status_t sl_bt_dfu_flash_set_address(uint32_t address) {
  Call c;
  c.w.u32(address);
  return simple(bgapi::cmd::kDfuFlashSetAddress, c);
}

// A block may have 1 to 255 bytes, or none; a longer one is refused with
// SL_STATUS_INVALID_PARAMETER before sending, so larger images must be split by the caller.
sl_status_t sl_bt_dfu_flash_upload(size_t data_len, const uint8_t* data) {
  Call c;
  c.w.array8(bytesOf(data, data_len));
  return simple(bgapi::cmd::kDfuFlashUpload, c);
}

// Nothing is written to the Call, so the command goes out as a header with length 0.
sl_status_t sl_bt_dfu_flash_upload_finish(void) {
  Call c;
  return simple(bgapi::cmd::kDfuFlashUploadFinish, c);
}
