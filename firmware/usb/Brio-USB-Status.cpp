// Interim body: the status screen is not built yet.
#include "Brio-USB-Status.h"

#include "core/task-map.h"

void brioUsbStatusInit() {}

// Task entries: never created while the module is interim.
void brioUsbStatusTask(void*) {
  osThreadExit();
}
