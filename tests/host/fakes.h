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
  uint32_t defaultTopic = 244;
  uint32_t ttl = 86400;
  uint8_t nmeaFwd = 0;
  uint8_t canFitted = 0;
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

// The modem's provisioned topics and their counters (moFinished, moExpired,
// mtReceived, mtFailed), in the list's order.
struct Topic {
  uint32_t id;
  std::string name;
  uint32_t counters[4];
};
extern std::vector<Topic> topics;
// Modes asked of the modem (iridSetLoopback) and its restarts.
extern std::vector<uint8_t> modemModes;
extern int modemRestarts;
// Byte counts the host acknowledged, per +IMTA.
extern std::vector<uint32_t> ackedBytes;
// Whether a USB host has configured the port (for the ring).
extern bool usbPortReady;
// UTC seconds of the clock.
extern uint64_t utc;
// The PSRAM behind the copy routines.
extern std::vector<uint8_t> psram;
// How long each PSRAM write keeps its task (a slow part), ms.
extern uint32_t psramWriteDelayMs;

void reset();
// Raises the serial-settings change flag on the command task, as the
// configuration setter does.
void notifySerialChange();

}  // namespace host_fakes
