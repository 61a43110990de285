// In-process rig for the storage code: a fresh kernel on the virtual clock,
// the W25Q and IS66 models on the OCTOSPI stand-in, doubles of the neighbours
// the storage code calls (watchdog, USB interrupt mask, UTC, system reset),
// and a way to run firmware code on a task. Used by the tests and the
// benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "is66_model.h"
#include "stm32l4xx_hal.h"
#include "w25q_model.h"

namespace storage_test {

// What the doubles saw.
struct Doubles {
  std::uint64_t watchdogReloads = 0;
  int usbMaskDepth = 0;  // disables minus enables
  // The USB interrupt as the hardware has it: one switch, not a count, so
  // whichever task enables last decides.
  bool usbMasked = false;
  std::uint64_t usbMaskCalls = 0;
  std::uint64_t utc = 0;
  std::string resetReason;  // set by tavDefaultSystemReset
  std::uint64_t resets = 0;
  std::vector<std::string> kernelChecks;  // failed kernel checks (bad handle, wrong context)
};
Doubles& doubles();

// Puts every storage static back to its power-on value and starts a fresh,
// initialised kernel at virtual time 0 (the statics' kernel objects lived in
// the old one). A failed kernel check is recorded in doubles().kernelChecks
// instead of aborting.
void freshStorage();

// Runs `fn` on a firmware task and drives virtual time until it returns;
// false if `limitMs` of virtual time passed first or the task ended another
// way (tavDefaultSystemReset ends it).
bool onTask(const std::function<void()>& fn, std::uint64_t limitMs = 600'000);

// The OCTOSPI handle as the peripheral layer sets it up.
OSPI_HandleTypeDef& ospi();

// The flash's chip erase shortened to 2 s so that tests that rebuild a
// volume do not spend a virtual minute; the other timings stay typical.
sim::W25qModel::Timing fastTiming();

// The board's two memories on the port.
struct Memories {
  std::unique_ptr<sim::W25qModel> flash;
  std::unique_ptr<sim::Is66Model> psram;
  // An erased in-memory flash (or the image file at `imagePath`) and a PSRAM.
  explicit Memories(const std::string& imagePath = "");
  ~Memories();
  Memories(const Memories&) = delete;
  Memories& operator=(const Memories&) = delete;
  void removePsram();
};

// Mounts both volumes as start-up does (on a task); lfsQspiBdInit's result,
// or 1 if the task did not finish (reset or time-out).
int initVolumes(std::uint8_t formatAllowed = 1);

// Whole-file helpers on volume A (task context).
bool writeFile(const char* path, const std::string& content);
bool readFile(const char* path, std::string* content);

// Runs `body` in a forked child (a boot with pristine statics); its return
// value is the exit status. Returns the status, or 100 + signal number if the
// child crashed.
int inChild(const std::function<int()>& body);

}  // namespace storage_test
