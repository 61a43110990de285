/*
 * Keeps the latest GNSS and APNT fixes and sets the real-time clock from them. Scanned GGA and RMC
 * frames go into one of two records chosen by talker; a timed RMC or a directly set fix also
 * passes through setRtc into the clock, under gnssRtcMutex. Readers take single fields, a UTC time
 * or a JSON text. gnssStoreInit comes first, since the clock handle and stlFitted steer both
 * paths, and gnssStoreCreateMutex before the clock is used. A returned time of 0 means none is
 * known.
 */
#include "Tavik-GNSS-store.h"

#include "Tavik-GNSS-spoof.h"

#include <cstring>

#include "FreeRTOS.h"
#include "core/freertos-locks.h"
#include "modem/Tavik-Iridium-9770.h"

GnssFix gnssFixData;
GnssFix apntFixData;
GnssFix filteredGnssFixData;
GnssFix filteredApntFixData;
// Read here for its time alone, which replaces that of gnssFixData while timeSpoofingInProgress is
// nonzero.
GnssFix spoofedGnssFixData;
volatile uint8_t bRtcSynced = 0;
osMutexId_t gnssRtcMutex = nullptr;

namespace {

RTC_HandleTypeDef* rtcHandle = nullptr;
bool stlFitted = false;

struct Talker {
  char name[3];
  int32_t source;
};
constexpr Talker kTalkers[] = {
    {.name = "GP", .source = 1}, {.name = "GA", .source = 2}, {.name = "GL", .source = 3},
    {.name = "GN", .source = 4}, {.name = "GB", .source = 5}, {.name = "GI", .source = 6},
};

bool talkerIs(const char* sentence, const char* talker) {
  return sentence[0] == '$' && sentence[1] == talker[0] && sentence[2] == talker[1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12 may run
// over; the arithmetic carries it).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Carries the month into the year: month 14 of 2023 becomes February 2024, and month 0 becomes
  // December of the year before.
  y += (m - 1) / 12;
  m = (m - 1) % 12 + 1;
  if (m <= 0) {
    m += 12;
    y -= 1;
  }
  // Years are counted from March, which puts the leap day last and lets one formula give the day
  // of the year. 1970-01-01 thus belongs to year 1969: era 4, yoe 369, doy 306, doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr uint8_t kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// RTC weekday 1 (Monday) to 7 (Sunday) of a date in 2000-2099.
uint8_t rtcWeekday(int32_t year2, int32_t month, int32_t day) {
  const int64_t days = daysFromCivil(2000 + year2, month, day);
  // 1970-01-01 was a Thursday.
  const int64_t monday0 = ((days + 3) % 7 + 7) % 7;
  return static_cast<uint8_t>(monday0 + 1);
}

// Writes a calendar time to the RTC; false (RTC not trusted) when a field
// is outside what the RTC holds.
bool setRtc(int32_t hours, int32_t minutes, int32_t seconds, int32_t day, int32_t month,
            int32_t year2) {
  if (rtcHandle == nullptr) return false;
  // Negative fields fail here, as does a leap second of 60. The day is tested last because
  // kMonthDays may be indexed only with a month of 1 to 12.
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59 ||
      month < 1 || month > 12 || year2 < 0 || year2 > 99 || day < 1 || day > kMonthDays[month - 1])
    return false;
  // Every fourth year is enough for 2000 to 2099, since 2000 was itself a leap year.
  if (month == 2 && day == 29 && year2 % 4 != 0) return false;
  RTC_TimeTypeDef t{};
  t.Hours = static_cast<uint8_t>(hours);
  t.Minutes = static_cast<uint8_t>(minutes);
  t.Seconds = static_cast<uint8_t>(seconds);
  t.TimeFormat = RTC_HOURFORMAT12_AM;
  t.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  t.StoreOperation = RTC_STOREOPERATION_RESET;
  RTC_DateTypeDef d{};
  d.Date = static_cast<uint8_t>(day);
  d.Month = static_cast<uint8_t>(month);
  d.Year = static_cast<uint8_t>(year2);
  d.WeekDay = rtcWeekday(year2, month, day);
  // One lock spans both writes, so gnssRtcGetUtc cannot pair a new time with the old date around
  // midnight.
  MutexLock lock(gnssRtcMutex);
  return HAL_RTC_SetTime(rtcHandle, &t, RTC_FORMAT_BIN) == HAL_OK &&
         HAL_RTC_SetDate(rtcHandle, &d, RTC_FORMAT_BIN) == HAL_OK;
}

void clearFix(GnssFix& fix) {
  std::memset(&fix, 0, sizeof fix);
}

// A year outside 2000-2099 or a refused clock write, including a null rtcHandle, leaves the fix as
// it was. On success the valid flags, position and time change; course, speed and satellites keep
// their earlier values.
void setFix(GnssFix& fix, int64_t utc, float latitude, float longitude, float altitude) {
  const GnssTime t = gnssTimeFromUtc(utc);
  const int32_t year = t.tm_year + 1900;
  if (year < 2000 || year > 2099) return;
  if (!setRtc(t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, t.tm_mon + 1, year - 2000)) return;
  bRtcSynced = 1;
  fix.rmcValid = 1;
  fix.ggaValid = 1;
  fix.latitude = latitude;
  fix.longitude = longitude;
  fix.altitude = altitude;
  fix.time = t;
  iridSetUpdateFix();
}

uint64_t fixTime(const GnssFix& fix) {
  // The RMC flag decides, because GGA brings no date. A time at or before 1970-01-01 00:00:00 also
  // yields 0.
  if (fix.rmcValid == 0) return 0;
  const int64_t t = gnssUtcFromTime(fix.time);
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}

}  // namespace

int64_t gnssUtcFromTime(const GnssTime& t) {
  const int64_t days = daysFromCivil(int64_t{t.tm_year} + 1900, int64_t{t.tm_mon} + 1, t.tm_mday);
  return days * 86400 + int64_t{t.tm_hour} * 3600 + int64_t{t.tm_min} * 60 + t.tm_sec;
}

GnssTime gnssTimeFromUtc(int64_t utc) {
  int64_t days = utc / 86400;
  int64_t secs = utc % 86400;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 becomes day -1 with 86399
  // seconds, 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The inverse of daysFromCivil, with the same March-based year. Day 0 gives doe 135080, yoe 369,
  // doy 306 and mp 10, hence day 1, month 1 and, as January belongs to the next calendar year,
  // 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  GnssTime t{};
  t.tm_sec = static_cast<int32_t>(secs % 60);
  t.tm_min = static_cast<int32_t>(secs / 60 % 60);
  t.tm_hour = static_cast<int32_t>(secs / 3600);
  t.tm_mday = static_cast<int32_t>(d);
  t.tm_mon = static_cast<int32_t>(m - 1);
  t.tm_year = static_cast<int32_t>(y - 1900);
  t.tm_wday = static_cast<int32_t>(((days + 4) % 7 + 7) % 7);
  t.tm_yday = static_cast<int32_t>(days - daysFromCivil(y, 1, 1));
  t.tm_isdst = 0;
  return t;
}

void gnssStoreInit(RTC_HandleTypeDef* rtc, bool stl) {
  gnssFixData.rmcValid = gnssFixData.ggaValid = 0;
  apntFixData.rmcValid = apntFixData.ggaValid = 0;
  filteredApntFixData.rmcValid = filteredApntFixData.ggaValid = 0;
  rtcHandle = rtc;
  stlFitted = stl;
}

void gnssStoreForgetRtc() {
  rtcHandle = nullptr;
}

void gnssStoreCreateMutex() {
  if (gnssRtcMutex != nullptr) return;
  osMutexAttr_t attr{};
  attr.name = "gnssRtcMutex";
  attr.attr_bits = osMutexPrioInherit;
  gnssRtcMutex = osMutexNew(&attr);
}

const GnssFix& gnssSelectedFix() {
  return stlFitted ? apntFixData : gnssFixData;
}

void gnssApplyGga(const NmeaGgaFrame& f, bool scanned, const char* sentence) {
  GnssFix& fix = stlFitted && talkerIs(sentence, "GP") ? apntFixData : gnssFixData;
  if (!scanned) return;
  // Quality 0 wipes the whole record, rmcValid and time included, so its fix time reads 0 until a
  // timed RMC or a set fix.
  if (f.fixQuality == 0) {
    clearFix(fix);
    return;
  }
  fix.ggaValid = 1;
  for (const Talker& t : kTalkers) {
    if (talkerIs(sentence, t.name)) fix.source = t.source;
  }
  fix.latitude = nmeaCoordinateDegrees(f.latitude);
  fix.longitude = nmeaCoordinateDegrees(f.longitude);
  fix.altitude = nmeaFloatToFloat(f.altitude);
  fix.geoidSeparation = nmeaFloatToFloat(f.height);
  fix.hdop = nmeaFloatToFloat(f.hdop);
  fix.quality = f.fixQuality;
  fix.satellites = f.satellitesTracked;
  iridSetUpdateFix();
}

void gnssApplyRmc(const NmeaRmcFrame& f, bool scanned, const char* sentence) {
  if (!scanned) return;
  if (f.valid == 0) {
    // A void RMC from either receiver ends the GNSS fix only.
    clearFix(gnssFixData);
    return;
  }
  const bool apnt = stlFitted && talkerIs(sentence, "GP");
  GnssFix& fix = apnt ? apntFixData : gnssFixData;
  // The APNT time takes precedence: while apntFixData has a valid RMC, GNSS sentences do not set
  // the clock; they do so again after that record is cleared.
  const bool setClock = !stlFitted || apnt || apntFixData.rmcValid == 0;
  // Without both a time and a date the sentence says nothing of the time.
  const bool timed = f.time.hours >= 0 && f.date.day >= 0;
  if (setClock && timed &&
      setRtc(f.time.hours, f.time.minutes, f.time.seconds, f.date.day, f.date.month, f.date.year)) {
    bRtcSynced = 1;
  }
  // The fix takes the time even when setRtc refused it. Years have two digits, so 24 is stored as
  // 124, counted from 1900. An untimed RMC still updates position, speed and course below.
  if (timed) {
    fix.time.tm_sec = f.time.seconds;
    fix.time.tm_min = f.time.minutes;
    fix.time.tm_hour = f.time.hours;
    fix.time.tm_mday = f.date.day;
    fix.time.tm_mon = f.date.month - 1;
    fix.time.tm_year = f.date.year + 100;
    fix.time.tm_isdst = 0;
    fix.rmcValid = 1;
  }
  fix.latitude = nmeaCoordinateDegrees(f.latitude);
  fix.longitude = nmeaCoordinateDegrees(f.longitude);
  fix.speed = nmeaFloatToFloat(f.speed);
  // Value and scale both 0 stand for an absent course, marked by -1; a zero with a nonzero scale
  // stays 0. Negative courses are wrapped, -90 to 270.
  if (f.course.value == 0 && f.course.scale == 0) {
    fix.course = -1.0f;
  } else {
    fix.course = nmeaFloatToFloat(f.course);
    if (fix.course < 0.0f) fix.course += 360.0f;
  }
  iridSetUpdateFix();
}

// Returns 0 until the clock has been set once, so the clock's power-up date is not reported as
// time.
uint64_t gnssRtcGetUtc() {
  if (rtcHandle == nullptr || bRtcSynced == 0) return 0;
  RTC_TimeTypeDef t{};
  RTC_DateTypeDef d{};
  {
    MutexLock lock(gnssRtcMutex);
    // The date read follows the time read: it releases the shadow registers.
    if (HAL_RTC_GetTime(rtcHandle, &t, RTC_FORMAT_BIN) != HAL_OK ||
        HAL_RTC_GetDate(rtcHandle, &d, RTC_FORMAT_BIN) != HAL_OK)
      return 0;
  }
  GnssTime c{};
  c.tm_sec = t.Seconds;
  c.tm_min = t.Minutes;
  c.tm_hour = t.Hours;
  c.tm_mday = d.Date;
  c.tm_mon = d.Month - 1;
  c.tm_year = d.Year + 100;
  const int64_t utc = gnssUtcFromTime(c);
  return utc > 0 ? static_cast<uint64_t>(utc) : 0;
}

uint64_t gnssGetFixTime() {
  return fixTime(timeSpoofingInProgress != 0 ? spoofedGnssFixData : gnssFixData);
}
uint64_t gnssApntGetFixTime() {
  return fixTime(apntFixData);
}

double gnssGetFixLat() {
  return gnssFixData.latitude;
}
double gnssGetFixLong() {
  return gnssFixData.longitude;
}
double gnssGetFixAlt() {
  return gnssFixData.altitude;
}
double gnssGetFixHdop() {
  return gnssFixData.hdop;
}
double gnssGetFixGeoSep() {
  return gnssFixData.geoidSeparation;
}
double gnssGetFixSpeed() {
  return gnssFixData.speed;
}
double gnssGetFixHeading() {
  return gnssFixData.course;
}
int32_t gnssGetFixSource() {
  return gnssFixData.source;
}
int32_t gnssGetFixQuality() {
  return gnssFixData.quality;
}
int32_t gnssGetFixNumSats() {
  return gnssFixData.satellites;
}
double gnssApntGetFixLat() {
  return apntFixData.latitude;
}
double gnssApntGetFixLong() {
  return apntFixData.longitude;
}
double gnssApntGetFixAlt() {
  return apntFixData.altitude;
}
double gnssApntGetFixHdop() {
  return apntFixData.hdop;
}
double gnssApntGetFixGeoSep() {
  return apntFixData.geoidSeparation;
}
double gnssApntGetFixSpeed() {
  return apntFixData.speed;
}
double gnssApntGetFixHeading() {
  return apntFixData.course;
}
int32_t gnssApntGetFixSource() {
  return apntFixData.source;
}
int32_t gnssApntGetFixQuality() {
  return apntFixData.quality;
}
int32_t gnssApntGetFixNumSats() {
  return apntFixData.satellites;
}

// The caller owns the returned text and releases it with vPortFree, since it comes from
// pvPortMalloc; nullptr means an allocation failed. Without a valid GGA the object holds just the
// fix flag, false.
char* gnssGetPositionJson() {
  const GnssFix& fix = gnssSelectedFix();
  json_object* o = json_object_new_object();
  if (o == nullptr) return nullptr;
  const bool valid = fix.ggaValid != 0;
  json_object_object_add(o, "fix", json_object_new_boolean(valid ? 1 : 0));
  if (valid) {
    json_object_object_add(o, "latitude", json_object_new_double(fix.latitude));
    json_object_object_add(o, "longitude", json_object_new_double(fix.longitude));
    // Truncated toward zero, kept inside the integer's range.
    const float alt = fix.altitude;
    // The limit is the largest float below 2^31; 2147483647 would round up to 2147483648, which
    // int32_t cannot hold. 1234.9 becomes 1234.
    const int32_t whole = alt >= 2147483520.0f    ? 2147483520
                          : alt <= -2147483520.0f ? -2147483520
                                                  : static_cast<int32_t>(alt);
    json_object_object_add(o, "altitude", json_object_new_int(whole));
  }
  const char* text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  char* out = nullptr;
  if (text != nullptr) {
    // The text belongs to the JSON object, so it is copied before json_object_put frees both.
    const size_t n = std::strlen(text) + 1;
    out = static_cast<char*>(pvPortMalloc(n));
    if (out != nullptr) std::memcpy(out, text, n);
  }
  json_object_put(o);
  return out;
}

void gnssSetFix(int64_t utc, float latitude, float longitude, float altitude) {
  setFix(gnssFixData, utc, latitude, longitude, altitude);
}

// With an STL receiver fitted, the flag set here also stops GNSS sentences from setting the clock
// until the APNT record is cleared.
void gnssApntSetFix(int64_t utc, float latitude, float longitude, float altitude) {
  setFix(apntFixData, utc, latitude, longitude, altitude);
}
