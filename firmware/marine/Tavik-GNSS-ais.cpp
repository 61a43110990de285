// AIS message builders and AIVDM armouring: pure functions over caller
// buffers.
#include "Tavik-GNSS-ais.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// The longest message built here: message 14 with 161 characters, 1006 bits.
constexpr uint32_t kMsg14HeadBits = 40;
constexpr uint32_t kMaxBits = kMsg14HeadBits + 6 * kAisMsg14TextMax;
constexpr uint32_t kMaxPayload = (kMaxBits + 5) / 6;
using BitBuffer = std::array<uint8_t, (kMaxPayload * 6 + 7) / 8>;
using Payload = std::array<char, kMaxPayload + 1>;

constexpr uint32_t kMsg1Bits = 168;
constexpr uint32_t kMsg5Bits = 424;
constexpr uint32_t kMsg21Bits = 272;
// Message 5's first sentence carries 48 payload characters.
constexpr uint32_t kMsg5FirstPart = 48;

// Appends the low `width` bits of `value`, most significant first. Signed
// fields arrive as their two's complement.
uint32_t putBits(std::span<uint8_t> bits, uint32_t pos, uint32_t value, uint32_t width) {
  for (uint32_t i = width; i-- > 0; ++pos) {
    if (pos / 8 >= bits.size()) continue;
    if ((value >> i) & 1U) bits[pos / 8] |= static_cast<uint8_t>(0x80U >> (pos % 8));
  }
  return pos;
}

// One field of a message layout: the low `width` bits of `value`.
struct Field {
  uint32_t value;
  uint32_t width;
};

uint32_t putFields(std::span<uint8_t> bits, uint32_t pos, std::initializer_list<Field> fields) {
  for (const Field& f : fields) pos = putBits(bits, pos, f.value, f.width);
  return pos;
}

// Message type, repeat indicator and MMSI open every message.
uint32_t putHeader(std::span<uint8_t> bits, uint32_t type, uint32_t repeat, uint32_t mmsi) {
  return putFields(bits, 0, {{type, 6}, {repeat, 2}, {mmsi, 30}});
}

constexpr uint32_t fillBits(uint32_t nbits) {
  return (6 - nbits % 6) % 6;
}

// Six-bit groups to payload characters (ITU-R M.1371 armouring); the last
// group is padded with zero bits. Returns the character count.
uint32_t armour(std::span<const uint8_t> bits, uint32_t nbits, Payload& out) {
  const uint32_t groups = (nbits + 5) / 6;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t v = 0;
    for (uint32_t b = g * 6; b < g * 6 + 6; ++b) {
      const uint32_t bit = b / 8 < bits.size() ? (bits[b / 8] >> (7 - b % 8)) & 1U : 0;
      v = (v << 1) | bit;
    }
    out[g] = static_cast<char>(v < 40 ? v + 48 : v + 56);
  }
  out[groups] = '\0';
  return groups;
}

// One sentence "!AIVDM,total,index,seq,A,payload,fill*CS\r\n" with the XOR
// of the characters between "!" and "*". A message of one sentence has no
// sequence id. Returns the length, or 0 when it does not fit `size`.
uint32_t writeSentence(char* out, uint32_t size, uint32_t total, uint32_t index,
                       std::string_view payload, uint32_t fill) {
  const char* seq = total > 1 ? "0" : "";
  const int n = std::snprintf(out, size, "!AIVDM,%u,%u,%s,A,%.*s,%u", static_cast<unsigned>(total),
                              static_cast<unsigned>(index), seq, static_cast<int>(payload.size()),
                              payload.data(), static_cast<unsigned>(fill));
  if (n < 0 || static_cast<uint32_t>(n) + 6 > size) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  uint8_t sum = 0;
  for (int i = 1; i < n; ++i) sum ^= static_cast<uint8_t>(out[i]);
  std::snprintf(out + n, size - static_cast<uint32_t>(n), "*%02X\r\n", static_cast<unsigned>(sum));
  return static_cast<uint32_t>(n) + 5;
}

// The bytes of a message of `payload` characters, one sentence when it is
// short enough, else sentences of kAisMaxPayloadPerSentence characters:
// "!AIVDM,1,1,,A," 14 and ",F*CS\r\n" 7 around a lone payload, one more
// for the sequence id of each part.
constexpr uint32_t messageLength(uint32_t payload) {
  if (payload <= kAisMaxPayloadPerSentence) return 21 + payload;
  const uint32_t parts = (payload + kAisMaxPayloadPerSentence - 1) / kAisMaxPayloadPerSentence;
  return 22 * parts + payload;
}

// Writes a message's sentences one after the other into `out`.
uint32_t writeMessage(char* out, uint32_t size, std::string_view payload, uint32_t fill) {
  const uint32_t parts = static_cast<uint32_t>((payload.size() + kAisMaxPayloadPerSentence - 1) /
                                               kAisMaxPayloadPerSentence);
  uint32_t used = 0;
  for (uint32_t i = 0; i < parts; ++i) {
    const std::string_view part =
        payload.substr(i * kAisMaxPayloadPerSentence, kAisMaxPayloadPerSentence);
    const uint32_t n =
        writeSentence(out + used, size - used, parts, i + 1, part, i + 1 == parts ? fill : 0);
    if (n == 0) {
      if (size > 0) out[0] = '\0';
      return 0;
    }
    used += n;
  }
  return used;
}

uint8_t buildSingle(std::span<const uint8_t> bits, uint32_t nbits, char* out, uint32_t size) {
  Payload payload{};
  const uint32_t chars = armour(bits, nbits, payload);
  return static_cast<uint8_t>(
      writeSentence(out, size, 1, 1, {payload.data(), chars}, fillBits(nbits)));
}

}  // namespace

uint32_t gnssPackCharBuffer(std::span<uint8_t> bits, uint32_t firstBit, uint32_t count,
                            const char* text) {
  bool ended = text == nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    if (!ended && text[i] == '\0') ended = true;
    if (!ended) {
      auto c = static_cast<uint8_t>(text[i]);
      if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
      if (c >= 0x20 && c <= 0x5F) v = c & 0x3FU;
    }
    firstBit = putBits(bits, firstBit, v, 6);
  }
  return firstBit;
}

uint8_t gnssBuildAisMsg1(const AisMsg1Record& r, char* out, uint32_t size) {
  BitBuffer bits{};
  uint32_t p = putHeader(bits, r.messageType, r.repeat, r.mmsi);
  p = putFields(bits, p,
                {{r.navStatus, 4},
                 {static_cast<uint32_t>(-128), 8},  // rate of turn: no information
                 {r.sog, 10},
                 {0, 1},  // position accuracy
                 {static_cast<uint32_t>(r.longitude), 28},
                 {static_cast<uint32_t>(r.latitude), 27},
                 {r.cog, 12},
                 {r.trueHeading, 9},
                 {60, 6},    // time stamp: not available
                 {0, 2},     // manoeuvre
                 {0, 3},     // spare
                 {0, 1},     // RAIM
                 {0, 19}});  // radio status
  return p == kMsg1Bits ? buildSingle(bits, p, out, size) : 0;
}

uint8_t gnssBuildAisMsg5(const AisMsg5Record& r, char* out1, uint32_t size1, char* out2,
                         uint32_t size2) {
  BitBuffer bits{};
  uint32_t p = putHeader(bits, r.messageType, r.repeat, r.mmsi);
  p = putFields(bits, p, {{r.aisVersion, 2}, {r.imo, 30}});
  p = gnssPackCharBuffer(bits, p, 7, r.callSign);
  p = gnssPackCharBuffer(bits, p, 20, r.name);
  p = putFields(bits, p,
                {{r.shipType, 8},
                 {r.dimBow, 9},
                 {r.dimStern, 9},
                 {r.dimPort, 6},
                 {r.dimStarboard, 6},
                 {r.epfd, 4},
                 {r.etaMonth, 4},
                 {r.etaDay, 5},
                 {r.etaHour, 5},
                 {r.etaMinute, 6},
                 {r.draught, 8}});
  p = gnssPackCharBuffer(bits, p, 20, r.destination);
  p = putFields(bits, p, {{r.dte, 1}, {r.spare, 1}});
  Payload payload{};
  const uint32_t chars = armour(bits, p, payload);
  const std::string_view all{payload.data(), chars};
  const uint32_t n1 = writeSentence(out1, size1, 2, 1, all.substr(0, kMsg5FirstPart), 0);
  const uint32_t n2 = writeSentence(out2, size2, 2, 2, all.substr(kMsg5FirstPart), fillBits(p));
  return n1 != 0 && n2 != 0 && p == kMsg5Bits ? 1 : 0;
}

uint8_t gnssBuildAisMsg14(const AisMsg14Record& r, char* out, uint32_t size) {
  // The result is 8-bit; three sentences of a full text take 234 bytes.
  if (size > 256) size = 256;
  uint32_t count = 0;
  while (count < kAisMsg14TextMax && r.text[count] != '\0') ++count;
  while (count > 0 && messageLength((kMsg14HeadBits + 6 * count + 5) / 6) + 1 > size) --count;
  BitBuffer bits{};
  uint32_t p = putHeader(bits, r.messageType, r.repeat, r.mmsi);
  p = putFields(bits, p, {{r.spare, 2}});
  p = gnssPackCharBuffer(bits, p, count, r.text);
  Payload payload{};
  const uint32_t chars = armour(bits, p, payload);
  return static_cast<uint8_t>(writeMessage(out, size, {payload.data(), chars}, fillBits(p)));
}

uint8_t gnssBuildAisMsg21(const AisMsg21Record& r, char* out, uint32_t size) {
  BitBuffer bits{};
  uint32_t p = putHeader(bits, r.messageType, r.repeat, r.mmsi);
  p = putFields(bits, p, {{r.aidType, 5}});
  p = gnssPackCharBuffer(bits, p, 20, r.name);
  p = putFields(bits, p,
                {{r.accuracy, 1},
                 {static_cast<uint32_t>(r.longitude), 28},
                 {static_cast<uint32_t>(r.latitude), 27},
                 {r.dimBow, 9},
                 {r.dimStern, 9},
                 {r.dimPort, 6},
                 {r.dimStarboard, 6},
                 {r.epfd, 4},
                 {r.timeStamp, 6},
                 {r.offPosition, 1},
                 {r.regional, 8},
                 {r.raim, 1},
                 {r.virtualAid, 1},
                 {r.assigned, 1},
                 {0, 1}});  // spare
  return p == kMsg21Bits ? buildSingle(bits, p, out, size) : 0;
}
