// Collaborators of the GNSS module for in-process runs: the configuration,
// the application log, the PSRAM copies, the modem's new-fix notice and the
// watchdog; and a fresh kernel with the module at its power-on state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gnss_test {

struct Config {
  uint8_t gnssEnabled = 1;
  uint8_t stlFitted = 1;
  uint8_t localM10 = 1;
  uint32_t sviDuration = 0;
  uint8_t pjltstat = 0;
  uint8_t pjltsvi = 0;
  uint8_t stlMode = 1;
  uint8_t stlKalman = 2;
  uint8_t stlSens = 2;
  uint8_t stlPower = 0;
  // Kalman values: the custom ones, and one for every preset name.
  double kalman[4] = {1.0, 2.0, 3.0, 4.0};
  uint8_t kalmanValid = 1;
  double epeScale = 1.0;
  uint32_t posCompTimer = 0;
  uint32_t utcDiffLimit = 5;
  uint32_t utcDiffTimer = 0;
  uint32_t posValidityTimer = 0;
  uint8_t aisvdo = 0;
  uint8_t nmeaForward = 0;
  uint8_t canFitted = 0;
  uint8_t errorCircle = 0;
  uint8_t errorLimitCircle = 0;
  // The sentence switches, in the order GNGGA, GNRMC, GPGGA, GPRMC, GPZDA,
  // PJLTPOS (PJLTSTAT and PJLTSVI above).
  uint8_t sentences[6] = {0, 0, 0, 0, 0, 0};
};

struct Fakes {
  Config config;
  std::vector<std::string> appLog;
  unsigned fixNotices = 0;
  unsigned watchdogReloads = 0;
  unsigned psramFailNext = 0;  // the next n copies to PSRAM fail
  std::vector<uint8_t> psram = std::vector<uint8_t>(4u * 1024 * 1024, 0);
  std::string hostOut;  // what went out on the host port
};
Fakes& fakes();

// Kernel and HAL stand-ins reset (virtual time 0), the module's statics and
// the PSRAM pool at their power-on state, the fakes cleared.
void freshGnss();

// Runs `fn` on a firmware task and drives the virtual clock until it
// returns; false when it has not within `limitMs` of virtual time.
bool runOnTask(const std::function<void()>& fn, uint32_t limitMs = 10000);

// Volume A on a RAM block device, formatted and mounted afresh by
// freshGnss; files to put there and to read back.
void writeFile(const char* path, const std::string& bytes);
bool fileExists(const char* path);

// Up-time seconds follow the virtual clock in runMs and receive.
void syncUpTime();

// Drives the virtual clock for `ms` (the UARTs stop runs at each output).
void runMs(uint64_t ms);

// A receiver on UART `uart` (3: USART3 at 115200, 5: UART5 at 9600) sends
// `bytes` back to back; the clock runs until the last has arrived and 5 ms
// more.
void receive(int uart, const std::string& bytes);

}  // namespace gnss_test
