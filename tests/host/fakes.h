// Collaborators of the AT engine for in-process tests: the configuration,
// the modem identity, the USB transmit path and the task map. Each test sets
// what it needs and reads back what the engine did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host_fakes {

struct Config {
  uint8_t serialEnabled = 1;
  uint8_t mode = 0;
  uint32_t baud = 115200;
  uint32_t parity = 0;
  uint32_t stopBits = 0;
  uint8_t emu9603 = 0;
  uint8_t relayEnabled = 0;
  const char* variant = "TernRELAY-PRO";
  const char* names[3] = {"alpha", "bravo", "charlie"};
};
extern Config config;

extern const char* imei;
// Runs inside iridGetImei, i.e. in the +CGSN handler on the receive task.
extern std::function<void()> onImeiRead;
// Bytes handed to cdcUtilTransmit, per call.
extern std::vector<std::string> usbOut;
// Whether cdcUtilTransmit reports a configured device.
extern bool usbConfigured;
// Lines offered to the CAN frame intake.
extern std::vector<std::string> canLines;
// Lines appended to the application log.
extern std::vector<std::string> appLog;

void reset();
// Raises the serial-settings change flag on the command task, as the
// configuration setter does.
void notifySerialChange();

}  // namespace host_fakes
