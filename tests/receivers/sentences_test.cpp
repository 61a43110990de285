// The sentences as text: checksums, coordinates, time and date fields, and
// a check by an independent NMEA parser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>

#include "nmea_out.h"
#include "receivers.h"

namespace {

using namespace sim::gnss;

// The checksum is the XOR of the characters between '$' and '*', in two hex digits. For "PUBX,00"
// the letters give 0x1F, the comma makes that 0x33 and the two zeros cancel out, hence *33.
TEST(Sentences, ChecksumOfTheTextBookSentence) {
  EXPECT_EQ(nmea::sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
            "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
  EXPECT_EQ(nmea::sentence("PUBX,00"), "$PUBX,00*33\r\n");
}

// Latitudes print two degree digits and longitudes three, followed by the minutes: 63.5752 is 63
// degrees and 0.5752 * 60 = 34.512 minutes, so 06334.51200. The rounding has to come before the
// split into degrees and minutes, or 44.999999999 would print as 4460.0000. The hemisphere follows
// the sign of the input even where the degrees print as zero, as the last case shows.
TEST(Sentences, CoordinatesRoundAndCarryIntoTheDegrees) {
  struct Case {
    double deg;
    int decimals;
    bool lon;
    const char* text;
  } const cases[] = {
      {48.1173, 3, false, "4807.038,N"},          {11.516666667, 3, true, "01131.000,E"},
      {-50.5, 4, false, "5030.0000,S"},           {-63.5752, 5, true, "06334.51200,W"},
      {44.999999999, 4, false, "4500.0000,N"},  // 59.99999' rounds up to the next degree
      {-179.9999999999, 4, true, "18000.0000,W"}, {0.0, 4, false, "0000.0000,N"},
      {-0.00001, 5, true, "00000.00060,W"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lon ? nmea::longitude(c.deg, c.decimals) : nmea::latitude(c.deg, c.decimals),
              c.text)
        << c.deg;
  }
}

// The closing Z may be left out and a fraction counts down to microseconds, so .25 is 250000.
// Refused are days, months and hours out of range, a space in place of the T, a point without
// digits, a numeric zone, a year before 1980 and a date alone.
TEST(Sentences, Iso8601TimesParseOrAreRefused) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unixUs;
  } const cases[] = {
      {"2026-01-01T00:00:00Z", true, 1767225600LL * 1000000},
      {"2026-01-01T00:00:00", true, 1767225600LL * 1000000},
      {"2024-02-29T23:59:59.25Z", true, 1709251199LL * 1000000 + 250000},
      {"2099-12-31T23:59:59Z", true, 4102444799LL * 1000000},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-01-01T24:00:00Z", false, 0},
      {"2026-01-01 00:00:00Z", false, 0},
      {"2026-01-01T00:00:00.Z", false, 0},
      {"2026-01-01T00:00:00+01", false, 0},
      {"1979-12-31T23:59:59Z", false, 0},
      {"2026-01-01", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t us = -1;
    EXPECT_EQ(nmea::parseIso8601(c.text, &us), c.ok) << c.text;
    // Only a successful parse has its output checked; the test leaves open what a refused one does
    // to the variable.
    if (c.ok) {
      EXPECT_EQ(us, c.unixUs) << c.text;
    }
  }
  EXPECT_EQ(nmea::formatIso8601(1709251199LL * 1000000 + 250000), "2024-02-29T23:59:59.25Z");
}

// 13:05:09.5 on 1 January 2026, south and east, so the hemisphere letters differ from those of the
// receivers' default place. The values also make the rounding show: a course of 271.456 prints as
// 271.46, and an altitude of 4.25, a tie, as 4.2.
nmea::Solution sample() {
  nmea::Solution s;
  s.unixUs = 1767225600LL * 1000000 + (13 * 3600 + 5 * 60 + 9) * 1000000LL + 500000;
  s.valid = true;
  s.quality = 1;
  s.satellites = 9;
  s.hdop = 0.67;
  s.lat = -33.8568;
  s.lon = 151.2153;
  s.alt = 4.25;
  s.geoidSeparation = 22.0;
  s.speedKn = 12.5;
  s.courseDeg = 271.456;
  return s;
}

// One solution is changed step by step, so the forms without a fix also have speed 0.
TEST(Sentences, FixAndNoFixForms) {
  nmea::Solution s = sample();
  EXPECT_EQ(nmea::gga("GP", s, 4),
            nmea::sentence("GPGGA,130509.50,3351.4080,S,15112.9180,E,1,09,0.7,4.2,M,22.0,M,,"));
  EXPECT_EQ(
      nmea::rmc("GN", s, 5),
      nmea::sentence("GNRMC,130509.50,A,3351.40800,S,15112.91800,E,12.500,271.46,010126,,,A"));
  EXPECT_EQ(nmea::zda("GP", s), nmea::sentence("GPZDA,130509.50,01,01,2026,00,00"));
  // Standing still: no course.
  s.speedKn = 0;
  EXPECT_EQ(nmea::rmc("GP", s, 4),
            nmea::sentence("GPRMC,130509.50,A,3351.4080,S,15112.9180,E,0.000,,010126,,,A"));
  // Quality, satellites and HDOP still hold 1, 9 and 0.67 here. The flag alone must make the GGA
  // print 0, 00 and 99.99 and blank the position, while time and date stay in both sentences.
  s.valid = false;
  EXPECT_EQ(nmea::gga("GN", s, 5), nmea::sentence("GNGGA,130509.50,,,,,0,00,99.99,,,,,,"));
  EXPECT_EQ(nmea::rmc("GN", s, 5), nmea::sentence("GNRMC,130509.50,V,,,,,,,010126,,,N"));
}

// Nine satellites need three messages, the last with a single satellite. The ninth has no signal,
// so its SNR field is empty and the body ends in a comma. An empty list still gives one message,
// with a count of 00.
TEST(Sentences, GsvCarriesFourSatellitesAMessage) {
  std::vector<nmea::SatelliteInView> sats;
  for (int i = 0; i < 9; ++i)
    sats.push_back({.prn = i + 1, .elevation = 10 + i, .azimuth = 40 * i, .snr = i < 6 ? 35 : 0});
  const auto msgs = nmea::gsv("GP", sats);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            nmea::sentence("GPGSV,3,1,09,01,10,000,35,02,11,040,35,03,12,080,35,04,13,120,35"));
  EXPECT_EQ(msgs[2], nmea::sentence("GPGSV,3,3,09,09,18,320,"));
  EXPECT_EQ(nmea::gsv("GP", {}), std::vector<std::string>{nmea::sentence("GPGSV,1,1,00")});
}

TEST(Sentences, PjltPosHasTwentyFieldsWithThePfomEighteenth) {
  nmea::StlStatus st{.state = 3, .beams = 2, .bursts = 7, .processed = 6};
  const std::string pos = nmea::pjltPos(sample(), st, "3.0");
  // The body without '$' and the checksum, so that the last field is not mixed up with "*hh".
  const std::string body = pos.substr(1, pos.find('*') - 1);
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = body.find(',', at);
    // At the last field comma is npos; the huge count that results is cut by substr to the end of
    // the body, and the field is stored before the loop ends.
    fields.push_back(body.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // The sentence name is element 0, so twenty fields make 21 elements and the index of a field is
  // its number.
  ASSERT_EQ(fields.size(), 21u) << pos;
  EXPECT_EQ(fields[0], "PJLTPOS");
  EXPECT_EQ(fields[18], "3.0");
  EXPECT_EQ(fields[3], "-33.8568000");
  EXPECT_EQ(fields[19], "6");
  EXPECT_EQ(nmea::pjltStat(st), nmea::sentence("PJLTSTAT,3,2,7,6"));
}

// Every sentence of a few seconds of both receivers, in several states, read
// back by pynmea2: checksums, and the time, date and position of the GGA,
// RMC and ZDA against the sky's.
TEST(Sentences, AnIndependentParserReadsWhatTheReceiversSend) {
  const char* py = "/usr/bin/python3";
  // A machine without the interpreter skips the test instead of failing it.
  if (!std::filesystem::exists(py))
    GTEST_SKIP() << "no " << py << " (scripts/setup.sh installs python3-nmea2)";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("receivers-" + std::to_string(getpid()) + ".txt");
  {
    // The stream lives in its own block: leaving it flushes and closes the file before the parser
    // opens it.
    std::ofstream out(file);
    // The states cover both hemispheres, standing and moving, a leap day, positions just off zero,
    // a course just short of north and, with quality 0, no fix.
    struct State {
      double lat, lon, speed, course;
      int quality;
      std::int64_t unixS;
    } const states[] = {
        {44.6488, -63.5752, 0, 0, 1, 1767225600},
        {-33.8568, 151.2153, 12.5, 271.5, 2, 1709251199},  // the last second of a leap day
        {0.00001, -0.00001, 3, 359.99, 1, 4102444799},
        {51.5, 0.12, 0, 0, 0, 1767225601},
    };
    for (const State& st : states) {
      auto sky = std::make_shared<Sky>();
      sky->at(0, st.lat, st.lon, 30.5);
      sky->track(0, st.speed, st.course);
      sky->quality = st.quality;
      sky->setTime(0, st.unixS * 1000000);
      // Deriving gives access to second() and sky_, so the text of one second is built directly,
      // without a world, supply lines or UART timing.
      struct Probe : StlReceiver {
        using StlReceiver::StlReceiver;
        std::string at(Time t) { return second(t, sky_->solution(t, 0, 0, 0)); }
      };
      struct ProbeM10 : M10Receiver {
        using M10Receiver::M10Receiver;
        std::string at(Time t) { return second(t, sky_->solution(t, 0, 0, 0)); }
      };
      Probe p(sky);
      ProbeM10 q(sky);
      const Place where = sky->placeAt(0);
      // What the parser must find: valid flag, latitude, longitude, UTC seconds.
      out << "EXPECT " << (st.quality != 0 ? 1 : 0) << ' ' << std::setprecision(10) << where.lat
          << ' ' << where.lon << ' ' << st.unixS << '\n';
      out << p.at(0) << q.at(0);
    }
  }
  // The script's error output joins its normal output, so a failure shows the Python message in
  // the report.
  const std::string cmd = std::string(py) + " " + CHECK_NMEA_PY + " " + file.string() + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) report += buf;
  // pclose waits for the script to end, so the file may only be removed after it.
  const int status = pclose(pipe);
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << report;
  // An exit status of 0 alone would also pass a script that had read nothing.
  EXPECT_NE(report.find("checked "), std::string::npos) << report;
}

}  // namespace
