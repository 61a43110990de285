// Iridium IMT modem: life cycle and identity. Only the calls other modules
// make are shown here.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "stm32l4xx_hal.h"

// Records the UARTs and the mode; creates the modem task on the first call
// only. Called by tasksUp with mode 1.
void iridiumInit(UART_HandleTypeDef* uart, UART_HandleTypeDef* second, uint8_t mode);
// Stops the modem's activity (mode 0) before a reset; the task stays.
void iridiumDeinit();

// Identity texts as reported by the modem; empty until it has said them.
// Never null.
const char* iridGetImei();
const char* iridGetSerial();
const char* iridGetIccId();
// Modem firmware version word: 0 major, 1 minor, 2 patch; 0 for any other.
int32_t iridGetFwVersion(uint8_t index);

// The fix store stored a new fix (the modem's position is refreshed from it).
void iridSetUpdateFix();

// Adds the "Iridium" member to the self-test report.
void iridSelfTest(json_object* report);

// Interrupt hooks of UART4: character match (carriage return) and the
// restart of reception after a UART error.
void iridRxTerminatingCharacterA();
void iridRxStartDMAHandlerA();
