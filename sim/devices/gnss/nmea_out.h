// NMEA 0183 sentences as a receiver writes them: the checksum, the fields of
// position, time and date, and the whole sentences the receiver models send.
// Pure functions of their arguments, so a test checks them directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gnss::nmea {

// XOR of the characters between '$' and '*'.
std::uint8_t checksum(std::string_view body);
// "$" body "*HH\r\n" (upper-case hex).
std::string sentence(std::string_view body);

// "ddmm.mmmm,N" with `decimals` digits of minutes; "dddmm.mmmm,E" for a
// longitude. Rounding carries into the degrees (59.99995' never shows as 60).
std::string latitude(double degrees, int decimals);
std::string longitude(double degrees, int decimals);

// Calendar fields of a UTC instant (microseconds since 1970).
struct Utc {
  int year = 1970, month = 1, day = 1;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  int centis = 0;  // hundredths of the second, truncated
};
Utc utc(std::int64_t unixUs);
// "hhmmss.ss" and "ddmmyy".
std::string timeField(const Utc& t);
std::string dateField(const Utc& t);
// "2026-01-01T00:00:00Z" (and ".25" for a fraction) -> microseconds since
// 1970; false for anything else, or a year outside 1980-2179.
bool parseIso8601(std::string_view text, std::int64_t* unixUs);
std::string formatIso8601(std::int64_t unixUs);

// One instant of a receiver's solution.
struct Solution {
  std::int64_t unixUs = 0;  // the time the receiver reports
  bool valid = false;       // a fix: RMC status A, GGA quality not 0
  int quality = 1;          // GGA fix quality while valid
  int satellites = 0;       // used in the fix
  double hdop = 0;
  double lat = 0, lon = 0, alt = 0;  // degrees, metres above mean sea level
  double geoidSeparation = 0;        // metres
  double speedKn = 0;
  double courseDeg = 0;  // true; the RMC leaves it empty while not moving
};

// `talker` is "GP" or "GN"; `decimals` the digits of minutes of the
// coordinates (the STL writes 4, the M10 5).
std::string gga(std::string_view talker, const Solution& s, int decimals);
std::string rmc(std::string_view talker, const Solution& s, int decimals);
std::string zda(std::string_view talker, const Solution& s);

struct SatelliteInView {
  int prn = 0;
  int elevation = 0;  // degrees
  int azimuth = 0;    // degrees
  int snr = 0;        // dB-Hz, 0 = not tracked (empty field)
};
// The GSV messages for the satellites in view, four to a message.
std::vector<std::string> gsv(std::string_view talker, const std::vector<SatelliteInView>& sats);

// The STL receiver's own sentences. PJLTSTAT: receiver state (3 tracking, 1
// searching), beams tracked, bursts received, bursts processed.
struct StlStatus {
  int state = 3;
  int beams = 0;
  int bursts = 0;
  int processed = 0;
};
std::string pjltStat(const StlStatus& st);
// PJLTPOS, twenty fields: GPS week, solution status (1 valid), latitude,
// longitude (degrees), altitude, north/east/up sigma (m), velocity
// north/east/up (m/s), clock bias (us), clock drift (ppb), HDOP, VDOP, time
// uncertainty (ns), horizontal error (m), PFOM (written as given), bursts
// used, beams used.
std::string pjltPos(const Solution& s, const StlStatus& st, std::string_view pfom);
// PJLTVEL: time, velocity north/east/up (m/s), speed (m/s), course (degrees).
std::string pjltVel(const Solution& s);
// PJLTSVI: the count of satellites in view, then id, elevation, azimuth and
// signal level of each.
std::string pjltSvi(const std::vector<SatelliteInView>& sats);

}  // namespace sim::gnss::nmea
