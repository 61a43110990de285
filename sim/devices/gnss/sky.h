// The sky both receivers see: where the terminal is and how it moves (a
// fixed point, a straight track, a circle), the UTC time, the fix quality
// and the satellites. Everything is a function of world time, so a 24-hour
// track costs nothing until a receiver asks where it is.
#pragma once

#include <cstdint>
#include <vector>

#include "nmea_out.h"

namespace sim::gnss {

using Time = std::uint64_t;  // world virtual microseconds

// 2026-01-01T00:00:00Z: the sky's UTC at world time 0 until a scenario sets it.
constexpr std::int64_t kDefaultEpochUnixUs = 1767225600LL * 1000000;

struct Place {
  double lat = 0, lon = 0, alt = 0;  // degrees, metres above mean sea level
  double speedKn = 0;
  double courseDeg = 0;  // true, 0 <= course < 360
};

// `metres` from `from` towards `bearingDeg` along a great circle.
Place moved(const Place& from, double metres, double bearingDeg);
// Great-circle distance in metres.
double distance(const Place& a, const Place& b);

class Sky {
 public:
  Sky();

  // ---- the trajectory; each starts from where the terminal is at `now` ----
  // A fixed point (the altitude stays unless given).
  void at(Time now, double lat, double lon);
  void at(Time now, double lat, double lon, double alt);
  // Straight on at `speedKn` and `courseDeg` (a rhumb line: the course stays).
  void track(Time now, double speedKn, double courseDeg);
  // Round a circle of `radiusM` at `speedKn`, starting on the present course;
  // a positive radius turns right (clockwise), a negative one left.
  void circle(Time now, double radiusM, double speedKn);
  Place placeAt(Time t) const;

  // ---- time ----
  std::int64_t unixUs(Time t) const { return static_cast<std::int64_t>(t) + utcOffsetUs_; }
  void setTime(Time now, std::int64_t unixUs) {
    utcOffsetUs_ = unixUs - static_cast<std::int64_t>(now);
  }
  // The world time of the next whole UTC second at or after `t`.
  Time nextSecond(Time t) const;

  // ---- the fix ----
  int quality = 1;                 // GGA fix quality; 0: no fix anywhere
  int satellites = 9;              // used in the fix
  double geoidSeparation = -21.4;  // metres, constant over the small area a test covers
  double hdop() const;
  // The GNSS satellites in view at `t` (more than are used), moving slowly.
  std::vector<nmea::SatelliteInView> satellitesInView(Time t) const;

  // What a receiver reports at `t` with its own position and time offsets.
  nmea::Solution solution(Time t, double offsetM, double offsetBearingDeg,
                          std::int64_t timeOffsetUs) const;

 private:
  enum class Mode { Fixed, Track, Circle };
  Mode mode_ = Mode::Fixed;
  Time since_ = 0;  // start of the present leg
  Place start_;     // where it started
  double radiusM_ = 0;
  Place centre_;
  double startBearing_ = 0;  // from the centre, degrees
  std::int64_t utcOffsetUs_ = kDefaultEpochUnixUs;
};

}  // namespace sim::gnss
