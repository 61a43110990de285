// Interim bodies: positioning is not built yet. The clock reads as unset, so
// no location report is ever scheduled.
#include "Tavik-GNSS.h"

#include "core/task-map.h"

void gnssInit(UART_HandleTypeDef*, UART_HandleTypeDef*, RTC_HandleTypeDef*) {}
void gnssDeinit() {}
uint64_t gnssRtcGetUtc() {
  return 0;
}
char* gnssGetPositionJson() {
  return nullptr;
}
void gnssReportInit() {}
void gnssReportProcess(uint64_t) {}
void gnssSelfTest(json_object*) {}
void gnssRxTerminatingCharacter() {}
void gnssRxStartDMAHandler() {}

// Task entries: never created while the module is interim.
void gnssRxTask(void*) {
  osThreadExit();
}
void gnssCullCacheTask(void*) {
  osThreadExit();
}
void gnssRxDmaPollTask(void*) {
  osThreadExit();
}
void gnssUbxRxTask(void*) {
  osThreadExit();
}
void gnssNmea2000Task(void*) {
  osThreadExit();
}
