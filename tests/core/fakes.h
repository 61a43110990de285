// Collaborators of the core for in-process tests: every module the
// supervisor and tasksUp call, the configuration, storage and USB. Calls are
// recorded by name, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core_fakes {

extern std::vector<std::string> calls;
extern std::vector<std::string> logLines;
// Times (ms) of the event scheduler's report calls.
extern std::vector<uint32_t> reportTicks;

struct State {
  uint8_t stlFitted = 0;
  uint8_t localM10 = 0;
  uint8_t usbEnabled = 0;
  uint8_t sleepMode = 0;
  uint8_t serialMode = 0;
  uint64_t utc = 0;
  uint32_t reportWorkMs = 0;  // time gnssReportProcess takes
  float pcbTemp = 25.0f;
  float mcuTemp = 30.0f;
  const char* names[3] = {"111", "222", "333"};
};
extern State state;

void reset();
// Calls recorded so far whose name starts with `prefix`, in order.
std::vector<std::string> callsStartingWith(const std::string& prefix);

}  // namespace core_fakes
