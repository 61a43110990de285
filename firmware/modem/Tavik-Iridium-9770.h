// Iridium IMT modem: the JSPR link on UART4 and the modem's life cycle
// (power, API version, identity, SIM, provisioning, signal, restarts).
// Only the calls other modules make are shown here.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

// ---- control ----

// Records the UARTs and the mode (0 off, 1 normal, 2 loopback); creates the
// modem task on the first call only. Called by tasksUp with mode 1.
void iridiumInit(UART_HandleTypeDef* uart, UART_HandleTypeDef* second, uint8_t mode);
// Stops the modem's activity (mode 0) before a reset; the task stays.
void iridiumDeinit();
// Asks the modem task to power the modem down and up again two seconds
// later; the restart is counted. Returns at once (any task, also the timer
// task): osOK once asked.
osStatus_t iridiumRestart();
// Like a restart, into `mode` (2 loopback, 1 normal) half a second later;
// not counted. Returns 0.
int32_t iridSetLoopback(uint8_t mode);

// The fix store stored a new fix (the modem's position is refreshed from it).
void iridSetUpdateFix();

// ---- requests (the modem task and the message pumps) ----

// A response to a request: its status code (200, 400-420, 500) and the
// whole line as a kernel heap block the caller frees with iridFreeJspr.
// Code 0 and text null when no response came.
struct jsprResp {
  int32_t code;
  char* text;
};
// Send GET (members null) or PUT with `members` (JSON members without the
// outer braces) and wait up to three seconds for the response naming the
// command. One request at a time; blocks the calling task.
jsprResp iridGetJspr(uint8_t command);
jsprResp iridPutJspr(uint8_t command, const char* members);
void iridFreeJspr(jsprResp* response);

// ---- raw reception (the modem firmware update) ----

// Switches the receive path to raw bytes: no more lines are cut.
void iridSetRawMode();
// Bytes received and not yet read in raw mode.
uint32_t iridGetRxQSize();
// The next raw byte; 0 when there is none.
uint8_t iridGetRxChar();
// 1 if bytes were lost because the reader fell a whole ring behind since the
// last call (the unread bytes are then skipped); clears the report.
uint8_t iridGetRxOverrun();

// ---- what the modem reported ----

// Identity texts; empty until the modem has said them. Never null; a text
// stays valid until the modem reports the same field twice more.
const char* iridGetImei();
const char* iridGetSerial();
const char* iridGetIccId();
const char* iridGetHwVersion();
// Modem firmware version word: 0 major, 1 minor, 2 patch; 0 for any other.
int32_t iridGetFwVersion(uint8_t index);
// Active JSPR API version: major * 10000 + minor * 100 + patch.
uint32_t iridGetApiVersion();
int32_t iridGetSignalBars();
int32_t iridGetSignalLevel();
// "provisioning_valid", "fully_compatible", "voice", "packet_data",
// "messaging", in that order.
struct IridProvisioningStatus {
  uint8_t provisioningValid;
  uint8_t fullyCompatible;
  uint8_t voice;
  uint8_t packetData;
  uint8_t messaging;
};
IridProvisioningStatus iridGetProvisioningStatus();
// 1 while topics or data services are known (the message pumps run).
uint8_t iridIsOnline();

// Topic id of the index-th provisioned topic, its name copied into `name`
// (NUL-terminated, cut to `nameSize`; empty when the list has no
// "provisioning" array); 0 with no topic list, an index out of range or an
// entry without "topic_id". `name` may be null.
int32_t iridGetProvisionedTopic(uint32_t index, char* name, size_t nameSize);
// Per-topic message counters, in the order of the provisioned topics.
struct IridMsgStats {
  uint32_t topic;
  uint32_t moFinished;
  uint32_t moExpired;
  uint32_t mtReceived;
  uint32_t mtFailed;
};
// Copies the index-th entry into `out`: 1, or 0 when there is none.
uint8_t iridGetTopicStats(uint32_t index, IridMsgStats* out);
// Index of `topic` in the statistics, or -1.
int32_t iridGetTopicNdx(uint32_t topic);
// Counts one received MT message for `topic` (nothing for an unknown topic).
void iridIncMtMsgs(uint32_t topic);
// False for the topics the terminal never sends on (125, 232, 247, 378, 383,
// 384), true for every other.
bool iridIsMoAllowed(uint32_t topic);
// Modem restarts since the system started.
uint32_t iridGetModemRestarts();

// ---- the message pumps ----

// The host took delivery of an MT message of `bytes` payload bytes (its
// trailer not counted). Only counted: nothing else depends on it.
void iridImtAckedBytes(uint32_t bytes);
// Payload bytes acknowledged by the host since the system started.
uint64_t iridGetImtAckedBytes();

// Adds the "Iridium" member to the self-test report.
void iridSelfTest(json_object* report);

// ---- interrupt hooks of UART4 ----

// Character match (carriage return): wakes the framer.
void iridRxTerminatingCharacterA();
// A line error stopped reception: the framer restarts it from an empty ring.
void iridRxStartDMAHandlerA();
