// Message store: the six message queues, their records in RAM with payloads in
// PSRAM, the message checksum (CRC-16/XMODEM on the CRC unit) and the history
// of sent messages with its housekeeping task.
//
// A message is one MsgRecord from the kernel heap that owns one PSRAM block
// holding the payload. Payloads are reached only through
// msgUtil_readRamBlock/msgUtil_writeRamBlock. Every stored payload ends with
// its CRC, high byte first, so the CRC over an intact payload is 0.
//
// Queue operations do nothing and return 0 (or null) until msgUtil_init has
// run. None of them may be called from an interrupt.
#pragma once

#include <cstdint>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"
#include "storage/alloc-QSPI-RAM.h"

struct MsgQueueHeader;

// Outcome of a mobile-originated message: its id when acknowledged, minus the
// id when it failed or expired, minus the modem's response code when refused.
using MsgOutcomeCallback = void (*)(std::int32_t outcome);

// One message. Zeroed when made; the fields keep this order.
struct MsgRecord {
  std::uint32_t topic;          // Iridium topic (247 = management)
  std::int32_t modemMsgId;      // modem's id, -1 until named, 0 in the history
  std::uint32_t length;         // payload bytes in PSRAM incl. a trailing CRC
  std::uint32_t requestRef;     // modem originate request reference (1-100)
  std::uint8_t* workBuffer;     // optional kernel-heap scratch, owned here
  MsgOutcomeCallback callback;  // told the outcome of an MO message, or null
  std::uint32_t id;             // store id, 1-65535
  std::uint32_t expiry;         // UTC seconds: drop unsent / purge from history
  std::uint32_t status;         // MsgStatus code
  std::uint32_t statusTime;     // UTC seconds of the last status change
  std::uint8_t priority;        // 1 = head of its queue, may use the reserve
  std::uint8_t deviceCrc;       // 1 = the terminal appended the CRC
  std::uint8_t inProgress;      // 1 while the satellite pump handles it
  MsgRecord* next;              // links within the record's queue
  MsgRecord* prev;
  QspiRamBlock* psramBlock;  // payload region, null once freed
  MsgQueueHeader* queue;     // queue the record is linked into, or null
  std::uint8_t cancelled;    // 1 = deleted while the satellite pump held it
};

// Status codes of mobile-originated messages.
inline constexpr std::uint32_t kMsgStatusQueued = 1;
inline constexpr std::uint32_t kMsgStatusSending = 2;
inline constexpr std::uint32_t kMsgStatusExpired = 3;
inline constexpr std::uint32_t kMsgStatusDeleted = 4;
inline constexpr std::uint32_t kMsgStatusFinal = 5;

// Bytes at the top of the PSRAM pool that only priority messages may use.
inline constexpr std::uint32_t kMsgPriorityReserve = 100002;
// Most records the history keeps; the oldest go first.
inline constexpr std::uint32_t kMsgHistoryLimit = 1000;
// Largest piece of payload msgUtil_getCrc reads into the work buffer at once.
inline constexpr std::uint32_t kMsgCrcPiece = 512;

// One queue. Statically allocated; `bytes` is the sum of the members' lengths.
struct MsgQueueHeader {
  MsgRecord* head;
  MsgRecord* tail;
  std::uint32_t bytes;
  std::uint32_t count;
  osMutexId_t mutex;  // null until msgUtil_init
};

extern MsgQueueHeader moMsgLst;     // MO messages waiting for the satellite
extern MsgQueueHeader mtMsgLst;     // MT messages waiting for the host
extern MsgQueueHeader cdmMsgLst;    // received management messages (topic 247)
extern MsgQueueHeader bleMoMsgLst;  // messages to send to the BLE peer
extern MsgQueueHeader bleMtMsgLst;  // messages received from the BLE peer
extern MsgQueueHeader sntMsgLst;    // history of MO messages, no payloads

// ---- making and freeing ----

// Makes a zeroed record with a PSRAM block of length + 2 bytes (room for a
// CRC) and, when workBufferLength is non-zero, a work buffer of that size.
// Modem id -1, status time now, expiry now + the default time-to-live, the
// next store id. A normal message is refused while 100002 bytes or less of the
// pool would remain; a priority one may use them. Returns null when the heap,
// the pool or the reserve runs short; nothing is left allocated then.
[[nodiscard]] MsgRecord* msgUtil_createMsg(std::uint32_t length, std::uint8_t priority,
                                           std::uint32_t workBufferLength);

// Frees the work buffer and the PSRAM block of a record in no queue; the
// record itself stays with the caller, who frees it (vPortFree). Null is
// ignored.
void msgUtil_discard(MsgRecord* record);

// Sets status and status time (now). Null is ignored.
void msgUtil_updateStatus(MsgRecord* record, std::uint32_t status);

// ---- payload access (offsets within the block) ----

// Copies length bytes to the block at offset. Returns length, or -1 when
// offset + length exceeds the block or the PSRAM copy failed; a write beyond
// the block writes nothing.
std::int32_t msgUtil_writeRamBlock(QspiRamBlock* block, std::uint32_t offset, const void* source,
                                   std::uint32_t length);
// The same, for the writers of large reports.
std::int32_t msgUtil_writeRamLargeBlock(QspiRamBlock* block, std::uint32_t offset,
                                        const void* source, std::uint32_t length);
// Copies length bytes from the block at offset. Returns length, or -1 when
// offset + length exceeds the block or the PSRAM copy failed.
std::int32_t msgUtil_readRamBlock(QspiRamBlock* block, std::uint32_t offset, void* destination,
                                  std::uint32_t length);

// ---- mobile-originated queue (moMsgLst) ----

// Queues a record in no queue: status 1, status time now, work buffer freed,
// linked at the head when it has priority, else at the tail. Returns 1, or 0
// when the store is not initialised or the record is null or already queued.
std::uint8_t msgUtil_addMoMsg(MsgRecord* record);
// Called after each record queued, so the satellite pump can sleep until
// there is work instead of polling.
void msgUtil_setMoNotify(void (*notify)());
// Head record, marked in progress under the lock; null when empty.
MsgRecord* msgUtil_getMoMsgHead();
// The satellite pump's take of the head: marked in progress and held, so that
// deletes spare it and mark it cancelled instead until the pump lets go
// (msgUtil_releaseMoMsg, or msgUtil_deleteMoMsg with a final status). One
// record is held at a time; null when the queue is empty or one is held.
MsgRecord* msgUtil_takeMoMsgHead();
// The pump lets go of its held record: it stays queued for another try (1),
// or, when a delete came meanwhile, moves to the history with status 4 (0).
std::uint8_t msgUtil_releaseMoMsg(MsgRecord* record);
// Whether a queued record's expiry has passed. Expiries counted while the
// clock read 0 are first rebased onto the clock's first valid reading; with
// the clock not set nothing has expired.
std::uint8_t msgUtil_isMoExpired(MsgRecord* record);
// The record with store id `id` in moMsgLst, or null.
MsgRecord* msgUtil_getMoMsg(std::uint32_t id);
// Member count / payload bytes, read without the lock.
std::uint32_t msgUtil_getMoCount();
std::uint32_t msgUtil_getMoSize();
// Moves a record of moMsgLst to the history with `status`, freeing its
// payload. Returns 1, or 0 when the store is not initialised or the record is
// not in moMsgLst (then nothing changes). A delete (status 4) of the record
// the pump holds only marks it cancelled (returns 1); the pump settles it.
std::uint8_t msgUtil_deleteMoMsg(MsgRecord* record, std::uint32_t status);
// Moves every message of `topic` to the history with status 4; the record the
// pump holds is marked cancelled instead. Returns 1 when no message of another
// topic was met, else 0.
std::uint8_t msgUtil_deleteMoMsgsTopic(std::uint32_t topic);
// Moves every message to the history with status 4, the held record marked
// cancelled instead; with keepBusyCdm non-zero a topic-247 message in
// progress (or held) stays queued untouched. Returns 1, or 0 when the store
// is not initialised.
std::uint8_t msgUtil_deleteMoLst(std::uint8_t keepBusyCdm);

// ---- the other queues ----
// Add: as msgUtil_addMoMsg but status is left alone. Delete: unlinks the
// record and frees its work buffer, PSRAM block and the record itself; 0 when
// the record is not in that queue. Head: read without the lock, not marked.
// Delete all: frees every member. All return 1 on success, 0 when the store is
// not initialised.

std::uint8_t msgUtil_addMtMsg(MsgRecord* record);
std::uint8_t msgUtil_deleteMtMsg(MsgRecord* record);
MsgRecord* msgUtil_getMtMsgHead();
std::uint8_t msgUtil_deleteMtLst();
std::uint32_t msgUtil_getMtCount();
std::uint32_t msgUtil_getMtSize();
// Frees every MT message of `topic`; 1 when no other topic was met, else 0.
std::uint8_t msgUtil_deleteMtMsgsTopic(std::uint32_t topic);

std::uint8_t msgUtil_addCdmMsg(MsgRecord* record);
// Called after each record added to the management list, so its task can
// sleep until there is work instead of polling.
void msgUtil_setCdmNotify(void (*notify)());
std::uint8_t msgUtil_deleteCdmMsg(MsgRecord* record);
MsgRecord* msgUtil_getCdmMsgHead();
std::uint8_t msgUtil_deleteCdmLst();

std::uint8_t msgUtil_addMoBleMsg(MsgRecord* record);
std::uint8_t msgUtil_deleteMoBleMsg(MsgRecord* record);
MsgRecord* msgUtil_getMoBleMsgHead();
std::uint8_t msgUtil_deleteMoBleLst();

std::uint8_t msgUtil_addMtBleMsg(MsgRecord* record);
std::uint8_t msgUtil_deleteMtBleMsg(MsgRecord* record);
MsgRecord* msgUtil_getMtBleMsgHead();
std::uint8_t msgUtil_deleteMtBleLst();

// History: filled only by moving records out of moMsgLst.
std::uint8_t msgUtil_deleteSntLst();
// The history record with store id `id`, or null; waits while a purge runs.
MsgRecord* msgUtil_getSntMsg(std::uint32_t id);

// ---- checksum ----

// Writes the CRC of buffer[0..length) at buffer[length], high byte first, and
// returns length + 2. The buffer must have room for the two bytes. Before
// initialisation the two bytes are 0.
std::uint32_t msgUtil_AppendCrc(std::uint8_t* buffer, std::uint32_t length);
// CRC over the record's payload (length bytes in PSRAM), read through its work
// buffer in pieces of at most 512 bytes: the work buffer must hold
// min(length, 512) bytes. Returns the CRC, or -1 when there is no work buffer,
// the store is not initialised or the PSRAM read failed.
std::int32_t msgUtil_getCrc(MsgRecord* record);
// Start (Calculate) or continue (Accumulate) a CRC of `length` bytes on the CRC
// unit, serialised by the CRC mutex. Return the CRC, or 0 before
// initialisation.
std::uint32_t msgUtil_TsCrcCalculate(CRC_HandleTypeDef* hcrc, const void* data,
                                     std::uint32_t length);
std::uint32_t msgUtil_TsCrcAccumulate(CRC_HandleTypeDef* hcrc, const void* data,
                                      std::uint32_t length);

// ---- others ----

// Next modem request reference: 2, 3, ..., 100, 1, 2, ...
std::uint32_t msgUtil_getRefId();

// Zeroes the queues, creates their mutexes and the CRC mutex and starts
// msgUtilTask. Called once by the modem task before anything is queued; puts
// every counter of the store back to its starting value.
void msgUtil_init();

// Housekeeping task: every 10 s drops the oldest history records beyond 1000
// and, once the clock is set, the expired ones.
void msgUtilTask(void* argument);
