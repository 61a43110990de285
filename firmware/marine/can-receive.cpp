// The serial framing of CAN frames and the intake of the adapter's lines.
#include "can-receive.h"

#include <cstring>

#include "cmsis_os2.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kQueueLength = 16;

osMessageQueueId_t canRxQueue = nullptr;

int8_t sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool endOfText(char c) {
  return c == '\0' || c == '\r' || c == '\n' || c == '\x03';
}

// Lays the frame out as the 13-byte record: identifier low byte first, the length at offset 4,
// then the full eight data bytes whatever the length says. Identifier 0x18EEFF01 becomes 01 FF EE
// 18. canDecodeText reads the same layout back, so the two must change together.
void toRecord(const CanFrame& f, uint8_t (&r)[kCanRecordSize]) {
  for (uint32_t i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(f.id >> (8 * i));
  r[4] = f.length;
  std::memcpy(r + 5, f.data, kCanDataMax);
}

}  // namespace

void canEncodeLine(const CanFrame& f, uint8_t (&out)[kCanLineSize]) {
  uint8_t r[kCanRecordSize];
  toRecord(f, r);
  uint32_t o = 0;
  out[o++] = '~';
  // Thirteen bytes make four groups of three and one byte over, so the last pass gives two letters
  // and "==": 4 x 4 + 4 = 20 characters, just what kCanLineSize leaves room for.
  for (uint32_t i = 0; i < kCanRecordSize; i += 3) {
    const uint32_t n = kCanRecordSize - i < 3 ? kCanRecordSize - i : 3;
    uint32_t v = static_cast<uint32_t>(r[i]) << 16;
    if (n > 1) v |= static_cast<uint32_t>(r[i + 1]) << 8;
    if (n > 2) v |= r[i + 2];
    out[o++] = static_cast<uint8_t>(kAlphabet[(v >> 18) & 63]);
    out[o++] = static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]);
    out[o++] = n > 1 ? static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]) : '=';
    out[o++] = n > 2 ? static_cast<uint8_t>(kAlphabet[v & 63]) : '=';
  }
  out[o++] = '\r';
  out[o++] = 0x03;
}

bool canDecodeText(const char* text, uint32_t len, CanFrame* out) {
  if (text == nullptr || out == nullptr) return false;
  // Decoded into a local record: nothing of a bad line reaches the caller.
  uint8_t r[kCanRecordSize];
  uint32_t got = 0;
  uint32_t acc = 0;
  uint32_t bits = 0;
  uint32_t i = 0;
  for (; i < len && !endOfText(text[i]) && text[i] != '='; ++i) {
    const int8_t s = sextet(text[i]);
    if (s < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (got == kCanRecordSize) return false;
      r[got++] = static_cast<uint8_t>(acc >> bits);
      // Drops the bits already written out, so acc holds at most 12 bits after the next character
      // and cannot overflow however long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // Fill characters, then the end of the line; left-over bits must be 0.
  uint32_t fill = 0;
  for (; i < len && text[i] == '='; ++i) ++fill;
  // Eighteen characters carry 108 bits, 104 of them the record; the last four are still in acc
  // here.
  if (fill > 2 || acc != 0) return false;
  if (i < len && !endOfText(text[i])) return false;
  if (got != kCanRecordSize) return false;
  CanFrame f{};
  for (uint32_t k = 0; k < 4; ++k) f.id |= static_cast<uint32_t>(r[k]) << (8 * k);
  f.length = r[4];
  if (f.length > kCanDataMax || f.id > kCanMaxId) return false;
  std::memcpy(f.data, r + 5, kCanDataMax);
  *out = f;
  return true;
}

bool canReceiveProcess(const char* line, uint32_t len) {
  if (line == nullptr) return false;
  uint32_t i = 0;
  while (i < len && line[i] != '\0' && static_cast<unsigned char>(line[i]) <= ' ') ++i;
  if (i >= len || line[i] != '~') return false;
  CanFrame f{};
  if (canDecodeText(line + i + 1, len - i - 1, &f) && canRxQueue != nullptr)
    (void)osMessageQueuePut(canRxQueue, &f, 0, 0);
  return true;
}

void canReceiveCreateQueue() {
  // The check keeps the first queue on a second call: a new one would lose the frames waiting in
  // the old.
  if (canRxQueue == nullptr) canRxQueue = osMessageQueueNew(kQueueLength, sizeof(CanFrame), nullptr);
}

bool canReceiveTake(CanFrame* out) {
  // With a timeout of 0 an empty queue gives false at once, which ends the receive loop in
  // gnssNmea2000Pass.
  return canRxQueue != nullptr && osMessageQueueGet(canRxQueue, out, nullptr, 0) == osOK;
}
