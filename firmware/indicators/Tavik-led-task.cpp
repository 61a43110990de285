// Interim bodies: the indicator tasks are not built yet.
#include "Tavik-led-task.h"

#include "core/task-map.h"

void indicatorsInit() {}
void indicatorsDeinit() {}
void indicatorsIridState(uint8_t) {}

// Task entries: never created while the module is interim.
void indicatorTask(void*) {
  osThreadExit();
}
void buzzerTask(void*) {
  osThreadExit();
}
