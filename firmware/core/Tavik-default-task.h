// The supervisor: start-up steps, the once-a-second watch (reboot requests,
// deep sleep, heap, temperature), reset causes, the up-time clock, the
// watchdog and the version readers.
#pragma once

#include <cstdint>

extern "C" {
// Free kernel heap as last measured by the supervisor (at start and once a
// second); the heap allocator refuses requests against it.
extern uint32_t currFreeHeap;
// Requests a reboot; the supervisor carries it out within one second. Any
// task may call it.
void reboot(void);
}

// Reset cause codes (getResetCause).
enum : uint8_t {
  kResetUnknown = 0,
  kResetLowPower = 1,
  kResetWatchdog = 2,
  kResetSoftware = 3,
  kResetPowerOn = 4,
  kResetPin = 5,
  kResetBrownOut = 6,
};

// Reboot request: 0 none, 1 reboot requested, 2 supply lost.
enum : uint8_t { kResetTypeNone = 0, kResetTypeReboot = 1, kResetTypeSupplyLost = 2 };

extern uint8_t resetCause;  // recorded once at reset
extern uint8_t eResetType;
extern uint8_t eSleepMode;       // 0 no sleep, 2 deep sleep
extern uint8_t bSleepState;      // wake input as last read, 1 = high
extern uint8_t bLastSleepState;  // 1 while the modules are up under deep-sleep control
extern uint8_t bStarveWatchdog;
// Seconds since start; written by the up-time timer only.
extern uint64_t upTimeSecs;

// The supervisor task body; never returns.
[[noreturn]] void tavDefaultTask();

// Records resetCause from the reset flags (low-power, watchdog, software,
// brown-out as a power-on, reset pin alone; first found wins) and clears
// them; first thing in main.
void getResetCause();
// The name of resetCause, e.g. "WATCHDOG RESET".
const char* getResetCauseName();

// The 100 ms up-time timer callback (kernel timer task).
void upTimer(void* argument);
// |low 32 bits of upTimeSecs - t|.
uint32_t upTimeSecDiff(uint32_t t);

// Logs "Reboot requested from: <reason>", takes the modules down and resets
// the microcontroller at once. Runs in the caller's task.
[[noreturn]] void tavDefaultSystemReset(const char* reason);
// Stops feeding the watchdog: the terminal resets within 4 s.
void tavDefaultStarveWatchdog();
// Refreshes the independent watchdog unless it is being starved. Called by
// the idle hook and inside every loop that may run for seconds.
void WatchdogReload();

// Sets eSleepMode; returns 1 for a mode 0..2, else 0 (unchanged).
uint8_t sleepModeSet(uint8_t mode);

// Bootloader version word (0 major, 1 minor, 2 patch); 0 for other indices.
int32_t blGetFwVersion(uint8_t index);
// Application version word from the application header (0 major, 1 minor,
// 2 patch); an erased word reads 99; 0 for other indices.
int32_t tavDefaultGetAppVer(uint8_t index);

// The temperature watch of the periodic loop: logs "PCB Temperature high"
// above 70.0 and "MCU Temperature high" above 100.0 once each, again only
// after falling below 65.0 / 95.0. Clear forgets both.
void tavDefaultTemperatureCheck();
void tavDefaultTemperatureClear();

// The module shut-down chain (indicators ... management), then bTasksUp = 0.
void tavDefaultModulesDown();
