// Spoofing, time-spoofing and jamming detection: the GNSS fix judged
// against the APNT fix, alerts after their persistence times, the test
// injections a remote operator runs, and the M10's own indications.
#pragma once

#include <cstdint>

// Up-time seconds at which each condition was first seen in its episode;
// 0 idle.
extern uint64_t aisPositionAlert;
extern uint64_t aisUtcTimeAlert;
extern uint64_t aisValidityAlert;
extern uint64_t aisPfomAlert;

// 1 while a test injection runs (any / a time test); the fix presented
// instead of the GNSS fix meanwhile is spoofedGnssFixData.
extern volatile uint8_t spoofingInProgress;
extern volatile uint8_t timeSpoofingInProgress;

// The M10's spoofing (NAV-STATUS) and jamming (MON-RF) states, 0-3. Written
// by the UBX decoders; tests may set them.
extern volatile uint8_t currentSpoofState;
extern volatile uint8_t currentJammingState;

// Runs the four checks once. Output 0: alerts as AIS message 14 on the
// host port; any other output: as NMEA 2000 AIS alerts (PGN 129802), where
// the APNT-unstable condition is timed but sends nothing. Task context.
void gnssCheckSpoof(uint8_t output);

// Haversine distance in metres between two points in degrees.
float gnssPositionDifferenceMetres(float lat1, float lon1, float lat2, float lon2);

// Test injections, 10 s each; return when the test has ended, at once when
// the GNSS fix is not valid. Direction: 1 north, 2 east, 3 south, 4 west;
// for time 1 behind, 2 ahead.
void gnssSpoofTest(uint8_t direction, uint32_t metres);
void gnssTimeSpoofTest(uint8_t direction, uint32_t seconds);
void gnssJamTest();

uint8_t gnssGetSpoofStatus();
uint8_t gnssGetJamStatus();
