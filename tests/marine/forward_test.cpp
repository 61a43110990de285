// The AIS reports as the host port receives them: own position and static
// data, alerts, aids to navigation and the error-estimate rings.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "aivdm.h"
#include "fakes.h"
#include "marine/Tavik-GNSS-ais.h"

namespace {

using aivdm::Bits;
using marine_fakes::state;

// The messages in what was sent: each message's payload (the parts of a
// multi-sentence message joined), checking every sentence on the way.
std::vector<std::string> sentPayloads() {
  // Parts are joined in the order sent, and a message closes when its index reaches its total, so
  // parts of two messages must not be mixed. A sentence that fails to parse with a bad frame or
  // checksum has 0 for both and closes the message too, after the failure is recorded.
  std::vector<std::string> out;
  std::string pending;
  for (const auto& s : aivdm::splitSentences(state.sent)) {
    const auto p = aivdm::parse(s);
    EXPECT_TRUE(p.ok) << p.error << " in " << s;
    EXPECT_LE(s.size(), 82U) << s;
    pending += p.payload;
    if (p.index == p.total) {
      out.push_back(pending);
      pending.clear();
    }
  }
  EXPECT_EQ(pending, "") << "a message left unfinished";
  return out;
}

// Haversine distance on a sphere of radius 6371000 m; it stays accurate for the short distances of
// the rings, where a cosine formula would lose digits.
double distanceMetres(double lat1, double lon1, double lat2, double lon2) {
  const double r = M_PI / 180.0;
  const double h =
      std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
      std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
  return 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)) * 6371000.0;
}

class AisForward : public ::testing::Test {
 protected:
  // The state is shared by the whole program, so what an earlier test sent would otherwise be
  // counted here.
  void SetUp() override { marine_fakes::reset(); }
};

TEST_F(AisForward, LocationCarriesTheFixSpeedAndCourse) {
  struct Case {
    double speed, heading;
    uint32_t sog, cog;
  };
  // No course (-1) is sent as 0; a speed beyond 10 bits keeps its low bits.
  for (const Case c : {Case{0.0, -1.0, 0, 0}, Case{12.34, 359.96, 123, 3599},
                       Case{103.0, 90.0, 1030 & 0x3FF, 900}}) {
    SCOPED_TRACE(c.speed);
    marine_fakes::reset();
    state.speed = c.speed;
    state.heading = c.heading;
    gnssCreateAndForwardLocationAis(kAisOwnMmsi, -33.899f, 151.2f);
    EXPECT_EQ(state.packets, 1U);
    const auto m = sentPayloads();
    ASSERT_EQ(m.size(), 1U);
    const Bits b(m[0]);
    EXPECT_EQ(b.u(0, 6), 1U);
    EXPECT_EQ(b.u(8, 30), kAisOwnMmsi);
    EXPECT_EQ(b.u(50, 10), c.sog);
    // The expected value uses float arithmetic as well. Near 90720000 neighbouring floats are 8
    // apart, so the same product worked out in double could differ by a few steps.
    EXPECT_EQ(b.s(61, 28), static_cast<int32_t>(151.2f * 600000.0f));
    EXPECT_EQ(b.s(89, 27), static_cast<int32_t>(-33.899f * 600000.0f));
    EXPECT_EQ(b.u(116, 12), c.cog);
    EXPECT_EQ(b.u(128, 9), 511U);
  }
}

TEST_F(AisForward, StaticVoyageCutsTextsToTheirFields) {
  gnssCreateAndForwardAisStaticVoyage(900000001, "CALLSIGN9", "A NAME LONGER THAN TWENTY");
  EXPECT_EQ(state.packets, 2U) << "one packet per sentence";
  const auto m = sentPayloads();
  ASSERT_EQ(m.size(), 1U);
  const Bits b(m[0]);
  ASSERT_EQ(b.size(), 426U);  // 424 and the fill
  EXPECT_EQ(b.u(8, 30), 900000001U);
  // Seven characters fit the call sign and twenty the name. A full field has no at sign after it,
  // so the texts are compared at their whole width.
  EXPECT_EQ(b.text(70, 7), "CALLSIG");
  EXPECT_EQ(b.text(112, 20), "A NAME LONGER THAN T");
  EXPECT_EQ(b.text(302, 20), "BRAMHOLT@@@@@@@@@@@@");
  EXPECT_EQ(b.u(422, 1), 1U);
}

TEST_F(AisForward, AlertGoesOutWholeUpToTheRecordsLength) {
  gnssCreateAndForwardAisGnssAlert("GNSS SIGNAL LOST");
  auto m = sentPayloads();
  ASSERT_EQ(m.size(), 1U);
  EXPECT_EQ(m[0].size(), 23U);
  EXPECT_EQ(Bits(m[0]).text(40, 16), "GNSS SIGNAL LOST");

  marine_fakes::reset();
  const std::string text(200, 'X');
  gnssCreateAndForwardAisGnssAlert(text.c_str());
  // All three sentences go out in one packet, unlike message 5, which sends one packet for each.
  EXPECT_EQ(state.packets, 1U);
  EXPECT_EQ(aivdm::splitSentences(state.sent).size(), 3U);
  m = sentPayloads();
  ASSERT_EQ(m.size(), 1U);
  // 200 characters are cut to 161: (40 + 966 + 5) / 6 = 168 payload characters.
  EXPECT_EQ(m[0].size(), (40 + 6 * kAisMsg14TextMax + 5) / 6);
  EXPECT_EQ(Bits(m[0]).text(40, kAisMsg14TextMax), std::string(kAisMsg14TextMax, 'X'));
}

TEST_F(AisForward, AtonIsACardinalMarkAtThePoint) {
  gnssCreateAndForwardAton(900000005, 50.1f, -4.5f);
  const auto m = sentPayloads();
  ASSERT_EQ(m.size(), 1U);
  const Bits b(m[0]);
  EXPECT_EQ(b.u(8, 30), 900000005U);
  EXPECT_EQ(b.u(38, 5), 11U);
  EXPECT_EQ(b.text(43, 20), std::string(20, ' '));
  EXPECT_EQ(b.u(163, 1), 1U);
  // The call takes latitude first, but the message carries longitude first.
  EXPECT_EQ(b.s(164, 28), static_cast<int32_t>(-4.5f * 600000.0f));
  EXPECT_EQ(b.s(192, 27), static_cast<int32_t>(50.1f * 600000.0f));
}

// One ring point as sent: its AtoN position and the name of its static data.
struct Point {
  double lat = 0, lon = 0;
  std::string name;
};

// Brings the two messages of a ring point together by MMSI: type 21 gives the position and type 5
// the name. Either may come first, as the map entry is made on first use. Other types are passed
// over, and a name ends at its first at sign.
std::map<uint32_t, Point> sentPoints() {
  std::map<uint32_t, Point> points;
  for (const auto& payload : sentPayloads()) {
    const Bits b(payload);
    const uint32_t mmsi = b.u(8, 30);
    if (b.u(0, 6) == 21) {
      points[mmsi].lat = b.s(192, 27) / 600000.0;
      points[mmsi].lon = b.s(164, 28) / 600000.0;
    } else if (b.u(0, 6) == 5) {
      EXPECT_EQ(b.text(70, 7), "EPE@@@@");
      std::string name = b.text(112, 20);
      points[mmsi].name = name.substr(0, name.find('@'));
    }
  }
  return points;
}

TEST_F(AisForward, RingsLabelEachCompassPointWithTheEstimate) {
  constexpr const char* kPoints[] = {"EAST", "NORTH EAST", "NORTH", "NORTH WEST",
                                     "WEST", "SOUTH WEST", "SOUTH", "SOUTH EAST"};
  struct Case {
    int32_t pfom;
    double scale;
    uint8_t circle, limitCircle;
    const char* epeText;  // null: no EPE ring
    double epeRadius;
    const char* limitText;  // null: no limit ring
    double limitRadius;
  };
  // The limit radius is the estimate times the scale: 75 * 2 = 150 and 5000 * 0.5 = 2500. PFOM 9
  // is marked > on the estimate but < on the limit. PFOM 0 still sends both rings, with an empty
  // label and every point at the centre.
  const Case cases[] = {
      {3, 2.0, 1, 1, "<75M", 75, "<150M", 150},
      {9, 1.0, 1, 1, ">5000M", 5000, "<5000M", 5000},
      {8, 0.5, 1, 1, "<5000M", 5000, "<2500M", 2500},
      {0, 2.0, 1, 1, "", 0, "", 0},
      {1, 1.0, 0, 1, nullptr, 0, "<25M", 25},
      {1, 1.0, 1, 0, "<25M", 25, nullptr, 0},
      {1, 1.0, 0, 0, nullptr, 0, nullptr, 0},
  };
  const float lat = 50.37f;
  const float lon = -4.14f;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "PFOM " << c.pfom << " scale " << c.scale);
    // Each row starts afresh, since sent bytes pile up; the reset also restores the ring options,
    // so they are set after it.
    marine_fakes::reset();
    state.epeScale = c.scale;
    state.errorCircle = c.circle;
    state.errorLimitCircle = c.limitCircle;
    state.pfom = c.pfom;
    gnssDisplayEpeViaAis(lat, lon, 0);
    const auto points = sentPoints();
    const size_t rings = (c.epeText != nullptr) + (c.limitText != nullptr);
    EXPECT_EQ(points.size(), 8 * rings);
    // Each point takes three sentences, one for its message 21 and two for its message 5: 8 * 3 =
    // 24 a ring.
    EXPECT_EQ(aivdm::splitSentences(state.sent).size(), 24 * rings);
    for (int ring = 0; ring < 2; ++ring) {
      const char* text = ring == 0 ? c.epeText : c.limitText;
      if (text == nullptr) continue;
      const double radius = ring == 0 ? c.epeRadius : c.limitRadius;
      for (uint32_t k = 0; k < 8; ++k) {
        // The estimate's ring uses 900000000 to 900000007 and the limit's the next eight. The
        // numbers stay fixed when the first ring is off, so a lone limit ring still starts at
        // 900000008.
        const uint32_t mmsi = 900000000 + 8 * ring + k;
        ASSERT_EQ(points.count(mmsi), 1U) << mmsi;
        const Point& p = points.at(mmsi);
        EXPECT_EQ(p.name, std::string(kPoints[k]) + " (" + text + ")");
        // On the circle, at its compass point (within a metre and a half
        // for the float arithmetic and 1/10000 minute steps).
        const double a = k * M_PI / 4;
        const double eLat = lat + radius * 8.983112e-06 * std::sin(a);
        const double eLon = lon + radius * 8.983112e-06 * std::cos(a) / std::cos(lat * M_PI / 180);
        EXPECT_LT(distanceMetres(p.lat, p.lon, eLat, eLon), 1.5) << p.name;
        // 8.983112e-06 degrees a metre belongs to a slightly larger sphere than distanceMetres
        // uses. 5000 m therefore measures about 4994 m, which the share of the radius in the
        // tolerance allows for.
        EXPECT_NEAR(distanceMetres(lat, lon, p.lat, p.lon), radius, 1.5 + radius * 0.005) << p.name;
      }
    }
  }
}

// With 0 as the last argument the same PFOM would send two rings to the host port; with 1 it gets
// nothing.
TEST_F(AisForward, OtherOutputsSendNothingHere) {
  state.pfom = 3;
  gnssDisplayEpeViaAis(1.0f, 2.0f, 1);
  EXPECT_EQ(state.packets, 0U);
}

// Everything one fix sends, read by gpsdecode: own position and static data
// and both rings.
TEST_F(AisForward, GpsdecodeReadsAFixsReports) {
  if (aivdm::gpsdecodePath().empty())
    GTEST_SKIP() << "gpsdecode (gpsd-clients) is not installed: run scripts/setup.sh";
  state.speed = 5.5;
  state.heading = 45.0;
  state.epeScale = 2.0;
  state.pfom = 3;
  gnssCreateAndForwardLocationAis(kAisOwnMmsi, 50.37f, -4.14f);
  gnssCreateAndForwardAisStaticVoyage(kAisOwnMmsi, "GNSS", "GNSS POSITION");
  gnssDisplayEpeViaAis(50.37f, -4.14f, 0);
  gnssCreateAndForwardAisGnssAlert("GNSS SPOOFING DETECTED: 151 METRES FROM APNT");

  const auto decoded = aivdm::gpsdecode(state.sent);
  // Own position and static data, then 16 ring points with two messages each, then the alert. The
  // two sentences of a message 5 count as one object.
  ASSERT_EQ(decoded.size(), 2U + 32U + 1U);
  std::map<int64_t, std::string> names;
  int atons = 0;
  for (json_object* o : decoded) {
    const int64_t type = aivdm::num(o, "type");
    const int64_t mmsi = aivdm::num(o, "mmsi");
    if (type == 1) {
      EXPECT_EQ(mmsi, kAisOwnMmsi);
      // The position passes through float and is cut to steps of 1/600000 degree; 1e-5 allows six
      // steps.
      EXPECT_NEAR(aivdm::real(o, "lat"), 50.37, 1e-5);
      EXPECT_NEAR(aivdm::real(o, "lon"), -4.14, 1e-5);
      EXPECT_NEAR(aivdm::real(o, "speed"), 5.5, 1e-6);
      EXPECT_NEAR(aivdm::real(o, "course"), 45.0, 1e-6);
    } else if (type == 5) {
      names[mmsi] = aivdm::str(o, "shipname");
    } else if (type == 21) {
      ++atons;
      EXPECT_GE(mmsi, 900000000);
      EXPECT_LE(mmsi, 900000015);
      EXPECT_EQ(aivdm::num(o, "aid_type"), 11);
      // The outer ring's 150 m is about 0.00135 degrees of latitude, so 0.002 takes in both rings.
      EXPECT_NEAR(aivdm::real(o, "lat"), 50.37, 0.002);
    } else if (type == 14) {
      EXPECT_EQ(mmsi, kAisOwnMmsi);
      EXPECT_EQ(aivdm::str(o, "text"), "GNSS SPOOFING DETECTED: 151 METRES FROM APNT");
    } else {
      ADD_FAILURE() << "type " << type;
    }
    // Each object is released once its members are read; the strings kept in `names` are copies.
    json_object_put(o);
  }
  EXPECT_EQ(atons, 16);
  EXPECT_EQ(names[kAisOwnMmsi], "GNSS POSITION");
  EXPECT_EQ(names[900000002], "NORTH (<75M)");
  EXPECT_EQ(names[900000005], "SOUTH WEST (<75M)");
  EXPECT_EQ(names[900000010], "NORTH (<150M)");
  EXPECT_EQ(names[900000015], "SOUTH EAST (<150M)");
  // Sixteen ring points and the own vessel, each under its own MMSI.
  EXPECT_EQ(names.size(), 17U);
}

}  // namespace
