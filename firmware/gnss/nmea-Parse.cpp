/*
 * Turns the text of an NMEA sentence into a kind number and then into typed fields. nmeaSentenceId
 * checks the checksum and finds the kind; the parse functions then give nmeaScan a template, and
 * it passes one cursor from field scanner to field scanner. The scan does not look at the
 * checksum, so a caller has to identify the sentence first. Numbers stay integer pairs of value
 * and scale until a conversion function turns them into a float or a rounded integer. Apart from
 * the two packet counters, nothing is kept between calls.
 */
#include "nmea-Parse.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <string_view>

// Each increment is a separate read and write, so the counts are exact only while one task at a
// time calls nmeaSentenceId.
volatile uint32_t gnssPkts = 0;
volatile uint32_t gnssGdPkts = 0;

namespace {

struct SentenceType {
  int kind;
  char type[4];
};

constexpr std::array<SentenceType, 9> sNmeaSents{{
    {.kind = kNmeaGbs, .type = "GBS"},
    {.kind = kNmeaGga, .type = "GGA"},
    {.kind = kNmeaGll, .type = "GLL"},
    {.kind = kNmeaGsa, .type = "GSA"},
    {.kind = kNmeaGst, .type = "GST"},
    {.kind = kNmeaGsv, .type = "GSV"},
    {.kind = kNmeaRmc, .type = "RMC"},
    {.kind = kNmeaVtg, .type = "VTG"},
    {.kind = kNmeaZda, .type = "ZDA"},
}};

struct PjltType {
  int kind;
  std::string_view name;
};

constexpr std::array<PjltType, 4> kPjltSents{{
    {.kind = kNmeaPjltStat, .name = "PJLTSTAT"},
    {.kind = kNmeaPjltPos, .name = "PJLTPOS"},
    {.kind = kNmeaPjltSvi, .name = "PJLTSVI"},
    {.kind = kNmeaPjltVel, .name = "PJLTVEL"},
}};

// Entry i of the first table must hold kind i + 1, and the PJLT table carries on after kNmeaZda,
// so its first kind is 10. An entry added out of step stops the build.
constexpr bool kindsInOrder() {
  for (size_t i = 0; i < sNmeaSents.size(); ++i) {
    if (sNmeaSents[i].kind != static_cast<int>(i) + 1) return false;
  }
  for (size_t i = 0; i < kPjltSents.size(); ++i) {
    if (kPjltSents[i].kind != kNmeaZda + 1 + static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(kindsInOrder(), "sentence kinds follow the table order");

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A character that belongs to a field: printable, not a separator.
constexpr bool isFieldChar(char c) {
  // NUL, CR and LF fail this test, so a scanner stops at the end of the string without knowing its
  // length.
  return c >= 0x20 && c < 0x7F && c != ',' && c != '*';
}

constexpr int32_t kInt32Max = 2147483647;

// Each scanner starts at its field's first character and leaves `p` at the
// character that ends the field, so that every character is read once.

void skipField(const char*& p) {
  while (isFieldChar(*p)) ++p;
}

// [sign]digits, followed by nothing but the field's end.
bool scanInt(const char*& p, int32_t* out) {
  *out = 0;
  if (!isFieldChar(*p)) return true;
  int64_t sign = 1;
  if (*p == '+' || *p == '-') {
    sign = *p == '-' ? -1 : 1;
    ++p;
  }
  if (!isDigit(*p)) return false;
  int64_t v = 0;
  for (; isDigit(*p); ++p) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so v cannot overflow 64 bits however long the field is. The limit
    // is on the magnitude, so -2147483648 is refused as well.
    if (v > kInt32Max) return false;
  }
  if (isFieldChar(*p)) return false;
  *out = static_cast<int32_t>(v * sign);
  return true;
}

// [spaces][sign]digits[.digits][spaces]; the digits form one integer.
bool scanScaled(const char*& p, NmeaScaled* out) {
  *out = {0, 0};
  while (*p == ' ') ++p;
  // An empty or blank field succeeds as {0, 0}; the scale of 0 tells it from a written "0", which
  // gives {0, 1}.
  if (!isFieldChar(*p)) return true;
  int64_t sign = 1;
  if (*p == '+' || *p == '-') {
    sign = *p == '-' ? -1 : 1;
    ++p;
  }
  int64_t value = 0;
  int64_t scale = 1;
  bool point = false;
  bool digits = false;
  for (;; ++p) {
    const char c = *p;
    if (isDigit(c)) {
      digits = true;
      value = value * 10 + (c - '0');
      if (point) scale *= 10;
      // Decimals count against the range too: 12345.67890 fits as 1234567890 / 100000, but one
      // more decimal makes the field fail.
      if (value > kInt32Max || scale > kInt32Max) return false;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Blanks may close the number; nothing else may follow it.
  if (digits) {
    while (*p == ' ') ++p;
  }
  // Refuses a lone sign or point, a second point and trailing letters.
  if (!digits || isFieldChar(*p)) return false;
  *out = {static_cast<int32_t>(value * sign), static_cast<int32_t>(scale)};
  return true;
}

int32_t twoDigits(const char* p) {
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// Six digits at p (a NUL or separator stops the check before it reads on).
bool sixDigits(const char* p) {
  for (int i = 0; i < 6; ++i) {
    if (!isDigit(p[i])) return false;
  }
  return true;
}

bool scanTime(const char*& p, NmeaTime* out) {
  if (!isFieldChar(*p)) {
    *out = {-1, -1, -1, -1};
    return true;
  }
  if (!sixDigits(p)) return false;
  *out = {twoDigits(p), twoDigits(p + 2), twoDigits(p + 4), 0};
  p += 6;
  if (*p == '.') {
    ++p;
    // ".25" adds 2 * 100000 and 5 * 10000, giving 250000. After six digits place is 0, so further
    // digits add nothing.
    int32_t place = 100000;
    for (; isDigit(*p); ++p) {
      // Digits past the microsecond are below what the fix keeps.
      out->microseconds += (*p - '0') * place;
      place /= 10;
    }
  }
  skipField(p);
  return true;
}

bool scanDate(const char*& p, NmeaDate* out) {
  if (!isFieldChar(*p)) {
    *out = {-1, -1, -1};
    return true;
  }
  if (!sixDigits(p)) return false;
  *out = {twoDigits(p), twoDigits(p + 2), twoDigits(p + 4)};
  p += 6;
  skipField(p);
  return true;
}

bool scanDirection(const char*& p, int32_t* out) {
  switch (*p) {
    case 'N':
    case 'E':
      *out = 1;
      break;
    case 'S':
    case 'W':
      *out = -1;
      break;
    default:
      *out = 0;
      // An empty direction succeeds with 0, which the RMC and GGA parsers then multiply into the
      // coordinate; any other character fails the scan.
      if (isFieldChar(*p)) return false;
      return true;
  }
  skipField(p);
  return true;
}

// Writes six bytes to out and skips the rest of a longer name, so "$PJLTSTAT" and "$PJLTSVI" both
// give "PJLTS"; nmeaSentenceId is what tells them apart.
bool scanType(const char*& p, char* out) {
  if (*p != '$') return false;
  for (int i = 1; i <= 5; ++i) {
    if (!isFieldChar(p[i])) return false;
    out[i - 1] = p[i];
  }
  out[5] = '\0';
  p += 6;
  skipField(p);
  return true;
}

bool typeEndsWith(const char* type, const char* tail) {
  return std::memcmp(type + 2, tail, 3) == 0;
}

}  // namespace

int nmeaSentenceId(const char* sentence, size_t length) {
  gnssPkts = gnssPkts + 1;
  if (length == 0 || sentence[0] != '$') return kNmeaInvalid;
  uint8_t sum = 0;
  size_t i = 1;
  for (; i < length && sentence[i] != '*'; ++i) sum ^= static_cast<uint8_t>(sentence[i]);
  if (i == length) return kNmeaInvalid;
  // Exactly two hexadecimal digits: a bare "*" must not pass on a zero XOR.
  if (length - i < 3) return kNmeaInvalid;
  const int hi = hexValue(sentence[i + 1]);
  const int lo = hexValue(sentence[i + 2]);
  if (hi < 0 || lo < 0) return kNmeaInvalid;
  // A third hexadecimal digit, as in "*4A7", is refused, while the usual CR passes. The length
  // test keeps the read inside the sentence.
  if (length - i > 3 && hexValue(sentence[i + 3]) >= 0) return kNmeaInvalid;
  if (static_cast<uint8_t>(hi << 4 | lo) != sum) return kNmeaInvalid;
  // Counted before the type is looked up, so sentences of unknown type are included.
  gnssGdPkts = gnssGdPkts + 1;
  // The body up to "*": "$" + talker + type at least.
  const std::string_view body(sentence + 1, i - 1);
  if (body.size() >= 5) {
    const char* type = body.data() + 2;
    // Skips the two talker characters: "GNRMC" is compared as "RMC". The PJLT names show "LTS",
    // "LTP" or "LTV" there, which no entry has, so they reach the second loop.
    for (const SentenceType& s : sNmeaSents) {
      if (type[0] == s.type[0] && type[1] == s.type[1] && type[2] == s.type[2]) return s.kind;
    }
  }
  for (const PjltType& p : kPjltSents) {
    if (body.substr(0, p.name.size()) == p.name) return p.kind;
  }
  return kNmeaUnknown;
}

bool nmeaScan(const char* sentence, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  bool ok = true;
  // Past the last field `p` rests on its end, so later letters see empty
  // fields.
  const char* p = sentence;
  for (const char* f = format; *f != '\0' && ok; ++f) {
    switch (*f) {
      case 't':
        ok = scanType(p, va_arg(ap, char*));
        break;
      case 'T':
        ok = scanTime(p, va_arg(ap, NmeaTime*));
        break;
      case 'D':
        ok = scanDate(p, va_arg(ap, NmeaDate*));
        break;
      case 'c': {
        char* out = va_arg(ap, char*);
        *out = isFieldChar(*p) ? *p : '\0';
        skipField(p);
        break;
      }
      case 'd':
        ok = scanDirection(p, va_arg(ap, int32_t*));
        break;
      case 'f':
        ok = scanScaled(p, va_arg(ap, NmeaScaled*));
        break;
      case 'i':
        ok = scanInt(p, va_arg(ap, int32_t*));
        break;
      case '_':
        skipField(p);
        break;
      default:
        // Ends the scan, because an argument of unknown type cannot be stepped over with va_arg.
        ok = false;
        break;
    }
    // Only a comma is stepped over. At "*" the cursor stays, so later letters get empty fields and
    // the checksum digits are not read as data.
    if (*p == ',') ++p;
  }
  va_end(ap);
  return ok;
}

float nmeaFloatToFloat(NmeaScaled f) {
  if (f.scale == 0) return 0.0f;
  return static_cast<float>(f.value) / static_cast<float>(f.scale);
}

int32_t nmeaScaledRound(NmeaScaled f) {
  if (f.scale == 0) return 0;
  // Half the scale is added away from zero before the division: {-1250, 100} gives (-1250 - 50) /
  // 100 = -13. The sum can pass 32 bits, hence int64_t.
  const int64_t half = f.scale / 2;
  const int64_t v = f.value;
  return static_cast<int32_t>(v >= 0 ? (v + half) / f.scale : (v - half) / f.scale);
}

bool nmeaParseRmc(NmeaRmcFrame* out, const char* sentence) {
  char type[6];
  char status = '\0';
  int32_t latDir = 0;
  int32_t lonDir = 0;
  int32_t varDir = 0;
  if (!nmeaScan(sentence, "tTcfdfdffDfd", type, &out->time, &status, &out->latitude, &latDir,
                &out->longitude, &lonDir, &out->speed, &out->course, &out->date, &out->variation,
                &varDir)) {
    return false;
  }
  // Tested after the scan, so on false the frame may already hold values from a sentence of
  // another type.
  if (!typeEndsWith(type, "RMC")) return false;
  out->latitude.value *= latDir;
  out->longitude.value *= lonDir;
  out->variation.value *= varDir;
  out->valid = status == 'A' ? 1 : 0;
  return true;
}

bool nmeaParseGga(NmeaGgaFrame* out, const char* sentence) {
  char type[6];
  int32_t latDir = 0;
  int32_t lonDir = 0;
  if (!nmeaScan(sentence, "tTfdfdiiffcfc", type, &out->time, &out->latitude, &latDir,
                &out->longitude, &lonDir, &out->fixQuality, &out->satellitesTracked, &out->hdop,
                &out->altitude, &out->altitudeUnits, &out->height, &out->heightUnits)) {
    return false;
  }
  if (!typeEndsWith(type, "GGA")) return false;
  out->latitude.value *= latDir;
  out->longitude.value *= lonDir;
  return true;
}

bool nmeaParsePjltStat(PjltStatFrame* out, const char* sentence) {
  char type[6];
  return nmeaScan(sentence, "tiiii", type, &out->fields[0], &out->fields[1], &out->fields[2],
                  &out->fields[3]);
}

bool nmeaParsePjltPos(PjltPosFrame* out, const char* sentence) {
  char type[6];
  NmeaScaled* s = out->scaled;
  // Letters and destinations must match one for one in number and type, as va_arg cannot check
  // them.
  return nmeaScan(sentence, "tiiffffffffffffffffii", type, &out->leading[0], &out->leading[1],
                  &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10],
                  &s[11], &s[12], &s[13], &s[14], &s[15], &out->trailing[0], &out->trailing[1]);
}

int32_t nmeaPjltPosPfom(const PjltPosFrame& frame) {
  return nmeaScaledRound(frame.scaled[15]);
}

float nmeaCoordinateDegrees(NmeaScaled c) {
  // 5030.0000 becomes 50.30; the whole part is 50, and 0.30 * 1.6666667 (100 / 60) turns 30
  // minutes into 0.5, giving 50.5. Truncation toward zero keeps both parts of one sign, so
  // southern and western values work alike.
  const float raw = nmeaFloatToFloat(c) * 0.01f;
  const float whole = static_cast<float>(static_cast<int32_t>(raw));
  return whole + (raw - whole) * 1.6666667f;
}
