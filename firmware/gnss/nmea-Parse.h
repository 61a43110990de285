// NMEA 0183 sentence identification and scanning: pure functions over one
// NUL-terminated sentence, no allocation, one pass over the text each.
#pragma once

#include <cstddef>
#include <cstdint>

// A decimal number as written: value / scale. "-12.50" is {-1250, 100};
// "7" is {7, 1}; an empty field is {0, 0}.
struct NmeaScaled {
  int32_t value;
  int32_t scale;
};

// hhmmss[.ffffff]; all -1 when the field is empty.
struct NmeaTime {
  int32_t hours;
  int32_t minutes;
  int32_t seconds;
  int32_t microseconds;
};

// ddmmyy: month 1-12, two-digit year; all -1 when the field is empty.
struct NmeaDate {
  int32_t day;
  int32_t month;
  int32_t year;
};

struct NmeaRmcFrame {
  NmeaTime time;
  uint8_t valid;         // 1 when the status is 'A'
  NmeaScaled latitude;   // ddmm.mmmm, negative south
  NmeaScaled longitude;  // dddmm.mmmm, negative west
  NmeaScaled speed;      // knots
  NmeaScaled course;     // degrees true; {0, 0} when the field is empty
  NmeaDate date;
  NmeaScaled variation;  // degrees, negative west
};

struct NmeaGgaFrame {
  NmeaTime time;
  NmeaScaled latitude;
  NmeaScaled longitude;
  int32_t fixQuality;
  int32_t satellitesTracked;
  NmeaScaled hdop;
  NmeaScaled altitude;  // metres
  char altitudeUnits;
  NmeaScaled height;  // geoid separation, metres
  char heightUnits;
};

// PJLTSTAT: four integers; the third counts bursts received, the fourth
// bursts processed.
struct PjltStatFrame {
  int32_t fields[4];
};

// PJLTPOS: its twenty fields in order: two integers, sixteen decimals, two
// integers. Field 18 (scaled[15]) is the position figure of merit.
struct PjltPosFrame {
  int32_t leading[2];
  NmeaScaled scaled[16];
  int32_t trailing[2];
};

// Sentence kinds of nmeaSentenceId.
inline constexpr int kNmeaInvalid = -1;  // no "$", no "*", or a bad checksum
inline constexpr int kNmeaUnknown = 0;   // good checksum, type not listed
inline constexpr int kNmeaGbs = 1;
inline constexpr int kNmeaGga = 2;
inline constexpr int kNmeaGll = 3;
inline constexpr int kNmeaGsa = 4;
inline constexpr int kNmeaGst = 5;
inline constexpr int kNmeaGsv = 6;
inline constexpr int kNmeaRmc = 7;
inline constexpr int kNmeaVtg = 8;
inline constexpr int kNmeaZda = 9;
inline constexpr int kNmeaPjltStat = 10;
inline constexpr int kNmeaPjltPos = 11;
inline constexpr int kNmeaPjltSvi = 12;
inline constexpr int kNmeaPjltVel = 13;

// Sentences offered to nmeaSentenceId, and those with a good checksum.
extern volatile uint32_t gnssPkts;
extern volatile uint32_t gnssGdPkts;

// Checks the sentence ("$", the XOR of the characters up to the first "*"
// within `length`, then exactly two hexadecimal digits of either case) and
// returns its kind: the three letters after the talker, whatever the talker,
// or the PJLT names; kNmeaUnknown for any other good sentence, kNmeaInvalid
// for a bad one. Counts gnssPkts and gnssGdPkts.
int nmeaSentenceId(const char* sentence, size_t length);

// Scans the comma-separated fields of a NUL-terminated sentence by a
// template, one letter and one destination per field:
//   t  char[6]     "$" and at least five field characters: the first five
//   T  NmeaTime    hhmmss with an optional fraction of up to six digits
//   D  NmeaDate    ddmmyy
//   c  char        the first character, NUL when empty
//   d  int32_t     +1 for N or E, -1 for S or W, 0 when empty
//   f  NmeaScaled  [spaces][sign]digits[.digits]
//   i  int32_t     [sign]digits, 0 when empty
//   _  (none)      skipped
// Fields end at ",", "*" or the first non-printable character; letters past
// the last field get their empty values. False when a field does not have
// its letter's form, a number leaves the 32-bit range or a letter is
// unknown; destinations scanned before the failure keep their values.
bool nmeaScan(const char* sentence, const char* format, ...);

// value / scale, or 0.0 when the scale is 0.
float nmeaFloatToFloat(NmeaScaled f);
// Degrees from a scanned ddmm.mmmm coordinate, in 32-bit float arithmetic
// with the whole degrees truncated toward zero: 5030.0000 S gives -50.5.
float nmeaCoordinateDegrees(NmeaScaled c);
// value / scale rounded to the nearest integer (halves away from zero), or 0
// when the scale is 0.
int32_t nmeaScaledRound(NmeaScaled f);

// Each: true when the scan succeeds (and for RMC and GGA when the type ends
// in "RMC" / "GGA"). Coordinates and the variation carry their direction's
// sign; an empty direction gives 0.
bool nmeaParseRmc(NmeaRmcFrame* out, const char* sentence);
bool nmeaParseGga(NmeaGgaFrame* out, const char* sentence);
bool nmeaParsePjltStat(PjltStatFrame* out, const char* sentence);
bool nmeaParsePjltPos(PjltPosFrame* out, const char* sentence);

// The position figure of merit of a PJLTPOS scan (field 18), rounded.
int32_t nmeaPjltPosPfom(const PjltPosFrame& frame);
