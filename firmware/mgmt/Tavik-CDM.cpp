// Interim bodies: remote management is not built yet.
#include "Tavik-CDM.h"

#include "core/task-map.h"

void cdmInit() {}
void cdmDeinit() {}

// Task entries: never created while the module is interim.
void cdmImtTask(void*) {
  osThreadExit();
}
void cdmBleTask(void*) {
  osThreadExit();
}
void cdmMoTransferPump(void*) {
  osThreadExit();
}
