// Interim bodies: analog sampling is not built yet; the MCU temperature reads
// as not yet calibrated.
#include "Brio-integIO.h"

#include "core/task-map.h"

void brioIntegIoInit() {}
void brioIntegIoDeinit() {}
void brioIntegIoSelfTest(json_object*) {}
float brioIo_getMcuTemp() {
  return 0.0f;
}

// Task entries: never created while the module is interim.
void brioIntegIoTask(void*) {
  osThreadExit();
}
