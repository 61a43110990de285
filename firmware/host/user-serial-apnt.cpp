// The STL receiver's host commands: the APNT fix (read, or set where no
// receiver gives it), the service key, the serial number and the
// receiver's own settings text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"
#include "config/Tavik-cfgUtils.h"
#include "gnss/Tavik-GNSS-control.h"
#include "gnss/Tavik-GNSS-stl.h"
#include "gnss/Tavik-GNSS.h"
#include "user-serial-cmds.h"
#include "user-serial.h"

namespace {

// Longest key passed on, in characters; the key buffer adds one byte for the terminator, and
// longer input is cut to fit.
constexpr uint32_t kKeyMax = 39;
// The key command goes as a fixed frame of 59 bytes.
constexpr uint32_t kKeyFrame = 60;
constexpr uint32_t kShowSize = 4096;
constexpr uint32_t kShowAttempts = 1000;

// The reply ends in OK even on failure, so a host has to look for ERROR and the code after it.
int32_t error(uint8_t row, long code) {
  return userSerialSendResponse("+%s ERROR: %li\rOK\r", atCmds[row].name, code);
}

bool stlReady() {
  return bGnssInitalised != 0 && cfgUtilsGetDeviceStlFitted() != 0;
}

// "=time,latitude,longitude,altitude": three texts up to a comma or an
// apostrophe, then a number.
int32_t setFix(const char* text, uint8_t row) {
  char t[32];
  char lat[32];
  char lon[32];
  float alt = 0.0f;
  // Each width of 31 leaves room for the terminator. A text field must hold at least one
  // character, so "5,,7,8" stops after one conversion and gets error 2, while "1000,51.5,-0.12,35"
  // yields all four.
  if (std::sscanf(text, "%31[^','],%31[^','],%31[^','],%f", t, lat, lon, &alt) < 4)
    return error(row, 2);
  char* end = nullptr;
  const long long utc = std::strtoll(t, &end, 10);
  const auto la = static_cast<float>(std::atof(lat));
  const auto lo = static_cast<float>(std::atof(lon));
  // A time without leading digits converts to 0 and is refused here. The range tests are written
  // negated so that a NaN, which fails every comparison, is refused too.
  if (utc <= 0 || !(la >= -90.0f && la <= 90.0f) || !(lo >= -180.0f && lo <= 180.0f) ||
      !(alt >= -450.0f))
    return error(row, 3);
  gnssApntSetFix(utc, la, lo, alt);
  return userSerialSendResponse("OK\r");
}

}  // namespace

int32_t userSerialRspApnt(char* args, uint8_t row, uint32_t) {
  if (args[0] == '=') {
    // A fix can be set only where no STL receiver is fitted; reading it below has no such
    // condition.
    if (cfgUtilsGetDeviceStlFitted() != 0) return error(row, 1);
    return setFix(args + 1, row);
  }
  return userSerialSendResponse(
      "+%s: %lu,%llu,%.6f,%.6f,%lu,%lu,%.1f,%.1f,%.1f,,,%.1f,%.1f\rOK\r", atCmds[row].name,
      static_cast<unsigned long>(gnssApntGetFixSource()),
      static_cast<unsigned long long>(gnssApntGetFixTime()), gnssApntGetFixLat(),
      gnssApntGetFixLong(), static_cast<unsigned long>(gnssApntGetFixQuality()),
      static_cast<unsigned long>(gnssApntGetFixNumSats()), gnssApntGetFixHdop(),
      gnssApntGetFixAlt(), gnssApntGetFixGeoSep(), gnssApntGetFixSpeed(),
      gnssApntGetFixHeading());
}

int32_t userSerialRspApntuk(char*, uint8_t row, uint32_t) {
  if (!stlReady()) return error(row, 1);
  (void)gnssResetStlKey();
  return userSerialSendResponse("+%s:\rOK\r", atCmds[row].name);
}

int32_t userSerialRspApntwk(char* args, uint8_t row, uint32_t) {
  // The argument is checked before the receiver, so a missing or empty key gives error 2 even when
  // no receiver is ready.
  if (args[0] != '=' || args[1] == '\0') return error(row, 2);
  if (!stlReady()) return error(row, 1);
  char key[kKeyMax + 1];
  std::snprintf(key, sizeof key, "%s", args + 1);
  (void)gnssStlSendKeyFrame(key, kKeyFrame);
  return userSerialSendResponse("+%s:\rOK\r", atCmds[row].name);
}

int32_t userSerialRspApntgs(char*, uint8_t row, uint32_t) {
  if (!stlReady()) return error(row, 1);
  return userSerialSendResponse("+%s: %s\rOK\r", atCmds[row].name, gnssGetStlSerial());
}

int32_t userSerialRspApntcfg(char*, uint8_t row, uint32_t) {
  if (!stlReady()) return error(row, 1);
  auto* reply = static_cast<char*>(pvPortMalloc(kShowSize));
  if (reply == nullptr) return error(row, 2);
  // The reply is later printed as a string, so the buffer starts out as an empty one.
  std::memset(reply, 0, kShowSize);
  uint8_t replied = 0;
  gnssStlGetInfo(SCPI_STL_SYSTEM_SHOW.data(), static_cast<uint32_t>(SCPI_STL_SYSTEM_SHOW.size()),
                 reply, kShowSize, &replied, kShowAttempts);
  // Error 2 covers both a failed allocation and a receiver that gave no reply. The result is kept
  // in a variable because the buffer must outlive the formatting and still be freed on both paths.
  const int32_t sent = replied != 0
                           ? userSerialSendResponse("+%s: %s\rOK\r", atCmds[row].name, reply)
                           : error(row, 2);
  vPortFree(reply);
  return sent;
}
