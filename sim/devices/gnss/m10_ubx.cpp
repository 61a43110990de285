// The M10's UBX side: what it answers to the MCU's frames and polls, and the
// NAV-STATUS and MON-RF frames it sends at the rates the MCU configured.
#include <algorithm>
#include <cstdio>

#include "receivers.h"

namespace sim::gnss {
namespace {

constexpr LineSettings kM10Line{.baud = 9600, .dataBits = 8, .parity = 'N', .stopBits = 1};
// The receiver answers a frame or poll this long after it has arrived.
constexpr Time kAnswerDelay = 10 * world::kMs;

constexpr std::uint8_t kClsNav = 0x01, kClsAck = 0x05, kClsCfg = 0x06, kClsMon = 0x0A;
constexpr std::uint8_t kIdNavStatus = 0x03, kIdAckNak = 0x00, kIdAckAck = 0x01;
constexpr std::uint8_t kIdValset = 0x8A, kIdMonVer = 0x04, kIdMonRf = 0x38;

// Writes the low byte first, as UBX numbers are little-endian; bits above 16 are dropped.
void put16(std::vector<std::uint8_t>* p, std::uint32_t v) {
  p->push_back(static_cast<std::uint8_t>(v));
  p->push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p, v >> 16);
}
// Fills a fixed field with text and pads it with zeros. The last byte is zero even for text that
// is too long, so a 30-byte field carries at most 29 characters.
void putText(std::vector<std::uint8_t>* p, std::string_view text, std::size_t field) {
  for (std::size_t i = 0; i < field; ++i)
    p->push_back(i < text.size() && i + 1 < field ? static_cast<std::uint8_t>(text[i]) : 0);
}

// The size of a configuration value from its key's size bits (28-30).
int valueBytes(std::uint32_t key) {
  // valset needs this size to find the next key. The 0 for other codes means the size is unknown
  // and reading must stop.
  switch ((key >> 28) & 7) {
    case 1:
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

M10Receiver::M10Receiver(std::shared_ptr<Sky> sky)
    : Receiver(std::move(sky), "m10", 5, kM10Line, {kGnssEnablePin, kGnssPowerPin},
               500 * world::kMs) {}

// Builds a whole frame: two sync bytes, class, id, payload length with the low byte first, payload
// and two checksum bytes. ubxFromBoard also uses it to check incoming frames, so a change here
// alters both what is sent and what is accepted.
std::string M10Receiver::ubxFrame(std::uint8_t cls, std::uint8_t id,
                                  const std::vector<std::uint8_t>& payload) {
  std::string f = {'\xB5',
                   '\x62',
                   static_cast<char>(cls),
                   static_cast<char>(id),
                   static_cast<char>(payload.size() & 0xFF),
                   static_cast<char>((payload.size() >> 8) & 0xFF)};
  for (std::uint8_t b : payload) f.push_back(static_cast<char>(b));
  // 8-bit Fletcher over class, id, length and payload.
  std::uint8_t a = 0, b = 0;
  // Starts at 2 to leave out the sync bytes. For an empty 0A 04 frame the bytes 0A 04 00 00 take a
  // to 0E and b through 0A, 18 and 26 to 34, so the frame ends in 0E 34.
  for (std::size_t i = 2; i < f.size(); ++i) {
    a = static_cast<std::uint8_t>(a + static_cast<std::uint8_t>(f[i]));
    b = static_cast<std::uint8_t>(b + a);
  }
  f.push_back(static_cast<char>(a));
  f.push_back(static_cast<char>(b));
  return f;
}

bool M10Receiver::sendUbx(world::World& w, std::uint8_t cls, std::uint8_t id,
                          const std::vector<std::uint8_t>& payload) {
  return sendRaw(w, ubxFrame(cls, id, payload));
}

std::string M10Receiver::startUpText() {
  return nmea::sentence("GNTXT,01,01,02,M10 receiver model started");
}

// The RAM layer is lost with power.
void M10Receiver::poweredUp() {
  // After this both message rates read as 0, so NAV-STATUS and MON-RF stay silent until the board
  // configures them again.
  keys_.clear();
}

std::optional<std::uint64_t> M10Receiver::key(std::uint32_t k) const {
  auto it = keys_.find(k);
  return it == keys_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

// A key that was never set counts as rate 0, which second() takes as off. The low byte alone is
// used.
int M10Receiver::rate(std::uint32_t k) const {
  const auto v = key(k);
  return v ? static_cast<int>(*v & 0xFF) : 0;
}

// Builds the output for one second: the NMEA sentences first, then the UBX frames that are due. A
// rate of 5 sends a frame when secondsRunning_ is a multiple of 5; testing for a rate above 0
// first avoids a division by zero.
std::string M10Receiver::second(Time epoch, const nmea::Solution& s) {
  std::string out;
  out += nmea::rmc("GN", s, 5);
  out += nmea::gga("GN", s, 5);
  for (const std::string& g : nmea::gsv("GP", sky_->satellitesInView(epoch))) out += g;
  const int navRate = rate(kKeyNavStatusUart1), rfRate = rate(kKeyMonRfUart1);
  if (navRate > 0 && secondsRunning_ % static_cast<unsigned>(navRate) == 0)
    out += navStatusFrame(epoch, s);
  if (rfRate > 0 && secondsRunning_ % static_cast<unsigned>(rfRate) == 0) out += monRfFrame();
  return out;
}

// UBX-NAV-STATUS, 16 bytes: iTOW, gpsFix, flags, fixStat, flags2, ttff, msss.
std::string M10Receiver::navStatusFrame(Time epoch, const nmea::Solution& s) const {
  constexpr std::int64_t kGpsEpochUnix = 315964800, kLeapSeconds = 18, kWeek = 604800;
  // GPS time does not follow leap seconds, so it runs 18 seconds ahead of UTC here.
  const std::int64_t gpsSec = s.unixUs / 1000000 - kGpsEpochUnix + kLeapSeconds;
  // The second modulo keeps the result from going negative for times before the GPS epoch. For
  // 2026-03-01T12:00:00Z, a Sunday, the week is 43200 + 18 seconds old, which gives 43218000 ms.
  const auto iTow = static_cast<std::uint32_t>(((gpsSec % kWeek + kWeek) % kWeek) * 1000 +
                                               (s.unixUs / 1000) % 1000);
  std::vector<std::uint8_t> p;
  put32(&p, iTow);
  p.push_back(s.valid ? 0x03 : 0x00);  // 3D fix
  p.push_back(s.valid ? 0x0D : 0x00);  // gpsFixOk, wknSet, towSet
  p.push_back(0x00);
  // The spoofing state sits in bits 3 and 4, so state 2 is sent as 0x10.
  p.push_back(static_cast<std::uint8_t>(spoof_ << 3));
  put32(&p, 28000);
  // Milliseconds of the virtual clock, wrapping at 32 bits after about 49.7 days.
  put32(&p, static_cast<std::uint32_t>((epoch / world::kMs) & 0xFFFFFFFF));
  return ubxFrame(kClsNav, kIdNavStatus, p);
}

// UBX-MON-RF with one RF block (the M10 is a single-band receiver).
std::string M10Receiver::monRfFrame() const {
  // Without the interference monitor key set by the board, the jamming state and indicator are
  // both sent as 0, whatever setJam was given.
  const bool itfm = key(kKeyItfmEnable).value_or(0) != 0;
  std::vector<std::uint8_t> p = {0x00, 0x01, 0x00, 0x00};  // version, nBlocks
  p.push_back(0x00);                                       // blockId
  p.push_back(static_cast<std::uint8_t>(itfm ? jam_ : 0));
  p.push_back(0x02);                                                         // antStatus OK
  p.push_back(0x01);                                                         // antPower ON
  put32(&p, 0);                                                              // postStatus
  put32(&p, 0);                                                              // reserved
  put16(&p, 90);                                                             // noisePerMS
  put16(&p, 5000);                                                           // agcCnt
  // The comparison counts as 0 or 1: states 0 and 1 give 20, states 2 and 3 give 90.
  p.push_back(static_cast<std::uint8_t>(itfm ? 20 + 70 * (jam_ >= 2) : 0));  // jamInd
  // These seven bytes bring the payload to 28, a 4-byte header and one 24-byte block.
  p.insert(p.end(), {0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00});
  return ubxFrame(kClsMon, kIdMonRf, p);
}

// UBX-MON-VER: swVersion (30), hwVersion (10), extensions of 30 each.
std::string M10Receiver::monVerFrame() const {
  std::vector<std::uint8_t> p;
  // The fixed widths give a payload of 30 + 10 + 4 * 30 = 160 bytes; a reader finds the extensions
  // by these offsets.
  putText(&p, version_, 30);
  putText(&p, "000A0000", 10);
  for (std::string_view ext :
       {"FWVER=SPG 5.10", "PROTVER=34.10", "MOD=MIA-M10Q", "GPS;GLO;GAL;BDS"})
    putText(&p, ext, 30);
  return ubxFrame(kClsMon, kIdMonVer, p);
}

// $PUBX,00: time, position, altitude reference, navigation status,
// accuracies, speed (km/h), course, vertical velocity, age, DOPs, satellites.
std::string M10Receiver::pubx00(const nmea::Solution& s) {
  // Without a valid fix the status is NF, the accuracies are 999.0 and the satellite count is 0,
  // but the position fields are still filled from the solution.
  const nmea::Utc u = nmea::utc(s.unixUs);
  char tail[160];
  std::snprintf(tail, sizeof tail, "%.3f,%s,%.1f,%.1f,%.3f,%.2f,0.000,,%.2f,%.2f,%.2f,%d,0,0",
                s.alt, s.valid ? "G3" : "NF", s.valid ? 2.5 : 999.0, s.valid ? 4.0 : 999.0,
                s.speedKn * 1.852, s.courseDeg, s.hdop, s.hdop * 1.5, s.hdop * 0.8,
                s.valid ? s.satellites : 0);
  return nmea::sentence("PUBX,00," + nmea::timeField(u) + "," + nmea::latitude(s.lat, 5) + "," +
                        nmea::longitude(s.lon, 5) + "," + tail);
}

void M10Receiver::lineFromBoard(world::World& w, Time t, const std::string& line) {
  // The checksum is part of the search text, so a poll with a wrong one gets no answer. The text
  // may stand anywhere in the line.
  const std::size_t at = line.find("$PUBX,00*33");
  if (at == std::string::npos) return;
  // The position is taken for the moment the poll arrived, not for the later moment of the answer.
  answerAt(w, t + kAnswerDelay, pubx00(solutionAt(t)));
}

// Walks the key and value pairs and stores them in keys_, where a repeated key takes the last
// value.
void M10Receiver::valset(const std::vector<std::uint8_t>& payload) {
  // version, layers, reserved (2), then key (4) and value pairs.
  std::size_t i = 4;
  while (i + 4 <= payload.size()) {
    // The top byte is widened before the shift, because shifting a promoted int by 24 could reach
    // its sign bit.
    const std::uint32_t k = payload[i] | payload[i + 1] << 8 | payload[i + 2] << 16 |
                            static_cast<std::uint32_t>(payload[i + 3]) << 24;
    const int n = valueBytes(k);
    i += 4;
    // An unknown size or a value cut short ends the walk, since the next key could not be located.
    // Pairs already read stay stored.
    if (n == 0 || i + static_cast<std::size_t>(n) > payload.size()) return;
    std::uint64_t v = 0;
    for (int b = 0; b < n; ++b) v |= static_cast<std::uint64_t>(payload[i + b]) << (8 * b);
    // Pairs meant for other layers alone are still stepped over but have no effect on the model.
    if (payload[1] & 0x01) keys_[k] = v;  // the RAM layer
    i += static_cast<std::size_t>(n);
  }
}

// Records the frame, checks it and answers where the model knows a reply. Configuration frames get
// ACK or NAK, an empty MON-VER poll gets the version, and other valid frames are just recorded.
void M10Receiver::ubxFromBoard(world::World& w, Time t, const std::string& frame) {
  UbxIn in;
  in.t = t;
  const auto* u = reinterpret_cast<const unsigned char*>(frame.data());
  // Class and id are kept even for a frame too short to check, so the record shows what was
  // attempted.
  if (frame.size() >= 4) {
    in.cls = u[2];
    in.id = u[3];
  }
  // Eight bytes is the smallest whole frame: two sync, four header and two checksum bytes.
  if (frame.size() >= 8) {
    in.payload.assign(u + 6, u + frame.size() - 2);
    // Rebuilding the frame from its parts and comparing tests the sync bytes, the length field and
    // the checksum all at once.
    const std::string good = ubxFrame(in.cls, in.id, in.payload);
    in.checksumOk = good == frame;
  }
  // Recorded before the check, so damaged frames are in the list too; runExpectUbx therefore tests
  // checksumOk itself.
  ubxIn_.push_back(in);
  if (!in.checksumOk) {
    w.deviceNote("m10: UBX frame with a bad checksum or length dropped");
    return;
  }
  std::string answer;
  if (in.cls == kClsCfg) {
    // Needs the four header bytes and version 0 or 1. Any other configuration message is answered
    // with a NAK.
    const bool ok = in.id == kIdValset && in.payload.size() >= 4 && in.payload[0] <= 1;
    if (ok) valset(in.payload);
    // The acknowledgement carries the class and id of the frame it answers, so the board can match
    // the two.
    answer = ubxFrame(kClsAck, ok ? kIdAckAck : kIdAckNak, {in.cls, in.id});
  } else if (in.cls == kClsMon && in.id == kIdMonVer && in.payload.empty()) {
    answer = monVerFrame();
  }
  if (!answer.empty()) answerAt(w, t + kAnswerDelay, std::move(answer));
}

}  // namespace sim::gnss
