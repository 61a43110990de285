/*
 * Converts CAN frames between their serial text, their identifier fields and candump log lines,
 * and joins fast-packet frames into messages. decodeFrameText and encodeFrameText wrap a 13-byte
 * record in Base64, while splitId and makeId translate between an identifier and its PGN, priority
 * and addresses. The assembler uses splitId to find the PGN and isFastPacket to decide whether a
 * frame stands alone. It is the only part that keeps state between calls.
 */
#include "can_frames.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sim::can {
namespace {

// A character's position is its six-bit value: 'A' is 0, 'a' 26, '0' 52 and '/' 63. Encoding
// indexes this string and sextet searches it.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Fast-packet PGNs of the NMEA 2000 database that a terminal's network carries.
constexpr std::uint32_t kFastPackets[] = {
    126208, 126464, 126720, 126983, 126984, 126985, 126986, 126987, 126988, 126996, 126998, 127233,
    127237, 127489, 127496, 127497, 127498, 127503, 127504, 127506, 127507, 127509, 127510, 127511,
    127512, 127513, 127514, 128275, 128520, 129029, 129038, 129039, 129040, 129041, 129044, 129045,
    129284, 129285, 129301, 129302, 129538, 129540, 129541, 129542, 129545, 129547, 129549, 129551,
    129556, 129792, 129793, 129794, 129795, 129796, 129797, 129798, 129799, 129800, 129801, 129802,
    129803, 129804, 129805, 129806, 129807, 129808, 129809, 129810, 130060, 130061, 130064, 130065,
    130066, 130067, 130068, 130069, 130070, 130071, 130072, 130073, 130074, 130320, 130321, 130322,
    130323, 130324, 130567, 130577, 130578, 130816};

}  // namespace

std::string base64Encode(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Three bytes form one 24-bit group, with zeros for those beyond the end. The 13-byte record
    // makes four full groups and one with a single byte, hence 20 characters ending in "==".
    const std::uint32_t v =
        bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

bool base64Decode(std::string_view text, std::vector<std::uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Counts the fill characters of this group. An "=" in third place with another character after
    // it counts as no fill, and sextet then refuses it.
    const int fill = text[i + 3] != '=' ? 0 : text[i + 2] == '=' ? 2 : 1;
    if (fill && !last) return false;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Fill positions count as zero bits. "TQ==" gives 19, 16, 0, 0, so v is 0x4D0000 and only
      // the byte 0x4D is written.
      const int s = k >= 4 - fill ? 0 : sextet(text[i + k]);
      if (s < 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(s);
    }
    out->push_back(static_cast<std::uint8_t>(v >> 16));
    if (fill < 2) out->push_back(static_cast<std::uint8_t>(v >> 8));
    if (fill < 1) out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

std::optional<Frame> decodeFrameText(std::string_view text, std::string* why) {
  std::vector<std::uint8_t> b;
  if (!base64Decode(text, &b)) {
    *why = "bad Base64";
    return std::nullopt;
  }
  // This check must come before the fixed indexes below, which read all 13 bytes.
  if (b.size() != 13) {
    *why = "decodes to " + std::to_string(b.size()) + " bytes, not 13";
    return std::nullopt;
  }
  Frame f;
  // The cast keeps the top byte's shift unsigned; as an int, a byte of 0x80 or more would reach
  // the sign bit.
  f.id = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  f.length = b[4];
  std::copy(b.begin() + 5, b.end(), f.data.begin());
  if (f.length > 8) {
    *why = "data length " + std::to_string(f.length);
    return std::nullopt;
  }
  if (f.id > 0x1FFFFFFF) {
    *why = "identifier above 29 bits";
    return std::nullopt;
  }
  return f;
}

std::string encodeFrameText(const Frame& f) {
  std::uint8_t b[13] = {static_cast<std::uint8_t>(f.id), static_cast<std::uint8_t>(f.id >> 8),
                        static_cast<std::uint8_t>(f.id >> 16),
                        static_cast<std::uint8_t>(f.id >> 24), f.length};
  // All eight data bytes are written whatever the length says, because the record has a fixed
  // size.
  std::copy(f.data.begin(), f.data.end(), b + 5);
  return "~" + base64Encode(b, sizeof b);
}

IdFields splitId(std::uint32_t id) {
  IdFields out;
  out.priority = static_cast<std::uint8_t>((id >> 26) & 7);
  out.source = static_cast<std::uint8_t>(id & 0xFF);
  const std::uint32_t pf = (id >> 16) & 0xFF, ps = (id >> 8) & 0xFF, dp = (id >> 24) & 3;
  // 0x18EAFF20 has format 234, so its PGN is 59904 and its destination 255. 0x09FD0230 has format
  // 253, so the low byte 02 belongs to the PGN, 130306, and the destination keeps its default of
  // 255.
  if (pf < 240) {
    out.pgn = dp << 16 | pf << 8;
    out.destination = static_cast<std::uint8_t>(ps);
  } else {
    out.pgn = dp << 16 | pf << 8 | ps;
  }
  return out;
}

std::uint32_t makeId(std::uint32_t pgn, std::uint8_t priority, std::uint8_t source,
                     std::uint8_t destination) {
  std::uint32_t id = static_cast<std::uint32_t>(priority & 7) << 26 | (pgn & 0x3FFFF) << 8 | source;
  // The destination replaces the PGN's low byte only for formats below 240; for the others the
  // argument is ignored.
  if (((pgn >> 8) & 0xFF) < 240)
    id = (id & ~0xFF00U) | static_cast<std::uint32_t>(destination) << 8;
  return id;
}

bool isFastPacket(std::uint32_t pgn) {
  return std::find(std::begin(kFastPackets), std::end(kFastPackets), pgn) != std::end(kFastPackets);
}

std::optional<Message> FastPacketAssembler::add(std::uint64_t t, const Frame& f) {
  Message m;
  m.t = t;
  m.id = splitId(f.id);
  if (!isFastPacket(m.id.pgn)) {
    // Relies on a length of at most 8, which decodeFrameText enforces for frames read from text.
    m.data.assign(f.data.begin(), f.data.begin() + f.length);
    return m;
  }
  // Series from different sources, or of different PGNs, can interleave without disturbing each
  // other.
  const auto key = std::make_pair(m.id.source, m.id.pgn);
  if (f.length < 2) {
    errors.push_back("fast packet " + std::to_string(m.id.pgn) + ": frame of " +
                     std::to_string(f.length) + " bytes");
    return std::nullopt;
  }
  // The top three bits number the series and the low five the frame within it: 0x43 is frame 3 of
  // series 2.
  const std::uint8_t seq = f.data[0] >> 5, counter = f.data[0] & 0x1F;
  if (counter == 0) {
    if (partial_.count(key))
      errors.push_back("fast packet " + std::to_string(m.id.pgn) + ": series restarted");
    Partial& p = partial_[key];
    p = Partial{.sequence = seq, .next = 1, .total = f.data[1], .data = {}};
    p.data.assign(f.data.begin() + 2, f.data.begin() + f.length);
  } else {
    auto it = partial_.find(key);
    // A frame must carry the series number and exactly the next counter. After a mismatch the
    // partial series is gone, so its remaining frames are reported too until a counter of 0 starts
    // afresh.
    if (it == partial_.end() || it->second.sequence != seq || it->second.next != counter) {
      errors.push_back("fast packet " + std::to_string(m.id.pgn) + ": frame " +
                       std::to_string(counter) + " out of order");
      if (it != partial_.end()) partial_.erase(it);
      return std::nullopt;
    }
    ++it->second.next;
    it->second.data.insert(it->second.data.end(), f.data.begin() + 1, f.data.begin() + f.length);
  }
  Partial& p = partial_[key];
  // A total of 20 is complete after three frames (6 + 7 + 7). A total of 10 has 13 bytes after
  // two, and the resize cuts off the three surplus ones.
  if (p.data.size() < p.total) return std::nullopt;
  p.data.resize(p.total);
  m.data = std::move(p.data);
  partial_.erase(key);
  return m;
}

std::string candumpLine(std::uint64_t tUs, const Frame& f) {
  char head[48];
  // The time is split into seconds and six padded digits, so 1500000 prints as (1.500000).
  std::snprintf(head, sizeof head, "(%llu.%06llu) can0 %08X#",
                static_cast<unsigned long long>(tUs / 1000000),
                static_cast<unsigned long long>(tUs % 1000000), f.id);
  std::string out = head;
  for (int i = 0; i < f.length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", f.data[static_cast<std::size_t>(i)]);
    out += hex;
  }
  return out + "\n";
}

std::vector<std::pair<std::uint64_t, Frame>> readCandump(std::string_view log) {
  std::vector<std::pair<std::uint64_t, Frame>> out;
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view{} : log.substr(nl + 1);
    unsigned long long s = 0, us = 0;
    unsigned id = 0;
    int used = 0;
    const std::string l(line);
    // %n is not counted in the result, so a line lacking the "#" also returns 3 but leaves used at
    // 0. The whole line is then taken as hex and refused below.
    if (std::sscanf(l.c_str(), "(%llu.%6llu) can0 %8X#%n", &s, &us, &id, &used) != 3) continue;
    const std::string_view hex = line.substr(static_cast<std::size_t>(used));
    if (hex.size() % 2 != 0 || hex.size() > 16) continue;
    Frame f;
    f.id = id;
    f.length = static_cast<std::uint8_t>(hex.size() / 2);
    bool ok = true;
    for (std::size_t i = 0; i < f.length && ok; ++i) {
      const auto [p, ec] =
          std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, f.data[i], 16);
      // Both characters must be consumed, so a pair such as "1G" rejects the whole line. Empty
      // data passes as a frame of length 0.
      ok = ec == std::errc{} && p == hex.data() + 2 * i + 2;
    }
    if (ok) out.emplace_back(s * 1000000 + us, f);
  }
  return out;
}

}  // namespace sim::can
