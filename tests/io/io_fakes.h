// The configuration the I/O modules read, set by the tests, and the core's
// peripheral handles; a registered thread gets the change flags through
// raiseFlag.
#pragma once

#include <array>
#include <cstdint>

#include "cmsis_os2.h"

namespace io_fakes {

struct Channel {
  uint8_t mode = 0;
  float thres = 1.5f;
  float hyst = 0.1f;
  uint32_t filter = 10;
  uint32_t period = 0;
  uint8_t outConf = 0;
};
struct Config {
  std::array<Channel, 4> channels{};
  uint8_t sensorsEnabled = 1;
};
extern Config config;
extern osThreadId_t registered[4];
extern unsigned registeredCount;
extern unsigned reportEvents;

void reset();
// Sets `flag` on every registered thread, as a section setter does.
void raiseFlag(uint32_t flag);
// The report event the management subsystem registers; counts its calls.
uint8_t countReportEvent();

}  // namespace io_fakes
