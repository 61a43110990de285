// Collaborators of the AIS reports for in-process tests and the benchmark:
// the host port's raw output, the fix's speed and course, and the ring
// options. Each test sets what it needs and reads back what was sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marine_fakes {

struct State {
  double speed = 0.0;     // knots
  double heading = -1.0;  // degrees; -1 without a course
  uint8_t errorCircle = 1;
  uint8_t errorLimitCircle = 1;
  double epeScale = 1.0;
  int32_t pfom = 0;  // of the last PJLTPOS
  std::string sent;      // every byte handed to the host port
  uint32_t packets = 0;  // calls of the host port's output
  // The NMEA 2000 ring points handed to the AtoN and static-data builders.
  struct N2kAton {
    uint32_t mmsi;
    std::string name;
    float latitude, longitude;
  };
  std::vector<N2kAton> n2kAtons;
  std::vector<std::string> n2kStaticNames;
};
extern State state;

void reset();

}  // namespace marine_fakes
