// The supervisor (start-up steps and periodic watch). Interim: the start-up
// brings the modules up and the loop carries out reboot requests.
#include "Tavik-default-task.h"

#include "freertos.h"
#include "main.h"

extern "C" {
uint32_t currFreeHeap = 0;
}
uint8_t resetCause = 0;
uint8_t eResetType = 0;
uint8_t eSleepMode = 0;
uint8_t bSleepState = 0;
uint8_t bLastSleepState = 0;
uint8_t bStarveWatchdog = 0;
uint64_t upTimeSecs = 0;

extern "C" void reboot(void) { eResetType = kResetTypeReboot; }

void WatchdogReload() {
  if (!bStarveWatchdog) HAL_IWDG_Refresh(&hiwdg);
}

void tavDefaultStarveWatchdog() { bStarveWatchdog = 1; }

void getResetCause() {}
const char* getResetCauseName() { return "UNKNOWN"; }
void upTimer(void*) {}
uint32_t upTimeSecDiff(uint32_t t) {
  const uint32_t now = static_cast<uint32_t>(upTimeSecs);
  return now > t ? now - t : t - now;
}
uint8_t sleepModeSet(uint8_t mode) {
  if (mode > 2) return 0;
  eSleepMode = mode;
  return 1;
}
int32_t blGetFwVersion(uint8_t) { return 0; }
int32_t tavDefaultGetAppVer(uint8_t) { return 0; }
void tavDefaultModulesDown() { bTasksUp = 0; }

void tavDefaultSystemReset(const char*) {
  tavDefaultModulesDown();
  NVIC_SystemReset();
  for (;;) {
  }
}

void tavDefaultTask() {
  currFreeHeap = xPortGetFreeHeapSize();
  tasksUp();
  for (;;) {
    if (eResetType != 0) tavDefaultSystemReset("tavDefaultTask");
    osDelay(1000);
  }
}
