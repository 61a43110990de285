// NMEA 2000 messages (PGN layouts as the NMEA 2000 standard defines them;
// multi-byte fields little-endian) sent as frames through the host port.
#include "nmea2000.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Tavik-GNSS-ais.h"
#include "can-receive.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS-spoof.h"
#include "gnss/Tavik-GNSS-store.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"

// The extern declaration in the header gives these constants external linkage; without it a const
// at namespace scope stays local to this file. Every PGN here has its kId constant below, so a
// message added to one belongs in the other.
const uint32_t kN2kTransmitPgns[] = {60928,  126464, 126993, 126996, 126998,
                                     127508, 129025, 129026, 129029, 129038,
                                     129041, 129539, 129540, 129794, 129802};
const uint32_t kN2kTransmitPgnCount = sizeof kN2kTransmitPgns / sizeof kN2kTransmitPgns[0];

namespace {

// 73 PGNs of three bytes and the function byte make 220 bytes in sendPgnList, and a fast packet
// holds 223. One more entry fits exactly; past that, Writer would drop the end of the list.
constexpr uint32_t kReceivedPgns[] = {
    1,      2,      59392,  59904,  60160,  60416,  60928,  61184,  61440,  65240,  65280,
    126208, 126464, 126720, 126983, 126984, 126985, 126986, 126987, 126988, 126992, 126993,
    126996, 126998, 127233, 127237, 127245, 127250, 127251, 127252, 127257, 127258, 127488,
    127489, 127493, 127496, 127497, 127498, 127500, 127501, 127502, 127503, 127504, 127505,
    127506, 127507, 127508, 127509, 127510, 127511, 127512, 127513, 127514, 127744, 127745,
    127746, 127747, 127748, 127749, 127750, 127751, 128259, 128267, 128275, 128520, 129025,
    129026, 129027, 129028, 129029, 129033, 129038, 129039};

// The identifiers hold the priority in the top three of 29 bits, then the PGN, then the source
// address 1 in the low byte. 0x19F01401 shifted right by 8 and masked to 18 bits is 0x1F014, PGN
// 126996; in 0x18EEFF01 the FF is the destination, everyone, and the PGN is 60928.
constexpr uint32_t kIdAddressClaim = 0x18EEFF01;
constexpr uint32_t kIdProductInfo = 0x19F01401;
constexpr uint32_t kIdPgnList = 0x19EEFF01;
constexpr uint32_t kIdConfigInfo = 0x19F01601;
constexpr uint32_t kIdHeartbeat = 0x1DF01101;
constexpr uint32_t kIdBattery = 0x19F21401;
constexpr uint32_t kIdPositionRapid = 0x09F80101;
constexpr uint32_t kIdCourseRapid = 0x09F80201;
constexpr uint32_t kIdGnssPosition = 0x09F80501;
constexpr uint32_t kIdAisClassA = 0x11F80E01;
constexpr uint32_t kIdDops = 0x19FA0301;
constexpr uint32_t kIdSatsInView = 0x19FA0401;
constexpr uint32_t kIdAisStatic = 0x19FB0201;
constexpr uint32_t kIdAisAton = 0x11F81101;
constexpr uint32_t kIdAisSafety = 0x15FB0A01;

constexpr uint32_t kIsoRequestPgn = 59904;

constexpr uint32_t kHeartbeatMs = 60000;
constexpr uint32_t kBatteryMs = 1500;
constexpr uint32_t kRapidMs = 100;
// One ring point (two messages, 18 frames) every other pass: with the
// position messages about half of what the host port carries at 115200
// baud, the rest left to AT replies; a full set of 16 points every 3.2 s.
constexpr uint32_t kRingPointMs = 200;
// Not a multiple of the pass time: with passes at 0, 100, 200 and 300 ms, the message after the
// one at 0 goes out at 300.
constexpr uint32_t kCourseMs = 250;
constexpr uint32_t kSlowMs = 1000;
constexpr uint32_t kPassMs = 100;

constexpr char kModelVersion[] = "TernFLOCK Assured";
constexpr char kManufacturerInfo[] = "Quenmar Orbita - Remote telemetry systems";
constexpr uint32_t kUniqueNumber = 123456;
constexpr uint64_t kDeviceFunction = 145;
constexpr uint64_t kDeviceClass = 60;
constexpr uint64_t kIndustryMarine = 4;

constexpr double kCentiMetresPerSecondPerKnot = 51.4444;
constexpr uint32_t kSecondsPerDay = 86400;

osThreadId_t n2kTask = nullptr;

// Builds a message's bytes in order.
class Writer {
 public:
  Writer(uint8_t* buf, uint32_t size) : buf_(buf), size_(size) {}
  void u8(uint32_t v) {
    // Bytes past the end are dropped but still counted, and length() cuts the count back to the
    // buffer. A message that outgrows its buffer is therefore sent short, without an overrun and
    // without a sign of it.
    if (n_ < size_) buf_[n_] = static_cast<uint8_t>(v);
    ++n_;
  }
  void le(uint64_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) u8(static_cast<uint32_t>(v >> (8 * i)) & 0xFF);
  }
  void u16(uint32_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void i32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void zeros(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) u8(0);
  }
  // A fixed-length text field: the text up to its NUL, zero-padded.
  void text(const char* s, uint32_t field) {
    uint32_t i = 0;
    // A null text gives a field of zeros; one that fills the field has no NUL after it.
    for (; s != nullptr && i < field && s[i] != '\0'; ++i) u8(static_cast<uint8_t>(s[i]));
    zeros(field - i);
  }
  void bytes(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) u8(static_cast<uint8_t>(s[i]));
  }
  uint32_t length() const { return n_ < size_ ? n_ : size_; }
  const uint8_t* data() const { return buf_; }

 private:
  uint8_t* buf_;
  uint32_t size_;
  uint32_t n_ = 0;
};

void sendFast(uint32_t id, const Writer& w) {
  gnssFastPacketTransfer(id, w.data(), w.length());
}

void sendSingle(uint32_t id, const Writer& w) {
  uint8_t d[8];
  // A message shorter than a frame is filled up with 0xFF, the NMEA 2000 mark for data not
  // available.
  std::memset(d, 0xFF, sizeof d);
  std::memcpy(d, w.data(), std::min<uint32_t>(w.length(), 8));
  gnssSendCanPacket(id, d);
}

// A rounded product that a signed field of `bits` bits holds; 0 for what
// it does not (a cleared or broken value must not wrap into a position).
int64_t scaled(double v, double factor, uint32_t bits) {
  const double x = std::nearbyint(v * factor);
  const double limit = std::ldexp(1.0, static_cast<int>(bits) - 1);
  // The limit is a power of two and so exact as a double, which makes the later cast well defined.
  // For 32 bits at 1e7 it is 214.7483648 degrees, so 180 degrees (1800000000) fits; for 64 bits at
  // 1e16, 180 degrees is 1.8e18 against a limit of about 9.2e18.
  if (!std::isfinite(x) || x >= limit || x < -limit) return 0;
  return static_cast<int64_t>(x);
}

// Course in 10^-4 rad; a fix without a course gives "not available".
uint32_t courseField(float degrees) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is caught
  // along with negative values. 90 degrees gives 15708 and 360 gives 62832, well below the
  // reserved top values.
  if (!(degrees >= 0.0f) || !std::isfinite(degrees)) return 0xFFFF;
  const double v = std::nearbyint(static_cast<double>(degrees) * 174.533);
  return v > 65532.0 ? 0xFFFF : static_cast<uint32_t>(v);
}

// Knots in 0.01 m/s.
uint32_t speedField(float knots) {
  if (!(knots >= 0.0f) || !std::isfinite(knots)) return 0xFFFF;
  // 10 knots are 514.444, sent as 514. The field ends at 65532, about 1273 knots; anything faster
  // is sent as not available and not cut to the limit.
  const double v = std::nearbyint(static_cast<double>(knots) * kCentiMetresPerSecondPerKnot);
  return v > 65532.0 ? 0xFFFF : static_cast<uint32_t>(v);
}

// The field is signed, so "not available" is 0x7FFF here and not the 0xFFFF of the unsigned
// fields. A DOP of 1.2 gives 120; negative, broken or over 327.64 gives 0x7FFF.
uint32_t dopField(float dop) {
  const double v = std::nearbyint(static_cast<double>(dop) * 100.0);
  if (!std::isfinite(v) || v < 0.0 || v > 32764.0) return 0x7FFF;
  return static_cast<uint32_t>(v);
}

// Days since 1970 and time of day in 10^-4 s of a fix's time.
void dateAndTime(const GnssFix& fix, uint32_t* days, uint32_t* tod) {
  // A UTC of 176461 s is day 2 and 3661 s, so tod becomes 36610000. The largest tod, 86399 x
  // 10000, still fits 32 bits. A fix without a usable time gives zero for both.
  const int64_t utc = gnssUtcFromTime(fix.time);
  if (utc <= 0) {
    *days = 0;
    *tod = 0;
    return;
  }
  *days = static_cast<uint32_t>(utc / kSecondsPerDay) & 0xFFFF;
  *tod = static_cast<uint32_t>(utc % kSecondsPerDay) * 10000u;
}

// While a spoofing test runs, the AIS position report carries the altered fix, whereas the
// navigation messages go on using the APNT fix; the two can then be compared on a display.
const GnssFix& gnssUnderTest() {
  return spoofingInProgress != 0 ? spoofedGnssFixData : gnssFixData;
}

uint64_t ownName() {
  // The field is 11 bits wide, and a larger code would run into the neighbouring bits. The 64-bit
  // type matters too: the shifts below reach bit 63, beyond what an int holds.
  const uint64_t manufacturer = N2K_MANUFACTURER_CODE & 0x7FF;
  return uint64_t{kUniqueNumber} | manufacturer << 21 | kDeviceFunction << 40 |
         kDeviceClass << 49 | kIndustryMarine << 60 | uint64_t{1} << 63;
}

void sendPgnList(uint8_t function, const uint32_t* pgns, uint32_t count) {
  uint8_t buf[kN2kFastPacketMax];
  Writer w(buf, sizeof buf);
  w.u8(function);
  for (uint32_t i = 0; i < count; ++i) w.le(pgns[i], 3);
  sendFast(kIdPgnList, w);
}

void sendHeartbeat() {
  uint8_t b[8];
  Writer w(b, sizeof b);
  w.u16(kHeartbeatMs / 10);  // 0.01 s
  w.zeros(4);
  w.u8(0xFF);
  w.u8(0xFF);
  sendSingle(kIdHeartbeat, w);
}

// Every value is a constant; no measurement is read. 0x7FFF and 0xFFFF mark the signed and the
// unsigned field as not available.
void sendBattery() {
  uint8_t b[8];
  Writer w(b, sizeof b);
  w.u8(0);
  w.u16(1240);
  w.u16(0x7FFF);
  w.u16(0xFFFF);
  w.u8(0);
  sendSingle(kIdBattery, w);
}

void sendPositionRapid(const GnssFix& apnt) {
  uint8_t b[8];
  Writer w(b, sizeof b);
  w.i32(static_cast<int32_t>(scaled(apnt.latitude, 1e7, 32)));
  w.i32(static_cast<int32_t>(scaled(apnt.longitude, 1e7, 32)));
  sendSingle(kIdPositionRapid, w);
}

void sendCourseRapid(const GnssFix& apnt) {
  uint8_t b[8];
  Writer w(b, sizeof b);
  w.u8(0);
  w.u8(0xFC);
  w.u16(courseField(apnt.course));
  w.u16(speedField(apnt.speed));
  w.u8(0xFF);
  w.u8(0xFF);
  sendSingle(kIdCourseRapid, w);
}

void sendGnssPosition(const GnssFix& apnt) {
  // The fields below add up to 43 bytes exactly, so a field added or widened needs a larger
  // buffer, or its end is dropped. On the line this makes seven frames: 6 bytes, five times 7, and
  // the last 2.
  uint8_t b[43];
  Writer w(b, sizeof b);
  uint32_t days = 0;
  uint32_t tod = 0;
  dateAndTime(apnt, &days, &tod);
  w.u8(0);
  w.u16(days);
  w.u32(tod);
  w.i64(scaled(apnt.latitude, 1e16, 64));
  w.i64(scaled(apnt.longitude, 1e16, 64));
  w.i64(scaled(apnt.altitude, 1e6, 64));
  w.u8(0x10);
  w.u8(0x01);
  // Values above 252 in a one-byte field are reserved for special meanings, so a larger count is
  // held there; a negative one is sent as 0.
  w.u8(static_cast<uint32_t>(std::clamp<int32_t>(apnt.satellites, 0, 252)));
  w.u16(dopField(apnt.hdop));
  w.u16(100);
  w.i32(static_cast<int32_t>(scaled(apnt.geoidSeparation, 100.0, 32)));
  w.u8(0);
  sendFast(kIdGnssPosition, w);
}

void sendAisClassA(const GnssFix& fix) {
  uint8_t b[28];
  Writer w(b, sizeof b);
  const uint32_t course = courseField(fix.course);
  w.u8(0x01);
  w.u32(kAisOwnMmsi);
  // Longitude comes first in the AIS messages, latitude first in the position messages; swapping
  // them would still give plausible numbers. The course is sent twice, the second time in the
  // heading field.
  w.i32(static_cast<int32_t>(scaled(fix.longitude, 1e7, 32)));
  w.i32(static_cast<int32_t>(scaled(fix.latitude, 1e7, 32)));
  w.u8(0xF1);
  w.u16(course);
  w.u16(speedField(fix.speed));
  w.zeros(3);
  w.u16(course);
  w.zeros(5);
  sendFast(kIdAisClassA, w);
}

void sendDops(const GnssFix& apnt) {
  uint8_t b[8];
  Writer w(b, sizeof b);
  w.u8(0);
  w.u8(0xFF);
  w.u16(dopField(apnt.hdop));
  // Not available in a signed field: 0x7FFF, not 0xFFFF (which is -0.01).
  w.u16(0x7FFF);
  w.u16(0x7FFF);
  sendSingle(kIdDops, w);
}

void sendSatsInView() {
  uint8_t b[3];
  Writer w(b, sizeof b);
  w.u8(0);
  w.u8(0xFF);
  w.u8(0);
  // Three bytes would fit a single frame, but this PGN is defined as a fast packet, and a receiver
  // expects the sequence and length bytes.
  sendFast(kIdSatsInView, w);
}

bool apntValid() {
  return apntFixData.rmcValid != 0 && apntFixData.ggaValid != 0;
}

bool due(uint32_t& last, uint32_t now, uint32_t interval) {
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives
  // 32. Setting last to now, and not adding the interval to it, means a late pass sends once and
  // does not catch up with a burst.
  if (now - last < interval) return false;
  last = now;
  return true;
}

// Below format 240 the low byte of the PGN is a destination address and must be cleared, or a
// request sent to one node would not match. 0x18EA0103 gives 0xEA00, which is 59904; without the
// mask it would be 59905.
uint32_t pgnOf(uint32_t id) {
  const uint32_t pf = (id >> 16) & 0xFF;
  const uint32_t dpPf = (id >> 8) & 0x3FF00;
  return pf < 240 ? dpPf : (id >> 8) & 0x3FFFF;
}

}  // namespace

void gnssSendCanPacket(uint32_t id, const uint8_t (&data)[8]) {
  CanFrame f{.id = id & kCanMaxId, .length = 8, .data = {}};
  std::memcpy(f.data, data, sizeof f.data);
  uint8_t line[kCanLineSize];
  canEncodeLine(f, line);
  userSerialForwardPacket(line, sizeof line);
}

void gnssFastPacketTransfer(uint32_t id, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0 || length > kN2kFastPacketMax) return;
  // The sequence bits are the same for every message, so a receiver cannot tell apart two series
  // with one identifier: one must be complete before the next starts. The low five bits count
  // frames; 223 bytes need counters 0 to 31, ending at 0x3F, still within sequence 1.
  constexpr uint8_t kSequence = 0x20;  // sequence identifier 1
  uint8_t d[8] = {kSequence, static_cast<uint8_t>(length), 0, 0, 0, 0, 0, 0};
  uint32_t sent = std::min<uint32_t>(length, 6);
  std::memcpy(d + 2, data, sent);
  gnssSendCanPacket(id, d);
  for (uint8_t counter = 1; sent < length; ++counter) {
    std::memset(d, 0, sizeof d);
    d[0] = static_cast<uint8_t>(kSequence + counter);
    const uint32_t n = std::min<uint32_t>(length - sent, 7);
    std::memcpy(d + 1, data + sent, n);
    sent += n;
    gnssSendCanPacket(id, d);
  }
}

void gnssPgn129041AisAton(uint32_t mmsi, const char* name, uint32_t nameLength, float latitude,
                          float longitude) {
  // The name's length byte counts itself and the encoding byte.
  constexpr uint32_t kFixed = 28;
  // At most 195 characters, so the length byte n + 2 stays at 197 or less. A null name becomes a
  // text of length zero, and w.bytes then never reads the pointer.
  const uint32_t n = name == nullptr ? 0 : std::min(nameLength, kN2kFastPacketMax - kFixed);
  uint8_t b[kN2kFastPacketMax];
  Writer w(b, sizeof b);
  w.u8(0x15);
  w.u32(mmsi);
  w.i32(static_cast<int32_t>(scaled(longitude, 1e7, 32)));
  w.i32(static_cast<int32_t>(scaled(latitude, 1e7, 32)));
  w.u8(0xF1);
  w.zeros(7);
  for (uint8_t v : {0x00, 0x1E, 0x20, 0x00, 0x20}) w.u8(v);
  w.u8(n + 2);
  w.u8(0x01);
  w.bytes(name, n);
  sendFast(kIdAisAton, w);
}

void gnssPgn129794AisVoyageData(uint32_t mmsi, const char* callSign, const char* name) {
  uint8_t b[75];
  Writer w(b, sizeof b);
  uint32_t days = 0;
  uint32_t tod = 0;
  // Date and time come from the APNT fix and stay zero while it has no time. The name is written a
  // second time further down, where the message has its destination field.
  dateAndTime(apntFixData, &days, &tod);
  w.u8(0x05);
  w.u32(mmsi);
  w.u32(0);
  w.text(callSign, 7);
  w.text(name, 20);
  w.zeros(9);
  w.u16(days);
  w.u32(tod);
  w.zeros(2);
  w.text(name, 20);
  w.u8(0x83);
  w.u8(0x20);
  sendFast(kIdAisStatic, w);
}

void gnssPgn129802AisAlert(const char* text, uint32_t length) {
  constexpr uint32_t kFixed = 8;
  const uint32_t n = text == nullptr ? 0 : std::min(length, kN2kFastPacketMax - kFixed);
  uint8_t b[kN2kFastPacketMax];
  Writer w(b, sizeof b);
  w.u8(0x0E);
  w.u32(kAisOwnMmsi);
  w.u8(0x01);
  w.u8(n + 2);
  w.u8(0x01);
  w.bytes(text, n);
  sendFast(kIdAisSafety, w);
}

// Sends the whole set in a fixed order, the address claim first. The buffer b serves two messages
// in turn, which works because p has been sent before g starts to write; text is reused likewise
// after p has copied it.
void gnssNmea2000SendIdentity() {
  uint8_t claim[8];
  Writer c(claim, sizeof claim);
  c.le(ownName(), 8);
  sendSingle(kIdAddressClaim, c);

  uint8_t b[kN2kFastPacketMax];
  Writer p(b, sizeof b);
  p.u16(2100);
  p.u16(N2K_PRODUCT_CODE);
  p.zeros(32);
  char text[48];
  std::snprintf(text, sizeof text, "%02li.%02li.%02li", static_cast<long>(tavDefaultGetAppVer(0)),
                static_cast<long>(tavDefaultGetAppVer(1)),
                static_cast<long>(tavDefaultGetAppVer(2)));
  p.text(text, 32);
  p.text(kModelVersion, 32);
  const char* names[3];
  for (int32_t i = 0; i < 3; ++i) {
    names[i] = cfgUtilsGetDeviceString("Tern3Names", i);
    if (names[i] == nullptr) names[i] = "";
  }
  (void)std::snprintf(text, sizeof text, "%.15s.%.15s.%.15s", names[0], names[1], names[2]);
  p.text(text, 32);
  p.u8(2);
  p.u8(2);
  sendFast(kIdProductInfo, p);

  sendPgnList(0, kN2kTransmitPgns, kN2kTransmitPgnCount);
  sendPgnList(1, kReceivedPgns, sizeof kReceivedPgns / sizeof kReceivedPgns[0]);

  Writer g(b, sizeof b);
  for (uint8_t v : {0x02, 0x01, 0x02, 0x01}) g.u8(v);
  constexpr uint32_t kInfoLength = sizeof kManufacturerInfo - 1;
  g.u8(kInfoLength + 2);
  g.u8(0x01);
  g.bytes(kManufacturerInfo, kInfoLength);
  sendFast(kIdConfigInfo, g);
}

void gnssNmea2000Pass(N2kSchedule& s, uint32_t now) {
  // Every frame waiting is looked at, but one identity set answers them
  // all: a flood of requests must not fill the line with identities.
  bool identity = false;
  CanFrame f{};
  while (canReceiveTake(&f)) {
    if (f.id == 0 || f.id > kCanMaxId) continue;
    // The first frame with a usable identifier shows that an adapter is there and sets claimed,
    // whatever its PGN; from then on only an ISO request brings the identity again.
    if (!s.claimed || pgnOf(f.id) == kIsoRequestPgn) identity = true;
    s.claimed = true;
  }
  if (identity) gnssNmea2000SendIdentity();
  if (due(s.heartbeat, now, kHeartbeatMs)) sendHeartbeat();
  if (due(s.battery, now, kBatteryMs)) sendBattery();
  // Heartbeat and battery go out even before an adapter has been heard; everything below needs one
  // and a valid APNT fix. That includes gnssCheckSpoof, which therefore does not run from here
  // without a fix.
  if (!s.claimed || !apntValid()) return;
  // One copy for the whole pass, so that the messages built from it agree even if a new fix is
  // stored while the frames go out.
  const GnssFix apnt = apntFixData;
  if (due(s.rapid, now, kRapidMs)) {
    sendPositionRapid(apnt);
    sendAisClassA(gnssUnderTest());
    gnssPgn129794AisVoyageData(kAisOwnMmsi, "GNSS", "GNSS POSITION");
  }
  if (due(s.ring, now, kRingPointMs)) gnssDisplayEpeViaAis(apnt.latitude, apnt.longitude, 1);
  if (due(s.course, now, kCourseMs)) sendCourseRapid(apnt);
  if (due(s.slow, now, kSlowMs)) {
    sendGnssPosition(apnt);
    gnssCheckSpoof(1);
    sendDops(apnt);
    sendSatsInView();
  }
}

void gnssNmea2000Task(void*) {
  N2kSchedule s;
  // Heartbeat and battery record go out at once, the rest when due.
  const uint32_t start = osKernelGetTickCount();
  // The subtraction may wrap shortly after the start, but now minus this value is still the full
  // interval, so due() answers true on the first pass that asks.
  s.heartbeat = start - kHeartbeatMs;
  s.battery = start - kBatteryMs;
  s.rapid = start - kRapidMs;
  s.course = start - kCourseMs;
  s.slow = start - kSlowMs;
  s.ring = start - kRingPointMs;
  for (;;) {
    // A pass every 100 ms from start to start: the time the frames take on
    // the line does not stretch the position rate.
    const uint32_t begun = osKernelGetTickCount();
    gnssNmea2000Pass(s, begun);
    const uint32_t spent = osKernelGetTickCount() - begun;
    // A pass that took 30 ms waits 70. One that overran waits a single tick and not zero, so that
    // lower-priority tasks still get the processor.
    osDelay(spent < kPassMs ? kPassMs - spent : 1);
  }
}

void gnssNmea2000Init() {
  if (n2kTask != nullptr) return;
  // The queue has to exist before the task runs, as frames that arrive without it are dropped.
  canReceiveCreateQueue();
  n2kTask = taskMapCreate(TaskId::GnssNmea2000);
}
