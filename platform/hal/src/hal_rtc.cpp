// Real-time clock of the HAL stand-in. The calendar is a count of
// microseconds since 2000-01-01 00:00:00 anchored to world time, so it runs
// on while the board resets, stops or is powered off (backup domain).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>

#include "hal_internal.h"

// Keeps the calendar as an offset from the simulator's world clock. state holds the anchor (a
// calendar value and the world time it belongs to), the weekday correction, the prescalers and the
// backup registers, and the setters write it to a file as one raw record. Nothing ticks:
// calendarUs adds the world time elapsed since the anchor, and the HAL getters split the sum into
// fields. At boot, setWorldTimeAtBoot has to come before rtcLoad, since a fresh record is anchored
// to worldAtBoot.
RTC_TypeDef hal_rtc_regs;

namespace hal_impl {
namespace {

constexpr std::uint32_t kMagic = 0x52544331;  // "RTC1"
constexpr std::int64_t kUsPerSec = 1000000;
constexpr std::int64_t kSecPerDay = 86400;

// Written and read as raw bytes, so a change of field order, size or type misreads existing files
// unless kMagic changes too. The default prescalers divide by 128 * 256 = 32768.
struct Persisted {
  std::uint32_t magic = kMagic;
  std::int32_t weekdayAdjust = 0;
  std::int64_t calendarUsAtRef = 0;
  std::uint64_t worldAtRef = 0;
  std::uint32_t synchPrediv = 255;
  std::uint32_t asynchPrediv = 127;
  std::array<std::uint32_t, 32> backup{};
};

Persisted state;
std::string path;
int fd = -1;  // `path`, open while the board runs: the clock is set every second
Time worldAtBoot = 0;
Time worldOffset = 0;

// Opens the file on first use and from then on rewrites the record at offset 0. With an empty path
// the clock lives in memory only. A failed open is ignored here and tried again on the next call.
void persist() {
  if (path.empty()) return;
  if (fd < 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Nothing of a longer file of another kind stays behind the record.
    const int cut = ::ftruncate(fd, sizeof state);
    (void)cut;
  }
  const ssize_t n = ::pwrite(fd, &state, sizeof state, 0);
  (void)n;
}

std::int64_t calendarUs() {
  const Time w = hal_sim::worldNow();
  if (w < state.worldAtRef) {
    // The world clock restarted below the anchor: the RTC holds its value.
    state.worldAtRef = w;
  }
  return state.calendarUsAtRef + static_cast<std::int64_t>(w - state.worldAtRef);
}

// Re-anchors the calendar to the present world time and saves it, along with any other field of
// state changed just before.
void setCalendarUs(std::int64_t us) {
  state.calendarUsAtRef = us;
  state.worldAtRef = hal_sim::worldNow();
  persist();
}

// Days since 2000-01-01 for a civil date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // The year starts in March here, so the leap day comes last, and January and February belong to
  // the year before.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 2000-01-01, y is 1999, era 4, yoe 399, doy 306 and doe 146037, and 4 * 146097 + 146037 -
  // 719468 - 10957 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468 - 10957;
}

void civilFromDays(std::int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468 + 10957;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 59 gives doe 146096, yoe 399, doy 365 and
  // mp 11, which is 2000-02-29; without the last term yoe would come out as 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2));
}

unsigned daysInMonth(int year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// 2000-01-01 was a Saturday (RTC weekday 6).
unsigned computedWeekday(std::int64_t days) {
  // The + 7 keeps the remainder positive for negative days. Day 0 gives (0 + 7 + 5) % 7 + 1 = 6.
  return static_cast<unsigned>(((days % 7) + 7 + 5) % 7) + 1;
}

std::uint8_t toBcd(unsigned v) {
  return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}
unsigned fromBcd(std::uint8_t v) {
  return (v >> 4) * 10U + (v & 0xFU);
}
bool validBcd(std::uint8_t v) {
  return (v >> 4) <= 9 && (v & 0xF) <= 9;
}

}  // namespace

bool rtcLoad(const std::string& file, std::string* error) {
  (void)error;
  // A reload must drop the old descriptor, or persist would go on writing to the previous file.
  if (fd >= 0) ::close(fd);
  fd = -1;
  path = file;
  state = Persisted{};
  worldOffset = 0;
  if (!path.empty()) {
    std::ifstream f(path, std::ios::binary);
    Persisted loaded;
    if (f && f.read(reinterpret_cast<char*>(&loaded), sizeof loaded) && loaded.magic == kMagic) {
      state = loaded;
    } else {
      // A missing, short or foreign file starts a fresh calendar at worldAtBoot and is replaced at
      // once.
      state.worldAtRef = worldAtBoot;
      persist();
    }
  } else {
    state.worldAtRef = worldAtBoot;
  }
  for (std::size_t i = 0; i < state.backup.size(); ++i) hal_rtc_regs.BKP[i] = state.backup[i];
  return true;
}

void setWorldTimeAtBoot(Time t) {
  worldAtBoot = t;
}

}  // namespace hal_impl

using namespace hal_impl;

extern "C" {

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
  if (hrtc == nullptr) return HAL_ERROR;
  if (hrtc->Init.AsynchPrediv > 0x7FU || hrtc->Init.SynchPrediv > 0x7FFFU) return HAL_ERROR;
  // MspInit runs only for a handle in reset state. The init stores new prescalers but leaves the
  // calendar running.
  if (hrtc->State == HAL_RTC_STATE_RESET) {
    hrtc->Lock = HAL_UNLOCKED;
    HAL_RTC_MspInit(hrtc);
  }
  state.asynchPrediv = hrtc->Init.AsynchPrediv;
  state.synchPrediv = hrtc->Init.SynchPrediv;
  hal_rtc_regs.PRER = (hrtc->Init.AsynchPrediv << 16) | hrtc->Init.SynchPrediv;
  persist();
  hrtc->State = HAL_RTC_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_DeInit(RTC_HandleTypeDef* hrtc) {
  if (hrtc == nullptr) return HAL_ERROR;
  HAL_RTC_MspDeInit(hrtc);
  hrtc->State = HAL_RTC_STATE_RESET;
  return HAL_OK;
}

__weak void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc) {
  (void)hrtc;
}
__weak void HAL_RTC_MspDeInit(RTC_HandleTypeDef* hrtc) {
  (void)hrtc;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* t, uint32_t Format) {
  if (hrtc == nullptr || t == nullptr) return HAL_ERROR;
  unsigned h = t->Hours, m = t->Minutes, s = t->Seconds;
  if (Format == RTC_FORMAT_BCD) {
    if (!validBcd(t->Hours) || !validBcd(t->Minutes) || !validBcd(t->Seconds)) return HAL_ERROR;
    h = fromBcd(t->Hours);
    m = fromBcd(t->Minutes);
    s = fromBcd(t->Seconds);
  }
  if (h > 23 || m > 59 || s > 59) return HAL_ERROR;
  const std::int64_t now = calendarUs();
  const std::int64_t days = now / (kSecPerDay * kUsPerSec);
  // Keeps the date and replaces the time of day. The fraction of a second is dropped, so the new
  // second starts now.
  setCalendarUs((days * kSecPerDay + h * 3600 + m * 60 + s) * kUsPerSec);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* d, uint32_t Format) {
  if (hrtc == nullptr || d == nullptr) return HAL_ERROR;
  unsigned y = d->Year, mo = d->Month, day = d->Date;
  if (Format == RTC_FORMAT_BCD) {
    if (!validBcd(d->Year) || !validBcd(d->Month) || !validBcd(d->Date)) return HAL_ERROR;
    y = fromBcd(d->Year);
    mo = fromBcd(d->Month);
    day = fromBcd(d->Date);
  } else if (mo & 0x10U) {
    // The month constants are BCD (October = 0x10), as in the Cube HAL.
    mo = (mo & ~0x10U) + 10U;
  }
  if (y > 99 || mo < 1 || mo > 12 || day < 1 || day > daysInMonth(2000 + static_cast<int>(y), mo) ||
      d->WeekDay < 1 || d->WeekDay > 7) {
    return HAL_ERROR;
  }
  const std::int64_t now = calendarUs();
  const std::int64_t intoDay = now % (kSecPerDay * kUsPerSec);
  const std::int64_t days = daysFromCivil(2000 + static_cast<int>(y), mo, day);
  // Keeps the caller's weekday even if it disagrees with the date. If the date computes to 6 and
  // the caller says 1, the correction is -5 and the next day (7) reads as 2. It is set before
  // setCalendarUs so that one persist saves both.
  state.weekdayAdjust =
      static_cast<std::int32_t>(d->WeekDay) - static_cast<std::int32_t>(computedWeekday(days));
  setCalendarUs(days * kSecPerDay * kUsPerSec + intoDay);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* t, uint32_t Format) {
  if (hrtc == nullptr || t == nullptr) return HAL_ERROR;
  const std::int64_t us = calendarUs();
  const std::int64_t secs = us / kUsPerSec;
  const std::int64_t tod = secs % kSecPerDay;
  const unsigned h = static_cast<unsigned>(tod / 3600), m = static_cast<unsigned>(tod / 60 % 60),
                 s = static_cast<unsigned>(tod % 60);
  const std::uint32_t ticks = state.synchPrediv + 1;
  const std::uint32_t elapsed = static_cast<std::uint32_t>((us % kUsPerSec) * ticks / kUsPerSec);
  // SubSeconds counts down. With synchPrediv 255, half a second gives elapsed 500000 * 256 /
  // 1000000 = 128 and SubSeconds 127.
  t->SubSeconds = state.synchPrediv - elapsed;
  t->SecondFraction = state.synchPrediv;
  t->TimeFormat = RTC_HOURFORMAT12_AM;
  t->DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  t->StoreOperation = RTC_STOREOPERATION_RESET;
  if (Format == RTC_FORMAT_BCD) {
    t->Hours = toBcd(h);
    t->Minutes = toBcd(m);
    t->Seconds = toBcd(s);
  } else {
    t->Hours = static_cast<uint8_t>(h);
    t->Minutes = static_cast<uint8_t>(m);
    t->Seconds = static_cast<uint8_t>(s);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* d, uint32_t Format) {
  if (hrtc == nullptr || d == nullptr) return HAL_ERROR;
  const std::int64_t days = calendarUs() / kUsPerSec / kSecPerDay;
  int y;
  unsigned m, day;
  civilFromDays(days, &y, &m, &day);
  const int wd =
      ((static_cast<int>(computedWeekday(days)) - 1 + state.weekdayAdjust) % 7 + 7) % 7 + 1;
  const unsigned yy = static_cast<unsigned>((y - 2000) % 100);
  d->WeekDay = static_cast<uint8_t>(wd);
  if (Format == RTC_FORMAT_BCD) {
    d->Year = toBcd(yy);
    d->Month = toBcd(m);
    d->Date = toBcd(day);
  } else {
    d->Year = static_cast<uint8_t>(yy);
    d->Month = static_cast<uint8_t>(m);
    d->Date = static_cast<uint8_t>(day);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_WaitForSynchro(RTC_HandleTypeDef* hrtc) {
  return hrtc ? HAL_OK : HAL_ERROR;
}
HAL_RTCStateTypeDef HAL_RTC_GetState(RTC_HandleTypeDef* hrtc) {
  return hrtc->State;
}

void HAL_RTCEx_BKUPWrite(RTC_HandleTypeDef*, uint32_t reg, uint32_t data) {
  if (reg >= state.backup.size()) return;
  // Kept twice: state goes to the file and serves HAL_RTCEx_BKUPRead, BKP serves code that reads
  // the registers directly.
  state.backup[reg] = data;
  hal_rtc_regs.BKP[reg] = data;
  persist();
}

uint32_t HAL_RTCEx_BKUPRead(RTC_HandleTypeDef*, uint32_t reg) {
  return reg < state.backup.size() ? state.backup[reg] : 0U;
}

}  // extern "C"

namespace hal_sim {

Time worldNow() {
  return worldAtBoot + worldOffset + rtos_sim::now();
}
// Moves world time, and with it the calendar, without changing rtos_sim::now. rtcLoad sets the
// offset back to 0.
void addWorldTimeOffset(Time us) {
  worldOffset += us;
}

}  // namespace hal_sim
