// The BLE module link: the module's power and reset lines, the USART1 byte
// transport the host library runs on, the BLE task that serves the module
// and the pump that sends management responses to the phone in chunks, and
// the reassembly of the messages the phone writes.
//
// Over BLE a stored message (encoded envelope and its CRC) travels behind a
// 2-byte big-endian length L (the stored length less 2), in chunks of at
// most 100 bytes.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "msgstore/msgUtil.h"
#include "stm32l4xx_hal.h"

// With a UART handle, starts the BLE task (which powers the module as the
// configuration says). Called by tasksUp.
void bleInit(UART_HandleTypeDef* uart);
// Stops the BLE tasks and the UART and powers the module down. Called before
// a reset.
void bleDeinit();
// Adds the "BLE" member to the self-test report.
void bleSelfTest(json_object* report);
// The module application's major (0), minor (1), patch (2); 0 otherwise or
// while unknown.
std::uint32_t bleGetFwVersion(int i);
// Whether a module firmware update runs.
std::uint8_t bleIsUpdating();

// Interrupt hooks of USART1: transmit complete; the receive DMA wrapped its
// ring; a UART error (reception restarts, unread bytes dropped).
void bleOutCmplt();
void bleRxDmaWrapped();
void bleRxStartDMAReceive();

// For the management task serving BLE: the oldest request of the phone now
// connected (requests of a link that ended are deleted on the way), or null.
// The caller deletes it from the BLE terminated list when done.
MsgRecord* bleMtRequestHead();
// Queues the response to the request last taken with bleMtRequestHead for
// the phone. Returns 1, or 0 when that phone is gone (the caller discards
// the record).
std::uint8_t bleQueueResponse(MsgRecord* record);

// Task entries (task map).
void bleTask(void* argument);
void bleMsgPump(void* argument);
