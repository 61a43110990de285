// Interim bodies of the AT engine: the port stays silent.
#include "user-serial.h"

#include "core/task-map.h"

UART_HandleTypeDef* thisUartHandle = nullptr;
uint8_t bSerialEnabled = 0;
volatile uint8_t userSerialPortMode = kPortModeCommand;
volatile uint8_t userSerialAtSource = kAtSourceSerial;
uint8_t userSerialRxBuffer[kUserSerialRxRingSize];
volatile uint32_t userSerialRxQHead = 0;
volatile uint32_t userSerialRxQTail = 0;
volatile uint32_t userSerialRxQSize = 0;
char userSerialRxMsg[kUserSerialLineSize];
volatile uint32_t cdcLen = 0;
char userSerialTxMsg[kUserSerialTxSize];
osSemaphoreId_t userSerialRxSemaphore = nullptr;
osSemaphoreId_t userSerialSendingSem = nullptr;
osEventFlagsId_t userSerialFlags = nullptr;
osTimerId_t userSerialTimRingRepeat = nullptr;
osTimerId_t userSerialTimBinDataTimeout = nullptr;
volatile uint32_t userSerialToken = 0;
volatile uint32_t userSerialTokenValid = 0;

const AtCmd atCmds[kAtCmdCount] = {};

void userSerialInit(UART_HandleTypeDef*) {}
void userSerialDeinit() {}
uint8_t userSerialSetMode(uint8_t) { return 1; }
void userSerialRxIRQHandler(UART_HandleTypeDef*) {}
void userSerialRxStartReceive() {}
void userSerialOutCmplt() {}
uint8_t* userSerialGetGetReceiveBuffer(uint32_t, uint32_t* outLen) {
  *outLen = 0;
  return nullptr;
}
void userSerialCdcReceived(uint32_t) {}
uint32_t userSerialGetRxQSize() { return 0; }
uint8_t userSerialGetRxChar() { return 0; }
void userSerialForwardPacket(const uint8_t*, uint32_t) {}
int32_t userSerialSendResponse(const char*, ...) { return 0; }
int32_t serialPassThruProcess(const char*, uint32_t) { return 0; }
void userSerialTask(void*) { osThreadExit(); }
void userSerialRxTask(void*) { osThreadExit(); }
