// NMEA 2000 frames from the serial CAN adapter on the host port, and the
// line framing both ways: "~", the Base64 text of the 13-byte frame
// record, CR, ETX.
#pragma once

#include <cstdint>

// The frame record: identifier (29 bits, little-endian), data length, data.
inline constexpr uint32_t kCanRecordSize = 13;
inline constexpr uint32_t kCanDataMax = 8;
inline constexpr uint32_t kCanMaxId = 0x1FFFFFFF;
// "~", 20 Base64 characters, CR, ETX.
inline constexpr uint32_t kCanLineSize = 1 + 20 + 2;

struct CanFrame {
  uint32_t id;
  uint8_t length;
  uint8_t data[kCanDataMax];
};

// The line of a frame, into `out` (kCanLineSize bytes).
void canEncodeLine(const CanFrame& f, uint8_t (&out)[kCanLineSize]);
// The frame of a line's text after "~": standard Base64 (padding
// optional) of exactly 13 bytes, a data length of at most 8 and an
// identifier within 29 bits. Stops at NUL, CR, LF or ETX.
bool canDecodeText(const char* text, uint32_t len, CanFrame* out);

// Offers a host line (NUL-terminated, `len` an upper bound). A line whose
// first printable character is "~" is the adapter's and is taken (true)
// whether or not it decodes; a good frame is queued for the NMEA 2000
// task, a full queue drops it. Any other line is left (false). Called
// before the AT search, as Base64 text may contain "AT+".
bool canReceiveProcess(const char* line, uint32_t len);

// The queue the frames go to (created by the NMEA 2000 output); a frame
// arriving before it exists is dropped.
void canReceiveCreateQueue();
// The next frame received, without waiting.
bool canReceiveTake(CanFrame* out);
