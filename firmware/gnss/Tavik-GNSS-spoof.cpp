// The spoofing checks run once per APNT RMC. Each condition has an
// episode timer in up-time seconds: the alert goes out once the condition
// has held for its persistence time, and again about once per period while
// it lasts.
#include "Tavik-GNSS-spoof.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tavik-GNSS-stl.h"
#include "Tavik-GNSS-store.h"
#include "Tavik-GNSS.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "marine/Tavik-GNSS-ais.h"
#include "marine/nmea2000.h"

uint64_t aisPositionAlert = 0;
uint64_t aisUtcTimeAlert = 0;
uint64_t aisValidityAlert = 0;
uint64_t aisPfomAlert = 0;
volatile uint8_t spoofingInProgress = 0;
volatile uint8_t timeSpoofingInProgress = 0;
volatile uint8_t currentSpoofState = 0;
volatile uint8_t currentJammingState = 0;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadiansPerDegree = kPi / 180.0;
constexpr double kEarthRadiusMetres = 6371000.0;
constexpr float kDegreesPerMetre = 8.983112e-06f;
constexpr uint32_t kTestMs = 10000;
// Alert texts are at most 69 characters.
constexpr size_t kAlertSize = 70;

// The persistence rule. True when the alert is due now.
bool persists(uint64_t& timer, bool condition, uint32_t persistence) {
  if (!condition) {
    timer = 0;
    return false;
  }
  const uint64_t now = upTimeSecs;
  if (timer == 0) {
    timer = now;
    // A persistence of 0 would never come round again: the check is off
    // then, so this is reached only with a positive persistence.
  }
  if (now >= timer + persistence) {
    timer = 0;
    return true;
  }
  return false;
}

// Every alert of the NMEA 0183 path is a message 14 from the own MMSI; the
// NMEA 2000 alerts belong to the CAN output.
void sendAlert(uint8_t output, const char* text) {
  if (output == 0) {
    gnssCreateAndForwardAisGnssAlert(text);
  } else {
    gnssPgn129802AisAlert(text, static_cast<uint32_t>(std::strlen(text)));
  }
}

float distanceTo(const GnssFix& fix) {
  return gnssPositionDifferenceMetres(fix.latitude, fix.longitude, apntFixData.latitude,
                                      apntFixData.longitude);
}

// The GNSS time is the copy's only while a time test runs: a position or
// jam test leaves the time alone.
int64_t timeDifference() {
  const GnssFix& gnss = timeSpoofingInProgress != 0 ? spoofedGnssFixData : gnssFixData;
  const int64_t t1 = gnssUtcFromTime(gnss.time);
  const int64_t t2 = gnssUtcFromTime(apntFixData.time);
  return std::llabs(t1 - t2);
}

bool valid(const GnssFix& f) {
  return f.rmcValid != 0 && f.ggaValid != 0;
}

// Holds the injection for its 10 s of kernel ticks, then ends it.
void runTest(uint32_t started) {
  while (osKernelGetTickCount() - started <= kTestMs - 1) osDelay(1);
  spoofingInProgress = 0;
  timeSpoofingInProgress = 0;
}

}  // namespace

float gnssPositionDifferenceMetres(float lat1, float lon1, float lat2, float lon2) {
  const auto rad = [](float d) { return static_cast<float>(static_cast<double>(d) * kRadiansPerDegree); };
  const float p1 = rad(lat1);
  const float p2 = rad(lat2);
  const float dLat = (p2 - p1) / 2.0f;
  const float dLon = (rad(lon2) - rad(lon1)) / 2.0f;
  const double sLat = std::sin(static_cast<double>(dLat));
  const double sLon = std::sin(static_cast<double>(dLon));
  const auto h = static_cast<float>(sLat * sLat + std::cos(static_cast<double>(p1)) *
                                                      std::cos(static_cast<double>(p2)) * sLon *
                                                      sLon);
  const double hd = h;
  const auto c = static_cast<float>(2.0 * std::atan2(std::sqrt(hd), std::sqrt(1.0 - hd)));
  return c * static_cast<float>(kEarthRadiusMetres);
}

void gnssCheckSpoof(uint8_t output) {
  const GnssFix& fix = spoofingInProgress != 0 ? spoofedGnssFixData : gnssFixData;
  if (!valid(apntFixData)) {
    aisPositionAlert = aisUtcTimeAlert = aisValidityAlert = aisPfomAlert = 0;
    return;
  }
  const int32_t pfom = gnssGetStlPfom();
  char text[kAlertSize];

  const uint32_t compare = cfgUtilsGetGnssPosCompTimer();
  // A fix that is not valid has been cleared to 0,0: no position to judge
  // (its loss is the validity check's concern).
  if (compare != 0 && valid(fix)) {
    const double limit = static_cast<double>(gnssPfomToEpe(pfom)) * cfgUtilsGetGnssEpeScale();
    const bool differs = limit < static_cast<double>(distanceTo(fix));
    if (persists(aisPositionAlert, differs, compare)) {
      std::snprintf(text, sizeof text, "GNSS SPOOFING DETECTED: %i METRES FROM APNT",
                    static_cast<int>(std::lround(static_cast<double>(distanceTo(fix)))));
      sendAlert(output, text);
    }
  } else if (compare != 0) {
    aisPositionAlert = 0;
  }

  const uint32_t timeTimer = cfgUtilsGetGnssUtcDiffTimer();
  if (timeTimer != 0 && fix.rmcValid != 0) {
    const int64_t limit = cfgUtilsGetGnssUtcDiffLimit();
    if (persists(aisUtcTimeAlert, timeDifference() >= limit, timeTimer)) {
      std::snprintf(text, sizeof text, "GNSS TIME SPOOFING DETECTED: %lli S",
                    static_cast<long long>(timeDifference()));
      sendAlert(output, text);
    }
  }

  const uint32_t validity = cfgUtilsGetGnssPosValidityTimer();
  if (validity != 0) {
    if (persists(aisValidityAlert, fix.ggaValid == 0 && fix.rmcValid == 0, validity))
      sendAlert(output, "GNSS SIGNAL LOST");
  }

  if (compare != 0) {
    // The NMEA 2000 path times this condition but has no alert for it.
    if (persists(aisPfomAlert, pfom == 9, compare) && output == 0)
      gnssCreateAndForwardAisGnssAlert("APNT SIGNAL UNSTABLE");
  }
}

void gnssSpoofTest(uint8_t direction, uint32_t metres) {
  const uint32_t started = osKernelGetTickCount();
  if (!valid(gnssFixData)) return;
  spoofedGnssFixData = gnssFixData;
  float bearing = 0.0f;
  switch (direction) {
    case 1: bearing = 90.0f; break;
    case 3: bearing = 270.0f; break;
    case 4: bearing = 180.0f; break;
    default: bearing = 0.0f; break;
  }
  if (metres == 0) return;
  const auto b = static_cast<float>(static_cast<double>(bearing) * kRadiansPerDegree);
  const float d = static_cast<float>(metres);
  spoofedGnssFixData.latitude += std::sin(b) * d * kDegreesPerMetre;
  const auto latRad =
      static_cast<float>(static_cast<double>(spoofedGnssFixData.latitude) * kRadiansPerDegree);
  spoofedGnssFixData.longitude += std::cos(b) * d * kDegreesPerMetre / std::cos(latRad);
  spoofingInProgress = 1;
  runTest(started);
}

void gnssTimeSpoofTest(uint8_t direction, uint32_t seconds) {
  const uint32_t started = osKernelGetTickCount();
  if (!valid(gnssFixData)) return;
  spoofedGnssFixData = gnssFixData;
  const int64_t sign = direction == 1 ? -1 : direction == 2 ? 1 : 0;
  if (seconds == 0) return;
  const int64_t t = gnssUtcFromTime(spoofedGnssFixData.time) + sign * int64_t{seconds};
  spoofedGnssFixData.time = gnssTimeFromUtc(t);
  spoofingInProgress = 1;
  timeSpoofingInProgress = 1;
  runTest(started);
}

void gnssJamTest() {
  const uint32_t started = osKernelGetTickCount();
  if (!valid(gnssFixData)) return;
  spoofedGnssFixData = gnssFixData;
  spoofedGnssFixData.rmcValid = 0;
  spoofedGnssFixData.ggaValid = 0;
  spoofingInProgress = 1;
  runTest(started);
}

uint8_t gnssGetSpoofStatus() {
  return currentSpoofState;
}

uint8_t gnssGetJamStatus() {
  return currentJammingState;
}
