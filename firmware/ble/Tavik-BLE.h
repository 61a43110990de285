// BLE module link.
#pragma once

#include <json-c/json.h>

#include "stm32l4xx_hal.h"

// With a UART handle, starts the BLE task. Called by tasksUp.
void bleInit(UART_HandleTypeDef* uart);
// Stops the BLE task and powers the module down. Called before a reset.
void bleDeinit();
// Adds the "BLE" member to the self-test report.
void bleSelfTest(json_object* report);
// Interrupt hooks of USART1: transmit complete, restart after a UART error.
void bleOutCmplt();
void bleRxStartDMAReceive();
