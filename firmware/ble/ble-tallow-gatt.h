// The management service's data characteristics and the rules the BLE link
// applies to what crosses them: the five 20-byte pieces of a chunk, the
// framing of whole messages (a 2-byte big-endian length, then the stored
// message), the acceptance of the phone's writes and the size of the
// answers to its reads, and the device name. Pure functions over the
// caller's buffers, so that unit tests and the fuzzer call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kBlePieceBytes = 20;
inline constexpr std::size_t kBlePieces = 5;
inline constexpr std::size_t kBleChunkBytes = kBlePieceBytes * kBlePieces;
// Before the MTU exchange an ATT bearer runs at its default MTU.
inline constexpr std::uint16_t kBleDefaultMtu = 23;
// The longest envelope a stored message can carry: the management frame
// (3032 bytes) less its CRC. A length header above it is not a message.
inline constexpr std::uint32_t kBleMaxMessage = 3030;
// Bytes of the length header in front of a message's first chunk.
inline constexpr std::uint32_t kBleFrameHeader = 2;
inline constexpr std::size_t kBleDeviceNameMax = 64;

// tallowBleData: MO data 1 to 5, then MT data 1 to 5, then their current
// lengths in the same order.
struct TallowBleData {
  std::uint8_t value[2 * kBlePieces][kBlePieceBytes];
  std::uint8_t length[2 * kBlePieces];
};
static_assert(sizeof(TallowBleData) == 210, "ten 20-byte values and ten lengths");
inline constexpr std::size_t kBleMoPiece0 = 0;
inline constexpr std::size_t kBleMtPiece0 = kBlePieces;

// Empties the five pieces from `first` on and cuts `chunk` (at most 100
// bytes; longer is cut) into them in order, 20 bytes each, the last shorter.
// Returns the bytes placed.
std::size_t bleFillPieces(TallowBleData& d, std::size_t first, std::span<const std::uint8_t> chunk);
// Joins the five pieces from `first` on (empty ones add nothing) into `out`
// (100 bytes). Returns the bytes joined.
std::size_t bleJoinPieces(const TallowBleData& d, std::size_t first,
                          std::span<std::uint8_t, kBleChunkBytes> out);
// Empties the five pieces from `first` on.
void bleClearPieces(TallowBleData& d, std::size_t first);

// A phone's write of `n` bytes at `offset` into a 20-byte piece: stored
// (offset 0: 1 to 20 bytes; a long write below 20 and below n that still fits
// also stores, its length becoming offset + n) or refused.
[[nodiscard]] bool bleWriteFits(std::uint16_t offset, std::size_t n);

// The answer to a phone's read of a value of `length` bytes at `offset` with
// ATT `opcode` on a bearer of `mtu` (0: not exchanged, taken as 23): the
// bytes from the offset on, at most MTU - 4 for a read by type (0x08), MTU - 1
// otherwise. An offset beyond the value sets `*invalidOffset` and answers 0.
std::size_t bleReadAnswerLength(std::size_t length, std::uint16_t offset, std::uint8_t opcode,
                                std::uint16_t mtu, bool* invalidOffset);

// "%s.%s.%s" of the three serial-number words into `out` (65 bytes), each cut
// to 9 characters when the whole would exceed 31. False (out untouched) when
// a word is missing.
bool bleNameFromWords(char (&out)[kBleDeviceNameMax + 1], const char* w1, const char* w2,
                      const char* w3);
// "TR_%02X.%02X.%02X" of System ID bytes 5, 6 and 7.
void bleDefaultName(char (&out)[kBleDeviceNameMax + 1], const std::uint8_t (&systemId)[8]);
// The System ID of an identity address (most significant byte first): the
// three high bytes, 0xFF, 0xFE, the three low bytes.
void bleSystemIdOf(const std::uint8_t (&address)[6], std::uint8_t (&systemId)[8]);

// One MO chunk of a stored message of `recordLength` bytes of which `sent`
// went already: the first chunk carries the length header (recordLength - 2)
// and at most 98 bytes, later ones at most 100.
struct BleMoChunk {
  std::uint32_t header;  // 2 for the first chunk, else 0
  std::uint32_t count;   // record bytes, from `sent` on
};
BleMoChunk bleMoChunkAt(std::uint32_t recordLength, std::uint32_t sent);

// What one MT chunk does to the message being reassembled (`length` bytes
// expected in all, 0: none in progress, `received` of them so far).
struct BleMtStep {
  bool ignore;           // no message in progress and no valid header: dropped
  std::uint32_t start;   // a new message of this many bytes begins (L + 2), or 0
  std::uint32_t from;    // first byte of the chunk that belongs to the message
  std::uint32_t count;   // bytes of it stored (cut at the message's length)
  bool complete;         // the message is whole after them
};
// A header of fewer than 4 bytes, a length of 0 or above kBleMaxMessage is
// ignored.
BleMtStep bleMtStep(std::uint32_t length, std::uint32_t received,
                    std::span<const std::uint8_t> chunk);

// ---- the management service ----

// 00008888-8888-8888-8888-888888880000, least significant byte first.
inline constexpr std::uint8_t kBleTallowServiceUuid[16] = {
    0x00, 0x00, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x00, 0x00};

struct BleCharacteristic {
  std::uint16_t properties;
  std::uint16_t security;
  std::uint8_t flags;
  std::uint8_t uuid[16];  // least significant byte first
  std::uint8_t valueType;
  std::uint16_t maxLength;
  std::uint16_t valueLength;
  std::uint8_t* value;   // the user-managed value, or null
  std::uint8_t* length;  // its current length, or null
  std::uint16_t handle;  // learned after the database is committed; 0 before
};
inline constexpr std::size_t kBleCharacteristics = 12;
inline constexpr std::size_t kBleMoStatus = 0;
inline constexpr std::size_t kBleMtStatus = 1;
inline constexpr std::size_t kBleMoData1 = 2;
inline constexpr std::size_t kBleMtData1 = 7;
// Status values: a chunk is ready / the chunk was taken.
inline constexpr std::uint8_t kBleStatusReady = 1;
inline constexpr std::uint8_t kBleStatusIdle = 2;

extern TallowBleData tallowBleData;
extern BleCharacteristic bleTallowCharacteristics[kBleCharacteristics];
// The entry with attribute handle `handle`, or null (a handle of 0 is none).
BleCharacteristic* bleCharacteristicOf(std::uint16_t handle);
