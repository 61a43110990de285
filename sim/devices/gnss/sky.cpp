/*
 * Works out where the terminal is at a given world time by formula, with no stepping, and turns
 * that into the solution a receiver reports. at, track and circle each begin a leg by storing its
 * mode, start time and start place, and placeAt derives the place from these. track and circle ask
 * placeAt for the present place first, so the path has no jump between legs. solution lays a
 * receiver's own position and time offsets over this shared state.
 */
#include "sky.h"

#include <algorithm>
#include <cmath>

namespace sim::gnss {
namespace {

constexpr double kEarthRadiusM = 6371008.8;  // mean radius
constexpr double kKnotInMs = 1852.0 / 3600.0;
constexpr double kMaxLat = 89.9;  // a track stops short of the pole
constexpr double kSecondsPerSiderealDay = 86164.1;

double rad(double deg) {
  return deg * M_PI / 180.0;
}
double deg(double rad) {
  return rad * 180.0 / M_PI;
}
double wrap360(double d) {
  // fmod keeps the sign of its input, so -90 stays -90 here and the next line makes it 270.
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360.0 : d;
}
double wrap180(double d) {
  // 190 becomes 370, then 10, then -170; exactly 180 comes out as -180.
  d = wrap360(d + 180.0) - 180.0;
  return d;
}
double seconds(Time t) {
  return static_cast<double>(t) / 1e6;
}

}  // namespace

Place moved(const Place& from, double metres, double bearingDeg) {
  const double d = metres / kEarthRadiusM;
  const double th = rad(bearingDeg);
  const double p1 = rad(from.lat);
  const double l1 = rad(from.lon);
  // Rounding can push the sine just past 1 near a pole, where asin would return NaN.
  const double p2 = std::asin(std::clamp(
      std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(th), -1.0, 1.0));
  const double l2 = l1 + std::atan2(std::sin(th) * std::sin(d) * std::cos(p1),
                                    std::cos(d) - std::sin(p1) * std::sin(p2));
  Place out = from;
  out.lat = deg(p2);
  out.lon = wrap180(deg(l2));
  return out;
}

double distance(const Place& a, const Place& b) {
  const double dp = rad(b.lat - a.lat);
  const double dl = rad(b.lon - a.lon);
  const double h = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(rad(a.lat)) *
                                                             std::cos(rad(b.lat)) *
                                                             std::sin(dl / 2) * std::sin(dl / 2);
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

Sky::Sky() {
  // A berth in Halifax harbour: north and west, so both signs show.
  start_.lat = 44.6488;
  start_.lon = -63.5752;
  start_.alt = 12.0;
}

void Sky::at(Time now, double lat, double lon) {
  at(now, lat, lon, placeAt(now).alt);
}

void Sky::at(Time now, double lat, double lon, double alt) {
  mode_ = Mode::Fixed;
  since_ = now;
  start_ = Place{.lat = lat, .lon = wrap180(lon), .alt = alt, .speedKn = 0, .courseDeg = 0};
}

void Sky::track(Time now, double speedKn, double courseDeg) {
  // placeAt reads the old mode, start time and start place, so this comes before they are
  // overwritten.
  start_ = placeAt(now);
  start_.speedKn = speedKn;
  start_.courseDeg = wrap360(courseDeg);
  since_ = now;
  mode_ = speedKn > 0 ? Mode::Track : Mode::Fixed;
}

void Sky::circle(Time now, double radiusM, double speedKn) {
  start_ = placeAt(now);
  start_.speedKn = speedKn;
  since_ = now;
  // placeAt divides by the radius, so a zero radius must not reach Circle mode.
  if (radiusM == 0 || speedKn <= 0) {
    mode_ = Mode::Fixed;
    start_.speedKn = 0;
    return;
  }
  mode_ = Mode::Circle;
  radiusM_ = radiusM;
  // On course 0 a right turn puts the centre at bearing 90 from the terminal, and the terminal at
  // bearing 270 from the centre.
  const double side = radiusM > 0 ? 90.0 : -90.0;
  centre_ = moved(start_, std::fabs(radiusM), start_.courseDeg + side);
  startBearing_ = wrap360(start_.courseDeg - side);
}

Place Sky::placeAt(Time t) const {
  // Time is unsigned, so a t before the leg would wrap to a huge span; it yields the start place
  // instead.
  const double dt = t > since_ ? seconds(t - since_) : 0.0;
  switch (mode_) {
    case Mode::Fixed:
      return start_;
    case Mode::Track: {
      // Rhumb line: constant course, the latitude moves with the northing.
      const double d = start_.speedKn * kKnotInMs * dt / kEarthRadiusM;
      const double th = rad(start_.courseDeg);
      // The tangent and logarithm below blow up at the poles, so both latitudes are held within
      // 89.9 degrees.
      const double p1 = std::clamp(rad(start_.lat), rad(-kMaxLat), rad(kMaxLat));
      const double p2 = std::clamp(p1 + d * std::cos(th), rad(-kMaxLat), rad(kMaxLat));
      const double dpsi = std::log(std::tan(M_PI / 4 + p2 / 2) / std::tan(M_PI / 4 + p1 / 2));
      // Due east or west the latitude stays put and the ratio would be 0/0; its limit is the
      // cosine of the latitude.
      const double q = std::fabs(dpsi) > 1e-12 ? (p2 - p1) / dpsi : std::cos(p1);
      Place out = start_;
      out.lat = deg(p2);
      out.lon = wrap180(start_.lon + deg(d * std::sin(th) / q));
      return out;
    }
    case Mode::Circle: {
      const double r = std::fabs(radiusM_);
      // At 10 kn for 10 s the arc is 51.4 m; on a 100 m radius that is 0.514 rad, or 29.5 degrees.
      const double turned = deg(start_.speedKn * kKnotInMs * dt / r);
      const double bearing = radiusM_ > 0 ? startBearing_ + turned : startBearing_ - turned;
      Place out = moved(centre_, r, bearing);
      out.alt = start_.alt;
      out.speedKn = start_.speedKn;
      out.courseDeg = wrap360(bearing + (radiusM_ > 0 ? 90.0 : -90.0));
      return out;
    }
  }
  return start_;
}

Time Sky::nextSecond(Time t) const {
  const std::int64_t u = unixUs(t);
  // The remainder is negative before 1970: -300000 becomes 700000, which gives a step of 300000 to
  // the whole second.
  const std::int64_t rem = ((u % 1000000) + 1000000) % 1000000;
  return rem == 0 ? t : t + static_cast<Time>(1000000 - rem);
}

double Sky::hdop() const {
  if (satellites <= 0) return 99.99;
  return std::clamp(6.0 / satellites, 0.5, 99.99);
}

std::vector<nmea::SatelliteInView> Sky::satellitesInView(Time t) const {
  static constexpr int kPrns[] = {2, 5, 7, 9, 13, 15, 18, 20, 24, 27, 29, 30};
  const int used = std::clamp(satellites, 0, 12);
  // The cap keeps i inside kPrns, so with more than 9 used there are fewer than three extra.
  const int n = std::min(used + 3, 12);
  const double turn = seconds(t) / kSecondsPerSiderealDay;
  std::vector<nmea::SatelliteInView> out;
  for (int i = 0; i < n; ++i) {
    const double phase = 2 * M_PI * (2 * turn + static_cast<double>(i) / n);
    nmea::SatelliteInView v;
    v.prn = kPrns[i];
    v.elevation = static_cast<int>(std::lround(45 + 35 * std::sin(phase)));
    // 359.6 rounds to 360, which the modulo turns into 0.
    v.azimuth = static_cast<int>(std::lround(wrap360(i * 360.0 / n + 360.0 * turn))) % 360;
    v.snr = i < used ? 30 + v.elevation / 5 : 0;
    out.push_back(v);
  }
  return out;
}

nmea::Solution Sky::solution(Time t, double offsetM, double offsetBearingDeg,
                             std::int64_t timeOffsetUs) const {
  Place p = placeAt(t);
  if (offsetM != 0) p = moved(p, offsetM, offsetBearingDeg);
  nmea::Solution s;
  // Only the reported clock shifts; the place is still the one at t.
  s.unixUs = unixUs(t) + timeOffsetUs;
  s.valid = quality != 0;
  s.quality = quality;
  s.satellites = satellites;
  s.hdop = hdop();
  s.lat = p.lat;
  s.lon = p.lon;
  s.alt = p.alt;
  s.geoidSeparation = geoidSeparation;
  s.speedKn = p.speedKn;
  s.courseDeg = p.courseDeg;
  return s;
}

}  // namespace sim::gnss
