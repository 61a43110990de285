/*
 * Cuts stored messages into chunks of five 20-byte pieces and puts received pieces back together,
 * next to the table of characteristics that exposes those pieces. For outgoing data bleMoChunkAt
 * sizes the next chunk and bleFillPieces spreads it over tallowBleData; for incoming data
 * bleJoinPieces gathers the pieces and bleMtStep tells what the chunk adds to a message. The
 * helpers remember no progress, so the caller keeps the lengths and counts between calls.
 */
#include "ble-tallow-gatt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

TallowBleData tallowBleData{};

namespace {

constexpr std::uint16_t kReadWriteNotify = 0x1A;
constexpr std::uint16_t kReadWrite = 0x0A;
constexpr std::uint8_t kFixedLength = 1;
constexpr std::uint8_t kUserManaged = 3;

constexpr BleCharacteristic status(std::uint8_t x) {
  return {.properties = kReadWriteNotify,
          .security = 0,
          .flags = 0,
          .uuid = {x, 0x01, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88,
                   0x00, 0x00},
          .valueType = kFixedLength,
          .maxLength = 1,
          .valueLength = 1,
          .value = nullptr,
          .length = nullptr,
          .handle = 0};
}

// Starts from a status entry and replaces what differs, so the UUID layout is kept in one place;
// the value and length pointers tie the entry to its piece of tallowBleData.
constexpr BleCharacteristic data(std::uint8_t x, std::size_t piece) {
  BleCharacteristic c = status(x);
  c.properties = kReadWrite;
  c.valueType = kUserManaged;
  c.maxLength = c.valueLength = kBlePieceBytes;
  c.value = tallowBleData.value[piece];
  c.length = &tallowBleData.length[piece];
  return c;
}

constexpr std::size_t kNameCut = 9;
constexpr std::size_t kNameWhole = 31;

}  // namespace

// The order must match the index constants in the header: MO data starts at entry 2 on piece 0, MT
// data at entry 7 on piece 5.
BleCharacteristic bleTallowCharacteristics[kBleCharacteristics] = {
    status(0x00),          status(0x01),          data(0x10, 0), data(0x11, 1), data(0x12, 2),
    data(0x13, 3),         data(0x14, 4),         data(0x20, 5), data(0x21, 6), data(0x22, 7),
    data(0x23, 8),         data(0x24, 9),
};

BleCharacteristic* bleCharacteristicOf(std::uint16_t handle) {
  // Entries hold handle 0 until theirs is learned, so without this test 0 would match one of them.
  if (handle == 0) return nullptr;
  for (BleCharacteristic& c : bleTallowCharacteristics)
    if (c.handle == handle) return &c;
  return nullptr;
}

void bleClearPieces(TallowBleData& d, std::size_t first) {
  for (std::size_t i = first; i < first + kBlePieces; ++i) {
    std::memset(d.value[i], 0, kBlePieceBytes);
    d.length[i] = 0;
  }
}

std::size_t bleFillPieces(TallowBleData& d, std::size_t first, std::span<const std::uint8_t> chunk) {
  bleClearPieces(d, first);
  const std::size_t total = std::min(chunk.size(), kBleChunkBytes);
  for (std::size_t at = 0, i = first; at < total; at += kBlePieceBytes, ++i) {
    // For 45 bytes the pieces get 20, 20 and 5.
    const std::size_t n = std::min(kBlePieceBytes, total - at);
    std::memcpy(d.value[i], chunk.data() + at, n);
    d.length[i] = static_cast<std::uint8_t>(n);
  }
  return total;
}

std::size_t bleJoinPieces(const TallowBleData& d, std::size_t first,
                          std::span<std::uint8_t, kBleChunkBytes> out) {
  std::size_t n = 0;
  for (std::size_t i = first; i < first + kBlePieces; ++i) {
    // A length byte can hold up to 255; the cap keeps the copy inside the piece and the sum within
    // 100.
    const std::size_t len = std::min<std::size_t>(d.length[i], kBlePieceBytes);
    std::memcpy(out.data() + n, d.value[i], len);
    n += len;
  }
  return n;
}

bool bleWriteFits(std::uint16_t offset, std::size_t n) {
  if (offset >= kBlePieceBytes || n == 0) return false;
  if (offset != 0 && offset >= n) return false;
  return offset + n <= kBlePieceBytes;
}

std::size_t bleReadAnswerLength(std::size_t length, std::uint16_t offset, std::uint8_t opcode,
                                std::uint16_t mtu, bool* invalidOffset) {
  *invalidOffset = offset > length;
  if (*invalidOffset) return 0;
  // A bearer whose MTU was never exchanged runs at the default, not without
  // limit.
  const std::size_t bearer = std::max(mtu, kBleDefaultMtu);
  // bearer is at least 23, so this cannot wrap: at the default MTU it leaves 19 bytes for a read
  // by type and 22 otherwise.
  const std::size_t room = bearer - (opcode == 0x08 ? 4 : 1);
  return std::min(length - offset, room);
}

bool bleNameFromWords(char (&out)[kBleDeviceNameMax + 1], const char* w1, const char* w2,
                      const char* w3) {
  if (w1 == nullptr || w2 == nullptr || w3 == nullptr) return false;
  // The 2 counts the dots: words of 10, 10 and 9 give 31 and stay whole, while 10 each gives 32
  // and is cut to 29.
  if (std::strlen(w1) + std::strlen(w2) + std::strlen(w3) + 2 > kNameWhole) {
    const int cut = static_cast<int>(kNameCut);
    std::snprintf(out, sizeof out, "%.*s.%.*s.%.*s", cut, w1, cut, w2, cut, w3);
  } else {
    std::snprintf(out, sizeof out, "%s.%s.%s", w1, w2, w3);
  }
  return true;
}

void bleDefaultName(char (&out)[kBleDeviceNameMax + 1], const std::uint8_t (&systemId)[8]) {
  std::snprintf(out, sizeof out, "%s%02X.%02X.%02X", "TR_", systemId[5], systemId[6], systemId[7]);
}

void bleSystemIdOf(const std::uint8_t (&address)[6], std::uint8_t (&systemId)[8]) {
  systemId[0] = address[0];
  systemId[1] = address[1];
  systemId[2] = address[2];
  systemId[3] = 0xFF;
  systemId[4] = 0xFE;
  systemId[5] = address[3];
  systemId[6] = address[4];
  systemId[7] = address[5];
}

BleMoChunk bleMoChunkAt(std::uint32_t recordLength, std::uint32_t sent) {
  if (sent >= recordLength) return {0, 0};
  const std::uint32_t header = sent == 0 ? kBleFrameHeader : 0;
  const std::uint32_t room = static_cast<std::uint32_t>(kBleChunkBytes) - header;
  return {header, std::min(room, recordLength - sent)};
}

BleMtStep bleMtStep(std::uint32_t length, std::uint32_t received,
                    std::span<const std::uint8_t> chunk) {
  BleMtStep s{};
  if (length == 0) {
    if (chunk.size() < 4) {
      s.ignore = true;
      return s;
    }
    const std::uint32_t l = std::uint32_t{chunk[0]} << 8 | chunk[1];
    if (l == 0 || l > kBleMaxMessage) {
      s.ignore = true;
      return s;
    }
    // The expected length counts the bytes after the header, L + 2 of them: for L = 100 that is
    // 102, so a full first chunk brings 98 and the next one 4.
    s.start = length = l + 2;
    received = 0;
    s.from = kBleFrameHeader;
  }
  const std::uint32_t have = static_cast<std::uint32_t>(chunk.size()) - s.from;
  // Capping received first keeps the subtraction from wrapping when it is past length.
  s.count = std::min(have, length - std::min(received, length));
  s.complete = received + s.count >= length;
  return s;
}
