// The BLE module's packets on the UART, shared by the host library stand-in
// (the MCU side) and the world's module model, so that the two cannot
// disagree on a class, an id or a field.
//
// A packet is a 4-byte header and a little-endian payload. The header, read
// as a little-endian 32-bit word:
//   bits 0-2   payload length, bits 8-10 of it
//   bits 3-6   technology: 4 for Bluetooth (so 0x20 in the first byte)
//   bit  7     1 for an event, 0 for a command or its response
//   bits 8-15  payload length, bits 0-7
//   bits 16-23 class
//   bits 24-31 id within the class
// A message's identifier is the header with the length bits cleared: the
// system boot event, class 0x01 id 0x00, is 0x000100A0. A response carries
// its command's class and id, and its payload starts with the 16-bit result.
// Variable-length fields (byte arrays) are a length byte and the bytes, and
// come last in a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bgapi {

inline constexpr std::size_t kHeaderSize = 4;
// The host keeps a 260-byte packet buffer: header and 256 payload bytes.
inline constexpr std::size_t kMaxPayload = 256;
inline constexpr std::size_t kMaxPacket = kHeaderSize + kMaxPayload;

inline constexpr std::uint8_t kTechBluetooth = 0x20;
inline constexpr std::uint8_t kTechMask = 0x78;
inline constexpr std::uint8_t kEventBit = 0x80;
inline constexpr std::uint32_t kIdMask = 0xFFFF00F8u;

constexpr std::uint32_t messageId(bool event, std::uint8_t cls, std::uint8_t id) {
  return (event ? kEventBit : 0u) | kTechBluetooth | (std::uint32_t{cls} << 16) |
         (std::uint32_t{id} << 24);
}
constexpr std::uint32_t commandId(std::uint8_t cls, std::uint8_t id) {
  return messageId(false, cls, id);
}
constexpr std::uint32_t eventId(std::uint8_t cls, std::uint8_t id) {
  return messageId(true, cls, id);
}
constexpr std::uint32_t headerWord(std::uint32_t id, std::size_t payloadLength) {
  return (id & kIdMask) | ((payloadLength >> 8) & 0x07u) | ((payloadLength & 0xFFu) << 8);
}
constexpr std::size_t payloadLength(std::uint32_t header) {
  return ((header & 0x07u) << 8) | ((header >> 8) & 0xFFu);
}
constexpr bool isEvent(std::uint32_t header) {
  return (header & kEventBit) != 0;
}
constexpr std::uint8_t classOf(std::uint32_t header) {
  return static_cast<std::uint8_t>(header >> 16);
}

// ---- classes ----
namespace cls {
inline constexpr std::uint8_t kDfu = 0x00;
inline constexpr std::uint8_t kSystem = 0x01;
inline constexpr std::uint8_t kAdvertiser = 0x03;
inline constexpr std::uint8_t kConnection = 0x06;
inline constexpr std::uint8_t kGatt = 0x09;
inline constexpr std::uint8_t kGattServer = 0x0A;
inline constexpr std::uint8_t kGattDb = 0x46;
inline constexpr std::uint8_t kLegacyAdvertiser = 0x56;
inline constexpr std::uint8_t kUser = 0xFF;
}  // namespace cls

// ---- commands (a response has the same identifier) ----
namespace cmd {
inline constexpr std::uint32_t kDfuFlashSetAddress = commandId(cls::kDfu, 0x01);
inline constexpr std::uint32_t kDfuFlashUpload = commandId(cls::kDfu, 0x02);
inline constexpr std::uint32_t kDfuFlashUploadFinish = commandId(cls::kDfu, 0x03);
inline constexpr std::uint32_t kSystemGetIdentityAddress = commandId(cls::kSystem, 0x15);
inline constexpr std::uint32_t kAdvertiserCreateSet = commandId(cls::kAdvertiser, 0x01);
inline constexpr std::uint32_t kAdvertiserDeleteSet = commandId(cls::kAdvertiser, 0x02);
inline constexpr std::uint32_t kAdvertiserStop = commandId(cls::kAdvertiser, 0x05);
inline constexpr std::uint32_t kLegacyAdvertiserGenerateData =
    commandId(cls::kLegacyAdvertiser, 0x01);
inline constexpr std::uint32_t kLegacyAdvertiserStart = commandId(cls::kLegacyAdvertiser, 0x02);
inline constexpr std::uint32_t kConnectionSetParameters = commandId(cls::kConnection, 0x06);
inline constexpr std::uint32_t kConnectionClose = commandId(cls::kConnection, 0x04);
inline constexpr std::uint32_t kGattServerFindAttribute = commandId(cls::kGattServer, 0x06);
inline constexpr std::uint32_t kGattServerReadAttributeValue = commandId(cls::kGattServer, 0x01);
inline constexpr std::uint32_t kGattServerWriteAttributeValue = commandId(cls::kGattServer, 0x02);
inline constexpr std::uint32_t kGattServerSendUserReadResponse = commandId(cls::kGattServer, 0x03);
inline constexpr std::uint32_t kGattServerSendUserWriteResponse = commandId(cls::kGattServer, 0x04);
inline constexpr std::uint32_t kGattServerSendNotification = commandId(cls::kGattServer, 0x0F);
inline constexpr std::uint32_t kGattDbNewSession = commandId(cls::kGattDb, 0x00);
inline constexpr std::uint32_t kGattDbAddService = commandId(cls::kGattDb, 0x01);
inline constexpr std::uint32_t kGattDbAddUuid16Characteristic = commandId(cls::kGattDb, 0x05);
inline constexpr std::uint32_t kGattDbAddUuid128Characteristic = commandId(cls::kGattDb, 0x06);
inline constexpr std::uint32_t kGattDbStartService = commandId(cls::kGattDb, 0x0A);
inline constexpr std::uint32_t kGattDbCommit = commandId(cls::kGattDb, 0x03);
inline constexpr std::uint32_t kUserMessageToTarget = commandId(cls::kUser, 0x00);
// The module resets into its update loader and sends no response.
inline constexpr std::uint32_t kUserResetToDfu = commandId(cls::kUser, 0x01);
}  // namespace cmd

// ---- events ----
namespace evt {
inline constexpr std::uint32_t kDfuBoot = eventId(cls::kDfu, 0x00);
inline constexpr std::uint32_t kDfuBootFailure = eventId(cls::kDfu, 0x01);
inline constexpr std::uint32_t kSystemBoot = eventId(cls::kSystem, 0x00);
inline constexpr std::uint32_t kConnectionOpened = eventId(cls::kConnection, 0x00);
inline constexpr std::uint32_t kConnectionClosed = eventId(cls::kConnection, 0x01);
inline constexpr std::uint32_t kConnectionParameters = eventId(cls::kConnection, 0x02);
inline constexpr std::uint32_t kConnectionPhyStatus = eventId(cls::kConnection, 0x04);
inline constexpr std::uint32_t kConnectionRemoteUsedFeatures = eventId(cls::kConnection, 0x08);
inline constexpr std::uint32_t kConnectionDataLength = eventId(cls::kConnection, 0x09);
inline constexpr std::uint32_t kGattMtuExchanged = eventId(cls::kGatt, 0x00);
inline constexpr std::uint32_t kGattServerUserReadRequest = eventId(cls::kGattServer, 0x01);
inline constexpr std::uint32_t kGattServerCharacteristicStatus = eventId(cls::kGattServer, 0x03);
inline constexpr std::uint32_t kGattServerAttributeValue = eventId(cls::kGattServer, 0x07);
inline constexpr std::uint32_t kGattServerUserWriteRequest = eventId(cls::kGattServer, 0x08);
}  // namespace evt

static_assert(evt::kSystemBoot == 0x000100A0u && evt::kConnectionClosed == 0x010600A0u &&
                  evt::kGattServerUserWriteRequest == 0x080A00A0u &&
                  evt::kGattServerAttributeValue == 0x070A00A0u &&
                  cmd::kDfuFlashUpload == 0x02000020u,
              "identifiers as the module's packets carry them");

// What the first bytes of a receive buffer hold (a pure function, for the
// host, the module model and the fuzzer alike).
enum class Scan : std::uint8_t {
  NeedMore,  // a packet may start here: `size` bytes are needed in all
  Packet,    // a whole packet of `size` bytes (header and payload)
  Garbage,   // no packet starts at the first byte: drop `size` (1) and look again
};
struct ScanResult {
  Scan kind;
  std::size_t size;
  std::uint32_t header;  // valid once 4 bytes were there
};
ScanResult scan(std::span<const std::uint8_t> bytes);

// Little-endian field writer over a caller's buffer; `ok` turns false for
// good once a field does not fit.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void bytes(std::span<const std::uint8_t> b);   // as they stand
  void array8(std::span<const std::uint8_t> b);  // a length byte, then the bytes
  std::size_t size() const { return at_; }
  bool ok() const { return ok_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Little-endian field reader; a field past the end reads as zeros and turns
// `ok` false.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  void bytes(std::span<std::uint8_t> out);
  // A length byte and that many bytes (a view into the input).
  std::span<const std::uint8_t> array8();
  std::size_t left() const { return in_.size() - at_; }
  bool ok() const { return ok_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Header and payload into `out`; returns the packet's size, 0 when the
// payload is too long or `out` too small.
std::size_t encode(std::uint32_t id, std::span<const std::uint8_t> payload,
                   std::span<std::uint8_t> out);

}  // namespace bgapi
