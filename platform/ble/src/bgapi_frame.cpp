/*
 * Judges whether a received byte run starts with a whole packet, and turns fields and payloads
 * into packet bytes and back. scan() keeps no state: the caller holds the bytes, then reads more
 * or drops some as the verdict says. Writer and Reader each move an offset that stays within their
 * span, and a failure sticks, so a caller can handle a run of fields and check ok() once at the
 * end.
 */
#include <cstring>

#include "sl_bt_wire.h"

namespace bgapi {

ScanResult scan(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {Scan::NeedMore, kHeaderSize, 0};
  // The first byte alone tells a packet start from noise: the technology
  // bits must say Bluetooth.
  if ((bytes[0] & kTechMask) != kTechBluetooth) return {Scan::Garbage, 1, 0};
  if (bytes.size() < kHeaderSize) return {Scan::NeedMore, kHeaderSize, 0};
  const std::uint32_t header = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                               std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  // First bytes 0x21 0x01 give length 0x101, or 257, one more than a packet may carry.
  const std::size_t length = payloadLength(header);
  // Longer than any packet of ours: a false start, resynchronise.
  if (length > kMaxPayload) return {Scan::Garbage, 1, header};
  const std::size_t total = kHeaderSize + length;
  if (bytes.size() < total) return {Scan::NeedMore, total, header};
  return {Scan::Packet, total, header};
}

void Writer::u8(std::uint8_t v) {
  if (!ok_ || at_ >= out_.size()) {
    ok_ = false;
    return;
  }
  out_[at_++] = v;
}
void Writer::u16(std::uint16_t v) {
  // Checking for both bytes first keeps half a field out of the buffer.
  if (!ok_ || out_.size() - at_ < 2) {
    ok_ = false;
    return;
  }
  u8(static_cast<std::uint8_t>(v));
  u8(static_cast<std::uint8_t>(v >> 8));
}
void Writer::u32(std::uint32_t v) {
  if (!ok_ || out_.size() - at_ < 4) {
    ok_ = false;
    return;
  }
  u16(static_cast<std::uint16_t>(v));
  u16(static_cast<std::uint16_t>(v >> 16));
}
void Writer::bytes(std::span<const std::uint8_t> b) {
  if (!ok_ || b.size() > out_.size() - at_) {
    ok_ = false;
    return;
  }
  if (!b.empty()) std::memcpy(out_.data() + at_, b.data(), b.size());
  at_ += b.size();
}
void Writer::array8(std::span<const std::uint8_t> b) {
  if (b.size() > 255) {
    ok_ = false;
    return;
  }
  u8(static_cast<std::uint8_t>(b.size()));
  bytes(b);
}

std::uint8_t Reader::u8() {
  if (at_ >= in_.size()) {
    ok_ = false;
    return 0;
  }
  return in_[at_++];
}
std::uint16_t Reader::u16() {
  // The low byte needs its own statement, since the operands of | have no fixed order of
  // evaluation.
  const std::uint16_t lo = u8();
  return static_cast<std::uint16_t>(lo | u8() << 8);
}
std::uint32_t Reader::u32() {
  const std::uint32_t lo = u16();
  return lo | std::uint32_t{u16()} << 16;
}
void Reader::bytes(std::span<std::uint8_t> out) {
  for (auto& b : out) b = u8();
}
std::span<const std::uint8_t> Reader::array8() {
  const std::size_t n = u8();
  if (!ok_ || n > left()) {
    ok_ = false;
    // Jumping to the end makes later reads fail too, instead of taking array bytes for fields.
    at_ = in_.size();
    return {};
  }
  auto out = in_.subspan(at_, n);
  at_ += n;
  return out;
}

std::size_t encode(std::uint32_t id, std::span<const std::uint8_t> payload,
                   std::span<std::uint8_t> out) {
  if (payload.size() > kMaxPayload || out.size() < kHeaderSize + payload.size()) return 0;
  Writer w(out);
  w.u32(headerWord(id, payload.size()));
  w.bytes(payload);
  return w.ok() ? w.size() : 0;
}

}  // namespace bgapi
