// Remote device management dispatcher: takes management envelopes out of the
// message store (satellite topic 247 and BLE), decodes them, runs the handler
// of their payload and queues the encoded response for the same transport;
// sends the events the terminal raises unasked and sequences the restarts
// that a reboot request asks for.
//
// A frame, incoming and outgoing alike, is the encoded envelope followed by
// its CRC-16, high byte first. Incoming CRCs are not checked here (the pumps
// check them as the message arrives).
#pragma once

#include <pb_decode.h>

#include <array>
#include <cstdint>

#include "Tallow.pb.h"
#include "cmsis_os2.h"
#include "msgstore/msgUtil.h"

using CdmEnvelope = meridia_tallow_tallow_message_t;

inline constexpr std::uint32_t kCdmTopic = 247;
inline constexpr std::uint8_t kCdmTransportSatellite = 0;
inline constexpr std::uint8_t kCdmTransportBle = 1;
// Outgoing frame buffer: at most 3030 bytes of envelope and the CRC.
inline constexpr std::uint32_t kCdmFrameBytes = 3032;
inline constexpr std::uint32_t kCdmCrcBytes = 2;

// Fills `response` (zeroed, the request's id copied) for `request` arrived on
// `transport`; returns non-zero when the response is to be sent. The report
// events call the location and I/O value handlers with `request` null.
using CdmHandler = std::uint8_t (*)(const CdmEnvelope* request, CdmEnvelope* response,
                                    std::uint8_t transport);
struct CdmHandlerRow {
  std::uint32_t tag;  // payload tag of the request
  CdmHandler handler;
};
// 44 rows, searched in order; a payload without a row gets no response.
extern const std::array<CdmHandlerRow, 44> cdmHandlerTable;

// 0 nothing pending; 3 a satellite reboot response waits for delivery; 1 it
// was delivered, the satellite task restarts 10 s later; 2 a BLE reboot was
// answered, the BLE task restarts 1 s later.
extern std::uint8_t pendingReboot;
// 1 once the modem's provisioning lists topic 247, for the life of the system.
extern std::uint8_t cdmImtTopicProvisioned;
// 1 only while the location handler runs for a location report event.
extern std::uint8_t reportEventTriggered;
// One request handled at a time, whatever its transport.
extern osSemaphoreId_t cdmHandleSem;
// Held while an outgoing management record is made and filled; taken before
// cdmHandleSem.
extern osMutexId_t cdmMsgMutex;

// Creates the semaphore and the mutex and starts "CDMImtTask" ("CDMBleTask"
// and "CDMMoTransferPump" start with the BLE link and block transfers).
// Called once by tasksUp.
void cdmInit();
// Terminates the tasks it started, deletes cdmMsgMutex and empties the BLE
// terminated list and the management list. Called before a restart.
void cdmDeinit();

// Decodes the request record's frame, runs its handler and encodes the
// response into the response record (work buffer and PSRAM block) as a
// frame: at most outputSize - 2 bytes of envelope and the CRC. Returns the
// envelope's length without the CRC, or 0 when nothing is to be sent (a
// frame of 2 bytes or less, undecodable, no handler, handler declined, too
// large to encode, heap exhausted).
std::uint32_t cmdHandleMessage(MsgRecord* request, MsgRecord* response, std::uint32_t outputSize,
                               std::uint8_t transport);

// Ask for a location report / an I/O value report. The management task
// builds and queues it on its next pass, so that the callers (the 1 s
// scheduler, the 5 ms I/O task) never wait on a request being handled.
// Returns 0 while topic 247 is not provisioned (nothing will be sent), else
// 1. Any task.
std::uint8_t cdmLocationReportEvent();
std::uint8_t cdmIoValueReportEvent();

// Delivery callback of a reboot response sent over satellite: a positive
// outcome (delivered) arms the restart; a failed or expired one does not,
// which is logged, and the terminal keeps running. A response the store
// sends again after a failure (the modem restarted) arms it once delivered.
void cdmMoRebootAck(std::int32_t outcome);

// The envelope's hook, run once a payload's tag is known and before the
// payload is decoded: the point where streamed fields get their callbacks.
bool cdmOneOfDecodeCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);

// Task entries (task map).
void cdmImtTask(void* argument);
void cdmBleTask(void* argument);
void cdmMoTransferPump(void* argument);
