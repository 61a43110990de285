// The sky's trajectories and time, checked against distances on the sphere.
#include "sky.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace sim::gnss;

// World time counts microseconds.
constexpr Time kSec = 1000000;
constexpr Time kHour = 3600 * kSec;
// Metres per second in one knot, about 0.514.
constexpr double kKnot = 1852.0 / 3600.0;

// The second at() replaces the first and gives no altitude, so the 55 m must carry over. A
// longitude of 190 comes back as 190 - 360 = -170.
TEST(Sky, AFixedPointStaysAndKeepsItsAltitudeUnlessGiven) {
  Sky sky;
  sky.at(0, 10.0, 20.0, 55.0);
  sky.at(5 * kSec, 11.0, -21.0);
  const Place p = sky.placeAt(100 * kHour);
  EXPECT_DOUBLE_EQ(p.lat, 11.0);
  EXPECT_DOUBLE_EQ(p.lon, -21.0);
  EXPECT_DOUBLE_EQ(p.alt, 55.0);
  EXPECT_EQ(p.speedKn, 0.0);
  sky.at(0, 0, 190.0);  // longitudes wrap
  EXPECT_DOUBLE_EQ(sky.placeAt(0).lon, -170.0);
}

TEST(Sky, AStraightTrackCoversSpeedTimesTimeOnItsCourse) {
  struct Case {
    double lat, lon, speed, course;
    Time after;
  } const cases[] = {
      {0, 0, 10, 90, kHour},
      {44.6488, -63.5752, 12, 45, 2 * kHour},
      {-33.9, 151.2, 20, 200, 24 * kHour},
      {10, 179.9, 15, 90, 3 * kHour},  // across the date line
  };
  for (const Case& c : cases) {
    Sky sky;
    sky.at(0, c.lat, c.lon);
    // The track starts a second after the fixed point was set, so the distance must count from the
    // start of the track and not from world time 0.
    sky.track(kSec, c.speed, c.course);
    const Place p = sky.placeAt(kSec + c.after);
    const double metres = c.speed * kKnot * static_cast<double>(c.after) / kSec;
    // A rhumb line is longer than the great circle, but only a little over
    // these distances.
    const double d = distance(Place{.lat = c.lat, .lon = c.lon}, p);
    // Ten knots for an hour is 18520 m, which allows 37 m here. The next check is one-sided: the
    // great circle can't be longer than the path sailed, bar a metre for rounding.
    EXPECT_NEAR(d, metres, metres * 2e-3) << c.course;
    EXPECT_LE(d, metres + 1.0);
    EXPECT_DOUBLE_EQ(p.courseDeg, c.course);
    EXPECT_DOUBLE_EQ(p.speedKn, c.speed);
    EXPECT_GE(p.lon, -180.0);
    EXPECT_LE(p.lon, 180.0);
  }
  // Due north at 10 knots for a day: 240 nautical miles, near 4 degrees.
  Sky sky;
  sky.at(0, 44.0, -63.0);
  sky.track(0, 10, 0);
  // Along a meridian the rhumb line is the great circle, so the tolerance can be tiny: 444480 m
  // over the earth's radius is 3.997 degrees.
  EXPECT_NEAR(sky.placeAt(24 * kHour).lat, 44.0 + 240 * 1852 / 6371008.8 * 180 / M_PI, 1e-9);
  EXPECT_NEAR(sky.placeAt(24 * kHour).lon, -63.0, 1e-9);
}

// Rhumb line formulas break down at the pole, where the cosine of the latitude is 0. The latitude
// is therefore held to 89.9 either way, even for a start beyond that. From 89.95, 30 knots for 10
// hours is 5 degrees, enough to run over the pole.
TEST(Sky, ATrackFromOrToThePoleStopsShortOfIt) {
  for (double lat : {90.0, -90.0, 89.95}) {
    Sky sky;
    sky.at(0, lat, 10.0);
    sky.track(0, 30, lat > 0 ? 10 : 190);
    const Place p = sky.placeAt(10 * kHour);
    EXPECT_TRUE(std::isfinite(p.lat) && std::isfinite(p.lon)) << lat;
    EXPECT_LE(std::fabs(p.lat), 89.9) << lat;
  }
}

TEST(Sky, ATrackStartsWhereThePreviousLegEnded) {
  Sky sky;
  sky.at(0, 0, 0);
  sky.track(0, 10, 90);
  const Place half = sky.placeAt(kHour);
  sky.track(kHour, 10, 0);
  EXPECT_NEAR(sky.placeAt(kHour).lon, half.lon, 1e-12);
  EXPECT_NEAR(sky.placeAt(2 * kHour).lon, half.lon, 1e-9);
  // Ten nautical miles north is a sixth of a degree, 0.1666.
  EXPECT_GT(sky.placeAt(2 * kHour).lat, 0.16);
  sky.track(2 * kHour, 0, 0);  // speed 0: it stops there
  EXPECT_DOUBLE_EQ(sky.placeAt(9 * kHour).lat, sky.placeAt(2 * kHour).lat);
}

// The circle takes speed and start course from its arguments and the leg before it: here 6 knots,
// first heading 30 degrees. The sign of the radius picks the side, so a quarter turn ends on
// course 120 to the right or 300 to the left.
TEST(Sky, ACircleKeepsItsRadiusAndComesRound) {
  for (double radius : {500.0, -500.0}) {
    Sky sky;
    sky.at(0, 50.0, -4.0);
    sky.track(0, 6, 30);
    sky.circle(0, radius, 6);
    const Place start = sky.placeAt(0);
    // Circumference over speed: 3141.6 m at 3.087 m/s is about 1018 s.
    const double period = 2 * M_PI * std::fabs(radius) / (6 * kKnot);
    const Place quarter = sky.placeAt(static_cast<Time>(period / 4 * kSec));
    // A quarter turn on: right of the start course for a positive radius.
    const double across = distance(start, quarter);
    // The chord of a quarter circle is the radius times the root of 2, 707.1 m for 500 m.
    EXPECT_NEAR(across, std::sqrt(2.0) * std::fabs(radius), 0.5);
    EXPECT_NEAR(quarter.courseDeg, radius > 0 ? 120.0 : 300.0, 0.01);
    const Place east = moved(start, 1.0, 120.0);
    // The chord is equally long for both turns, so the side is checked on its own: the quarter
    // point must lie nearer to a one-metre step towards 120 degrees than to one towards 300 only
    // when turning right.
    EXPECT_EQ(distance(quarter, east) < distance(quarter, moved(start, 1.0, 300.0)), radius > 0);
    const Place round = sky.placeAt(static_cast<Time>(period * kSec));
    EXPECT_NEAR(distance(start, round), 0.0, 0.05);
    EXPECT_NEAR(round.courseDeg, 30.0, 0.01);
  }
}

TEST(Sky, TimeRunsOnTheWorldClockFromWhereItWasSet) {
  Sky sky;
  EXPECT_EQ(sky.unixUs(0), kDefaultEpochUnixUs);
  EXPECT_EQ(sky.unixUs(90 * kSec), kDefaultEpochUnixUs + 90 * 1000000LL);
  // This ties world second 10 to a UTC time half a second past a whole one, so the next whole
  // second falls at 10.5 s.
  sky.setTime(10 * kSec, 4102444799LL * 1000000 + 500000);
  EXPECT_EQ(sky.unixUs(11 * kSec), 4102444800LL * 1000000 + 500000);
  // The next whole UTC second, in world time.
  EXPECT_EQ(sky.nextSecond(10 * kSec), 10 * kSec + 500000);
  // Asked exactly on a whole second, it returns that moment and not the second after.
  EXPECT_EQ(sky.nextSecond(10 * kSec + 500000), 10 * kSec + 500000);
}

TEST(Sky, SatellitesInViewOutnumberThoseUsedAndOnlyThoseUsedHaveSignal) {
  Sky sky;
  sky.satellites = 7;
  const auto sats = sky.satellitesInView(1234 * kSec);
  // Seven used plus three that are only in view.
  ASSERT_EQ(sats.size(), 10u);
  for (std::size_t i = 0; i < sats.size(); ++i) {
    EXPECT_GE(sats[i].elevation, 10);
    EXPECT_LE(sats[i].elevation, 80);
    EXPECT_LT(sats[i].azimuth, 360);
    EXPECT_EQ(sats[i].snr > 0, i < 7);
  }
  // The HDOP is 6 over the satellites used, 0.857 for seven. With none, the fixed 99.99 stands in
  // for a division by zero.
  EXPECT_NEAR(sky.hdop(), 6.0 / 7, 1e-12);
  sky.satellites = 0;
  EXPECT_EQ(sky.hdop(), 99.99);
}

}  // namespace
