// The serial CAN framing of the host port and the NMEA 2000 pieces the CAN
// adapter needs: a frame is one line, "~", the standard Base64 text of a
// 13-byte record (29-bit identifier little-endian, data length, eight data
// bytes), then a line end. Pure functions, so tests and fuzzers call them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::can {

struct Frame {
  std::uint32_t id = 0;  // 29-bit identifier
  std::uint8_t length = 8;
  std::array<std::uint8_t, 8> data{};
  bool operator==(const Frame&) const = default;
};

// Standard Base64 with "=" fill; decode refuses any other character, a
// misplaced fill and a length that is not a multiple of four.
std::string base64Encode(const std::uint8_t* bytes, std::size_t n);
bool base64Decode(std::string_view text, std::vector<std::uint8_t>* out);

// The Base64 text after "~" (line end already cut) as a frame: exactly 13
// bytes, a length of at most 8 and an identifier below 2^29; nullopt with
// the reason otherwise.
std::optional<Frame> decodeFrameText(std::string_view text, std::string* why);
// "~" and the Base64 of the record, without a line end.
std::string encodeFrameText(const Frame& f);

// NMEA 2000 identifier fields (ISO 11783: PDU1 formats below 240 carry a
// destination in the PDU-specific byte, PDU2 formats a group extension).
struct IdFields {
  std::uint32_t pgn = 0;
  std::uint8_t priority = 0, source = 0, destination = 255;
};
IdFields splitId(std::uint32_t id);
std::uint32_t makeId(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source,
                     std::uint8_t destination = 255);
// Whether the PGN travels as a fast-packet series.
bool isFastPacket(std::uint32_t pgn);

// One message of the bus: a single frame's data, or a fast-packet series
// put together.
struct Message {
  std::uint64_t t = 0;  // world microseconds of its last frame
  IdFields id;
  std::vector<std::uint8_t> data;
};

// Puts fast-packet series together per source and PGN: the first frame
// (counter 0) carries the length and six bytes, each next frame seven;
// a frame out of order drops the series being built (counted in `errors`).
class FastPacketAssembler {
 public:
  // The finished message, if this frame completed one (or was a single frame).
  std::optional<Message> add(std::uint64_t t, const Frame& f);
  std::vector<std::string> errors;

 private:
  struct Partial {
    std::uint8_t sequence = 0, next = 0;
    std::size_t total = 0;
    std::vector<std::uint8_t> data;
  };
  std::map<std::pair<std::uint8_t, std::uint32_t>, Partial> partial_;
};

// One line of a candump log ("candump -l"): "(SECONDS.MICROS) can0 ID#DATA".
std::string candumpLine(std::uint64_t tUs, const Frame& f);
// The frames of such a log, with their times; lines that are not frames are skipped.
std::vector<std::pair<std::uint64_t, Frame>> readCandump(std::string_view log);

}  // namespace sim::can
