// The fix store's writers and clock state, for the receive task and its
// tests; readers use Tavik-GNSS.h.
#pragma once

#include <cstdint>

#include "Tavik-GNSS.h"
#include "cmsis_os2.h"
#include "nmea-Parse.h"

// 1 once the RTC has been set from GNSS time or a set fix; never cleared.
extern volatile uint8_t bRtcSynced;
// Serialises the RTC's time and date registers; made by the receive task.
extern osMutexId_t gnssRtcMutex;

// Clears the valid flags of the fixes, records the RTC (null forgets it) and
// whether an STL receiver is fitted (which picks the APNT fix by talker).
void gnssStoreInit(RTC_HandleTypeDef* rtc, bool stlFitted);
void gnssStoreForgetRtc();
// Creates gnssRtcMutex if it does not exist yet.
void gnssStoreCreateMutex();

// The selected fix: the APNT fix with an STL receiver, else the GNSS fix.
const GnssFix& gnssSelectedFix();

// Apply a GGA / RMC scan (`scanned` false: the scan failed and nothing
// changes) taken from `sentence` (its talker picks the fix).
void gnssApplyGga(const NmeaGgaFrame& frame, bool scanned, const char* sentence);
void gnssApplyRmc(const NmeaRmcFrame& frame, bool scanned, const char* sentence);

// UTC seconds of a calendar time (no range limits), and back.
int64_t gnssUtcFromTime(const GnssTime& t);
GnssTime gnssTimeFromUtc(int64_t utc);
