// GNSS and assured positioning: receiver intake, fix store and UTC time,
// location reports. Only the calls other modules make are shown here.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "nmea-Parse.h"
#include "stm32l4xx_hal.h"

// Starts receiver intake on the primary UART (and the secondary one, or
// null), with the RTC for the time fix: clears the fixes, creates the
// queues and starts the receive and cache tasks. With a null primary only
// the fixes are cleared and the RTC recorded. Called by tasksUp.
void gnssInit(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary, RTC_HandleTypeDef* rtc);
// Stops intake and powers the receivers down. Called before a reset.
void gnssDeinit();

// Calendar time of a fix, in the C library's calendar layout.
struct GnssTime {
  int32_t tm_sec;
  int32_t tm_min;
  int32_t tm_hour;
  int32_t tm_mday;  // 1-31
  int32_t tm_mon;   // 0-11
  int32_t tm_year;  // years since 1900
  int32_t tm_wday;
  int32_t tm_yday;
  int32_t tm_isdst;
};

// One position fix. rmcValid: the time fields hold an RMC's time (or a set
// fix's); ggaValid: the position fields hold a GGA's position.
struct GnssFix {
  uint8_t rmcValid;
  uint8_t ggaValid;
  int32_t source;  // talker of the last GGA: 1 GP, 2 GA, 3 GL, 4 GN, 5 GB, 6 GI
  GnssTime time;
  float latitude;   // degrees, negative south
  float longitude;  // degrees, negative west
  float altitude;   // metres above mean sea level
  int32_t satellites;
  int32_t quality;
  float hdop;
  float geoidSeparation;
  float course;  // degrees true 0-360; -1.0 when the RMC had no course
  float speed;   // knots
};
static_assert(sizeof(GnssFix) == 80);

// The fixes; written by the receive task (and the host's set-fix commands),
// read by any task without a lock: each field is naturally aligned.
extern GnssFix gnssFixData;
extern GnssFix apntFixData;
extern GnssFix filteredGnssFixData;
extern GnssFix filteredApntFixData;
extern GnssFix spoofedGnssFixData;

// UTC seconds from the RTC; 0 while the clock has not been set (from an RMC
// or a set fix) and after gnssDeinit.
uint64_t gnssRtcGetUtc();

// UTC seconds of the fix's time; 0 while its rmcValid is 0.
uint64_t gnssGetFixTime();
uint64_t gnssApntGetFixTime();
// Fields of the GNSS fix and of the APNT fix as they stand (0 after a
// clear). Heading is the course.
double gnssGetFixLat();
double gnssGetFixLong();
double gnssGetFixAlt();
double gnssGetFixHdop();
double gnssGetFixGeoSep();
double gnssGetFixSpeed();
double gnssGetFixHeading();
int32_t gnssGetFixSource();
int32_t gnssGetFixQuality();
int32_t gnssGetFixNumSats();
double gnssApntGetFixLat();
double gnssApntGetFixLong();
double gnssApntGetFixAlt();
double gnssApntGetFixHdop();
double gnssApntGetFixGeoSep();
double gnssApntGetFixSpeed();
double gnssApntGetFixHeading();
int32_t gnssApntGetFixSource();
int32_t gnssApntGetFixQuality();
int32_t gnssApntGetFixNumSats();

// The selected fix (the APNT fix when an STL receiver is fitted, else the
// GNSS fix) as {"fix":true,"latitude":..,"longitude":..,"altitude":N} or
// {"fix":false}: a heap string the caller frees, or null without memory.
char* gnssGetPositionJson();

// A fix set by the host: the RTC and the fix's time from `utc`, the
// position as given, both valid flags. A time outside the RTC's years
// 2000-2099 changes nothing. Task context.
void gnssSetFix(int64_t utc, float latitude, float longitude, float altitude);
void gnssApntSetFix(int64_t utc, float latitude, float longitude, float altitude);

// The last PJLTSTAT and PJLTPOS fields (a later sentence overwrites what it
// carries), and whether any sentence has reached the receive task.
extern PjltStatFrame pjltStatFrame;
extern PjltPosFrame pjltPosFrame;
extern volatile uint8_t bGnssOk;

// Bursts received and processed, from the last PJLTSTAT sentence.
int32_t gnssGetStlBursts();
int32_t gnssGetStlProcBursts();

// Location report set-up, once, from the event scheduler.
void gnssReportInit();
// Location report tick, once a second while the clock is set.
void gnssReportProcess(uint64_t utc);

// Adds the "GNSS" member to the self-test report.
void gnssSelfTest(json_object* report);

// Interrupt hooks of USART3 and UART5: the character match (line feed), a
// line error (reception stops; the poll task restarts it), and the receive
// DMA filling its ring (counted, to tell when the reader was lapped).
void gnssRxTerminatingCharacter();
void gnssRxUartError(UART_HandleTypeDef* huart);
void gnssRxDmaWrapped(UART_HandleTypeDef* huart);
