/*
 * Builds the receivers' sentences by appending comma-separated fields to a Text, whose body then
 * goes through done() to sentence() for the '$', the checksum and the line end. Instants arrive as
 * Unix microseconds and pass through utc() before they are printed as time or date; coordinates
 * pass through degreesMinutes(), which latitude() and longitude() share with the sentence
 * builders. A solution without a fix still gives a whole sentence, with empty or placeholder
 * fields in the same positions. The ISO 8601 pair converts between text and the same microsecond
 * count.
 */
#include "nmea_out.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace sim::gnss::nmea {
namespace {

constexpr std::int64_t kUsPerSec = 1000000;
// One knot is 1852 m an hour, so 10 kn comes to 5.144 m/s.
constexpr double kKnotInMs = 1852.0 / 3600.0;

// Field text without printf: the receivers write some 900000 sentences a
// day of virtual time, and the formatting is most of their cost.
struct Text {
  std::string s;
  Text& put(std::string_view v) {
    s.append(v);
    return *this;
  }
  Text& put(char c) {
    s.push_back(c);
    return *this;
  }
  // Zero-padded to `width` digits.
  Text& num(long long v, int width = 0) {
    // A long long has at most 19 digits, so the conversion fits and its error code can be ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    (void)ec;
    if (v < 0) s.push_back('-');
    // The width counts digits only, not the sign: -5 at width 2 gives "-05". A longer number is
    // never cut, so 123 at width 2 stays "123".
    for (int n = static_cast<int>(end - buf); n < width; ++n) s.push_back('0');
    s.append(buf, end);
    return *this;
  }
  Text& fixed(double v, int decimals) {
    char buf[48];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    // A value too long for the buffer, such as 1e60, becomes a bare "0" without decimals, so the
    // field is never left empty.
    if (ec != std::errc{}) return put("0");
    s.append(buf, end);
    return *this;
  }
  Text& comma() { return put(','); }
};

[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, which may exceed the buffer; the
  // result is cut to the 127 characters actually stored, and is empty on an error.
  return std::string(buf, n < 0                                      ? 0
                          : static_cast<std::size_t>(n) < sizeof buf ? n
                                                                     : sizeof buf - 1);
}

// Degrees and minutes with `decimals` digits of minutes, from the rounded
// count of the smallest unit, so rounding carries into the degrees.
void degreesMinutes(Text& out, double degrees, int decimals, int degreeDigits, char pos, char neg) {
  std::int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // With 4 decimals, 47.9999999 degrees is 28799999.94 units and rounds to 28800000; at 600000
  // units a degree that splits into 48 and 0, giving "4800.0000". Rounding the minutes on their
  // own would give "4760.0000".
  const auto units = static_cast<std::int64_t>(
      std::llround(std::fabs(degrees) * 60.0 * static_cast<double>(scale)));
  const std::int64_t perDegree = 60 * scale;
  const std::int64_t minUnits = units % perDegree;
  out.num(units / perDegree, degreeDigits)
      .num(minUnits / scale, 2)
      .put('.')
      .num(minUnits % scale, decimals);
  // The hemisphere comes from the unrounded value, so a tiny negative angle prints as zero with
  // `neg`.
  out.comma().put(degrees < 0 ? neg : pos);
}

void timeOf(Text& out, const Utc& t) {
  out.num(t.hour, 2).num(t.minute, 2).num(t.second, 2).put('.').num(t.centis, 2);
}

std::string done(const Text& body) {
  return sentence(body.s);
}

}  // namespace

std::uint8_t checksum(std::string_view body) {
  std::uint8_t x = 0;
  for (char c : body) x ^= static_cast<std::uint8_t>(c);
  return x;
}

std::string sentence(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::uint8_t x = checksum(body);
  std::string out;
  // Six more characters than the body: '$', '*', two hex digits, CR and LF.
  out.reserve(body.size() + 6);
  out.push_back('$');
  out.append(body);
  out.push_back('*');
  // High half first: the body "A" is 0x41 and becomes "$A*41".
  out.push_back(kHex[x >> 4]);
  out.push_back(kHex[x & 15]);
  out.append("\r\n");
  return out;
}

std::string latitude(double degrees, int decimals) {
  Text t;
  degreesMinutes(t, degrees, decimals, 2, 'N', 'S');
  return t.s;
}

std::string longitude(double degrees, int decimals) {
  Text t;
  degreesMinutes(t, degrees, decimals, 3, 'E', 'W');
  return t.s;
}

Utc utc(std::int64_t unixUs) {
  std::int64_t secs = unixUs / kUsPerSec;
  std::int64_t frac = unixUs % kUsPerSec;
  // Division truncates towards zero, so instants before 1970 need a borrow: -1 us gives second -1
  // and fraction 999999, which is 23:59:59.99 on 1969-12-31.
  if (frac < 0) {
    frac += kUsPerSec;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  Utc t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.centis = static_cast<int>(frac / 10000);
  return t;
}

std::string timeField(const Utc& t) {
  Text out;
  timeOf(out, t);
  return out.s;
}

std::string dateField(const Utc& t) {
  Text out;
  out.num(t.day, 2).num(t.month, 2).num(t.year % 100, 2);
  return out.s;
}

bool parseIso8601(std::string_view text, std::int64_t* unixUs) {
  // YYYY-MM-DDTHH:MM:SS[.f...][Z]
  auto digits = [&](std::size_t at, std::size_t n, int* out) {
    // `out` is written only when all `n` characters exist and are digits.
    if (at + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The order matters: the length test comes before the first separator is indexed, so short text
  // is refused without reading past its end.
  if (!digits(0, 4, &y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, &mo) ||
      text[7] != '-' || !digits(8, 2, &d) || text[10] != 'T' || !digits(11, 2, &h) ||
      text[13] != ':' || !digits(14, 2, &mi) || text[16] != ':' || !digits(17, 2, &s)) {
    return false;
  }
  std::size_t at = 19;
  std::int64_t fracUs = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The first digit is worth 100000 us, so ".25" adds 200000 and 50000. After six digits the
    // scale is 0: further digits are accepted but add nothing.
    std::int64_t scale = 100000;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fracUs += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return false;
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return false;
  if (y < 1980 || y > 2179 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // timegm would quietly turn 31 April into 1 May, so the day is checked here. The month was
  // range-checked above, which keeps the table index valid.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *unixUs = static_cast<std::int64_t>(timegm(&tm)) * kUsPerSec + fracUs;
  return true;
}

std::string formatIso8601(std::int64_t unixUs) {
  const Utc t = utc(unixUs);
  std::string out =
      format("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Brought into 0 to 999999 for negative instants too, to match the second that utc() rounded
  // down.
  const std::int64_t frac = ((unixUs % kUsPerSec) + kUsPerSec) % kUsPerSec;
  if (frac != 0) {
    // 250000 prints as ".250000" and is trimmed to ".25". The fraction is not zero here, so the
    // trimming stops at a digit before it reaches the point.
    std::string f = format(".%06lld", static_cast<long long>(frac));
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string gga(std::string_view talker, const Solution& s, int decimals) {
  Text t;
  t.put(talker).put("GGA,");
  timeOf(t, utc(s.unixUs));
  // Has the same 13 commas after the time as the full form, so each field keeps its position; the
  // quality is 0 whatever s.quality holds.
  if (!s.valid) return done(t.put(",,,,,0,00,99.99,,,,,,"));
  t.comma();
  degreesMinutes(t, s.lat, decimals, 2, 'N', 'S');
  t.comma();
  degreesMinutes(t, s.lon, decimals, 3, 'E', 'W');
  t.comma().num(s.quality).comma().num(s.satellites, 2).comma().fixed(s.hdop, 1);
  t.comma().fixed(s.alt, 1).put(",M,").fixed(s.geoidSeparation, 1).put(",M,,");
  return done(t);
}

std::string rmc(std::string_view talker, const Solution& s, int decimals) {
  const Utc u = utc(s.unixUs);
  Text t;
  t.put(talker).put("RMC,");
  timeOf(t, u);
  // Without a fix the time and date are still sent; only the position, speed and course are empty.
  if (!s.valid) return done(t.put(",V,,,,,,,").put(dateField(u)).put(",,,N"));
  t.put(",A,");
  degreesMinutes(t, s.lat, decimals, 2, 'N', 'S');
  t.comma();
  degreesMinutes(t, s.lon, decimals, 3, 'E', 'W');
  t.comma().fixed(s.speedKn, 3).comma();
  // A receiver that does not move has no course over ground.
  if (s.speedKn >= 0.05) t.fixed(s.courseDeg, 2);
  t.comma().put(dateField(u)).put(",,,").put(s.quality == 2 ? 'D' : 'A');
  return done(t);
}

std::string zda(std::string_view talker, const Solution& s) {
  const Utc u = utc(s.unixUs);
  Text t;
  t.put(talker).put("ZDA,");
  timeOf(t, u);
  // Written the same with or without a fix. The two closing fields are the local zone's hours and
  // minutes, zero for UTC.
  t.comma().num(u.day, 2).comma().num(u.month, 2).comma().num(u.year, 4).put(",00,00");
  return done(t);
}

std::vector<std::string> gsv(std::string_view talker, const std::vector<SatelliteInView>& sats) {
  std::vector<std::string> out;
  // Rounds up: 9 satellites need (9 + 3) / 4 = 3 messages. None in view still gives one message,
  // with a count of 00.
  const std::size_t total = sats.empty() ? 1 : (sats.size() + 3) / 4;
  for (std::size_t m = 0; m < total; ++m) {
    Text t;
    t.put(talker).put("GSV,").num(static_cast<long long>(total)).comma();
    t.num(static_cast<long long>(m + 1)).comma().num(static_cast<long long>(sats.size()), 2);
    // The last message carries only the groups left over, one for 9 satellites, and is not padded
    // to four.
    for (std::size_t i = m * 4; i < sats.size() && i < m * 4 + 4; ++i) {
      const SatelliteInView& v = sats[i];
      t.comma().num(v.prn, 2).comma().num(v.elevation, 2).comma().num(v.azimuth, 3).comma();
      if (v.snr > 0) t.num(v.snr, 2);
    }
    out.push_back(done(t));
  }
  return out;
}

std::string pjltStat(const StlStatus& st) {
  Text t;
  t.put("PJLTSTAT,")
      .num(st.state)
      .comma()
      .num(st.beams)
      .comma()
      .num(st.bursts)
      .comma()
      .num(st.processed);
  return done(t);
}

std::string pjltPos(const Solution& s, const StlStatus& st, std::string_view pfom) {
  constexpr std::int64_t kGpsEpoch = 315964800;  // 1980-01-06 in Unix seconds
  const double rad = s.courseDeg * M_PI / 180.0;
  const double v = s.speedKn * kKnotInMs;
  const double sigma = s.valid ? 8.0 : 999.9;
  Text t;
  t.put("PJLTPOS,")
      .num((s.unixUs / kUsPerSec - kGpsEpoch) / (7 * 86400))
      .comma()
      .num(s.valid ? 1 : 0);
  // Fields without a fix are written as zeros, not left empty as in GGA and RMC.
  t.comma().fixed(s.valid ? s.lat : 0.0, 7).comma().fixed(s.valid ? s.lon : 0.0, 7);
  t.comma().fixed(s.valid ? s.alt : 0.0, 2);
  t.comma().fixed(sigma, 1).comma().fixed(sigma, 1).comma().fixed(sigma * 1.5, 1);
  // The course runs clockwise from north, so the cosine gives north and the sine east: 10 kn at 90
  // degrees is 0.000 north and 5.144 east.
  t.comma().fixed(v * std::cos(rad), 3).comma().fixed(v * std::sin(rad), 3).comma().fixed(0.0, 3);
  t.comma().fixed(12.5, 3).comma().fixed(0.8, 3);
  t.comma().fixed(s.hdop, 1).comma().fixed(s.hdop * 1.4, 1);
  t.comma().fixed(s.valid ? 35.0 : 9999.9, 1).comma().fixed(sigma * 2.5, 1);
  t.comma().put(pfom).comma().num(st.processed).comma().num(st.beams);
  return done(t);
}

std::string pjltVel(const Solution& s) {
  const double rad = s.courseDeg * M_PI / 180.0;
  const double v = s.speedKn * kKnotInMs;
  Text t;
  t.put("PJLTVEL,");
  timeOf(t, utc(s.unixUs));
  t.comma().fixed(v * std::cos(rad), 3).comma().fixed(v * std::sin(rad), 3).comma().fixed(0.0, 3);
  // Unlike RMC, the course is written even at standstill.
  t.comma().fixed(v, 3).comma().fixed(s.courseDeg, 2);
  return done(t);
}

std::string pjltSvi(const std::vector<SatelliteInView>& sats) {
  Text t;
  // One sentence holds every satellite, however many; an empty list gives just the count 0. A
  // signal level of 0 is written as "0", where GSV leaves the field empty.
  t.put("PJLTSVI,").num(static_cast<long long>(sats.size()));
  for (const SatelliteInView& v : sats)
    t.comma().num(v.prn).comma().num(v.elevation).comma().num(v.azimuth).comma().num(v.snr);
  return done(t);
}

}  // namespace sim::gnss::nmea
