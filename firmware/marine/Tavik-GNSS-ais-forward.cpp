// The AIS reports the terminal sends: records filled with its values, built
// and sent on the host port.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Tavik-GNSS-ais.h"
#include "config/Tavik-cfgUtils.h"
#include "gnss/Tavik-GNSS-stl.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "nmea2000.h"

namespace {

constexpr uint32_t kEpeRingMmsi = 900000000;
constexpr uint32_t kLimitRingMmsi = 900000008;
constexpr uint32_t kAtonType = 11;
constexpr float kDegreesPerMetre = 8.983112e-06f;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

// Counted from east towards north, 45 degrees apart.
constexpr std::array<const char*, 8> kPointNames{"EAST", "NORTH EAST", "NORTH", "NORTH WEST",
                                                 "WEST", "SOUTH WEST", "SOUTH", "SOUTH EAST"};

template <size_t N>
void copyText(char (&field)[N], const char* text) {
  if (text == nullptr) return;
  std::strncpy(field, text, N - 1);
  field[N - 1] = '\0';
}

// Degrees in 1/10000 minute, the float product truncated; a coordinate
// that no field can hold is sent as 0.
int32_t aisCoordinate(float degrees) {
  const float v = degrees * 600000.0f;
  if (!std::isfinite(v) || std::fabs(v) >= 2147483648.0f) return 0;
  return static_cast<int32_t>(v);
}

// A non-negative value truncated, keeping its low 16 bits; negative and
// non-finite values give 0.
uint16_t lowBits16(double v) {
  if (!std::isfinite(v) || !(v > 0.0)) return 0;
  return static_cast<uint16_t>(static_cast<uint64_t>(std::fmod(v, 65536.0)));
}

void forward(const char* sentence, uint32_t length) {
  if (length > 0) userSerialForwardPacket(reinterpret_cast<const uint8_t*>(sentence), length);
}

struct RingPoint {
  float latitude;
  float longitude;
  char name[30];
};

// Point k (0 east, counting towards north) of a ring of `radius` metres.
RingPoint ringPoint(float latitude, float longitude, float radius, uint32_t k, const char* text) {
  const float latRadians = static_cast<float>(static_cast<double>(latitude) * kRadiansPerDegree);
  const float lonScale = std::cos(latRadians);
  const float angle = static_cast<float>(k) * 45.0f * static_cast<float>(kRadiansPerDegree);
  RingPoint p{};
  p.latitude = latitude + radius * kDegreesPerMetre * std::sin(angle);
  p.longitude = longitude + radius * kDegreesPerMetre * std::cos(angle) / lonScale;
  std::snprintf(p.name, sizeof p.name, "%s (%s)", kPointNames[k], text);
  return p;
}

void sendRing(float latitude, float longitude, float radius, uint32_t firstMmsi, const char* text) {
  for (uint32_t k = 0; k < kPointNames.size(); ++k) {
    const RingPoint p = ringPoint(latitude, longitude, radius, k, text);
    gnssCreateAndForwardAton(firstMmsi + k, p.latitude, p.longitude);
    gnssCreateAndForwardAisStaticVoyage(firstMmsi + k, "EPE", p.name);
  }
}

// A whole set of rings is 16 points of 18 frames each: every 100 ms that
// would be about 2,900 frames a second, six times what the host port
// carries at 115200 baud. Each call sends the next point instead, so the
// set is refreshed every 16 calls and the position messages never wait
// behind a whole set.
uint32_t nextRingPoint = 0;

void sendNmea2000RingPoint(float latitude, float longitude, uint32_t epe) {
  const bool rings[2] = {cfgUtilsGetGnssErrorCircle() != 0,
                         cfgUtilsGetGnssErrorLimitCircle() != 0};
  if (!rings[0] && !rings[1]) return;
  constexpr uint32_t kPoints = 2 * kPointNames.size();
  // Skip the points of a ring that is off.
  for (uint32_t tries = 0; tries < kPoints; ++tries) {
    const uint32_t i = nextRingPoint;
    nextRingPoint = (nextRingPoint + 1) % kPoints;
    const uint32_t ring = i / kPointNames.size();
    if (!rings[ring]) continue;
    const float radius =
        ring == 0 ? static_cast<float>(epe)
                  : static_cast<float>(lowBits16(static_cast<double>(epe) * cfgUtilsGetGnssEpeScale()));
    char text[16];
    std::snprintf(text, sizeof text, "%s", gnssGetStlEpe(ring == 0 ? 0 : 1));
    const uint32_t mmsi = (ring == 0 ? kEpeRingMmsi : kLimitRingMmsi) + i % kPointNames.size();
    const RingPoint p = ringPoint(latitude, longitude, radius, i % kPointNames.size(), text);
    gnssPgn129041AisAton(mmsi, p.name, static_cast<uint32_t>(std::strlen(p.name)), p.latitude,
                         p.longitude);
    gnssPgn129794AisVoyageData(mmsi, "EPE", p.name);
    return;
  }
}

}  // namespace

void gnssCreateAndForwardLocationAis(uint32_t mmsi, float latitude, float longitude) {
  const float course = static_cast<float>(gnssGetFixHeading());
  const AisMsg1Record r{
      .messageType = 1,
      .repeat = 0,
      .mmsi = mmsi,
      .longitude = aisCoordinate(longitude),
      .latitude = aisCoordinate(latitude),
      .sog = lowBits16(static_cast<float>(gnssGetFixSpeed()) * 10.0f),
      .cog = lowBits16(course * 10.0f),
      .trueHeading = 511,
      .navStatus = 0,
  };
  char out[kAisSentenceSize];
  forward(out, gnssBuildAisMsg1(r, out, sizeof out));
}

void gnssCreateAndForwardAisStaticVoyage(uint32_t mmsi, const char* callSign, const char* name) {
  AisMsg5Record r{};
  r.messageType = 5;
  r.mmsi = mmsi;
  copyText(r.callSign, callSign);
  copyText(r.name, name);
  copyText(r.destination, "BRAMHOLT");
  r.dte = 1;
  char first[kAisSentenceSize];
  char second[kAisSentenceSize];
  if (gnssBuildAisMsg5(r, first, sizeof first, second, sizeof second) == 0) return;
  forward(first, static_cast<uint32_t>(std::strlen(first)));
  forward(second, static_cast<uint32_t>(std::strlen(second)));
}

void gnssCreateAndForwardAisGnssAlert(const char* text) {
  AisMsg14Record r{};
  r.messageType = 14;
  r.mmsi = kAisOwnMmsi;
  copyText(r.text, text);
  // Room for the longest text, which takes three sentences.
  char out[256];
  forward(out, gnssBuildAisMsg14(r, out, sizeof out));
}

void gnssCreateAndForwardAton(uint32_t mmsi, float latitude, float longitude) {
  AisMsg21Record r{};
  r.messageType = 21;
  r.mmsi = mmsi;
  r.aidType = kAtonType;
  std::memset(r.name, ' ', 20);
  r.accuracy = 1;
  r.longitude = aisCoordinate(longitude);
  r.latitude = aisCoordinate(latitude);
  char out[kAisSentenceSize];
  forward(out, gnssBuildAisMsg21(r, out, sizeof out));
}

void gnssDisplayEpeViaAis(float latitude, float longitude, uint8_t output) {
  const uint32_t epe = gnssPfomToEpe(gnssGetStlPfom());
  if (output != 0) {
    sendNmea2000RingPoint(latitude, longitude, epe);
    return;
  }
  // The label texts come from the shared estimate buffer: each is copied
  // before the next call overwrites it.
  char text[16];
  if (cfgUtilsGetGnssErrorCircle() != 0) {
    std::snprintf(text, sizeof text, "%s", gnssGetStlEpe(0));
    sendRing(latitude, longitude, static_cast<float>(epe), kEpeRingMmsi, text);
  }
  if (cfgUtilsGetGnssErrorLimitCircle() != 0) {
    const uint16_t limit = lowBits16(static_cast<double>(epe) * cfgUtilsGetGnssEpeScale());
    std::snprintf(text, sizeof text, "%s", gnssGetStlEpe(1));
    sendRing(latitude, longitude, static_cast<float>(limit), kLimitRingMmsi, text);
  }
}
