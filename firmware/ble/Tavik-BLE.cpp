// Interim bodies: the BLE link is not built yet.
#include "Tavik-BLE.h"

#include "core/task-map.h"

void bleInit(UART_HandleTypeDef*) {}
void bleDeinit() {}
void bleSelfTest(json_object*) {}
void bleOutCmplt() {}
void bleRxStartDMAReceive() {}

// Task entries: never created while the module is interim.
void bleTask(void*) {
  osThreadExit();
}
void bleMsgPump(void*) {
  osThreadExit();
}
