// Interim bodies: the modem link is not built yet; identity reads as empty.
#include "Tavik-Iridium-9770.h"

#include "core/task-map.h"

void iridiumInit(UART_HandleTypeDef*, UART_HandleTypeDef*, uint8_t) {}
void iridiumDeinit() {}
const char* iridGetImei() {
  return "";
}
const char* iridGetSerial() {
  return "";
}
const char* iridGetIccId() {
  return "";
}
int32_t iridGetFwVersion(uint8_t) {
  return 0;
}
void iridSetUpdateFix() {}
void iridSelfTest(json_object*) {}
void iridRxTerminatingCharacterA() {}
void iridRxStartDMAHandlerA() {}

// Task entries: never created while the module is interim.
void iridTask(void*) {
  osThreadExit();
}
void iridMoSegPump(void*) {
  osThreadExit();
}
void iridImtMsgPump(void*) {
  osThreadExit();
}
void iridRxTaskA(void*) {
  osThreadExit();
}
void iridRxDmaPollTaskA(void*) {
  osThreadExit();
}
