#include "msgUtil.h"

#include <cstring>

#include "FreeRTOS.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "main.h"
#include "storage/lfs-qspi-bd.h"
#include "task.h"

MsgQueueHeader moMsgLst;
MsgQueueHeader mtMsgLst;
MsgQueueHeader cdmMsgLst;
MsgQueueHeader bleMoMsgLst;
MsgQueueHeader bleMtMsgLst;
MsgQueueHeader sntMsgLst;

namespace {

constexpr std::uint32_t kMgmtTopic = 247;
constexpr std::uint32_t kCrcBytes = 2;
constexpr std::uint32_t kPurgePeriodMs = 10000;
constexpr std::uint32_t kPurgeStepMs = 10;

osMutexId_t msgUtilCrcMutex;
std::uint32_t msgUtilId = 1;
std::uint32_t refIdCounter;
// The first purge after the clock is set rebases expiries made while UTC read 0.
bool purgeRebased;
// The same for the queued messages, once, when the clock is first seen valid.
bool moRebased;
// The record the satellite pump holds (msgUtil_takeMoMsgHead), or null; under
// the moMsgLst lock.
MsgRecord* moHeld;

// An expiry below this was counted from a clock that read 0: real UTC
// expiries lie after 2020, and no time-to-live reaches 50 years.
constexpr std::uint32_t kClockValidFloor = 1577836800;

constexpr osMutexAttr_t kMutexAttr = {
    .name = "neverSeen",
    .attr_bits = osMutexPrioInherit,
    .cb_mem = nullptr,
    .cb_size = 0,
};

std::uint32_t utcNow() {
  return static_cast<std::uint32_t>(gnssRtcGetUtc());
}

// Expiries stop at the end of 32-bit UTC: a configured time-to-live that
// reaches past it would otherwise wrap into the past and drop the message at
// once.
std::uint32_t laterBy(std::uint32_t utc, std::uint32_t seconds) {
  const std::uint64_t sum = std::uint64_t{utc} + seconds;
  return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

std::uint32_t expiryFrom(std::uint32_t now) {
  return laterBy(now, cfgUtilsGetUserImtDefaultTTL());
}

void freeWorkBuffer(MsgRecord* record) {
  if (record->workBuffer != nullptr) {
    vPortFree(record->workBuffer);
    record->workBuffer = nullptr;
  }
}

void freePayload(MsgRecord* record) {
  freeWorkBuffer(record);
  if (record->psramBlock != nullptr) {
    qspiRamBlockFree(record->psramBlock);
    record->psramBlock = nullptr;
  }
}

void freeRecord(MsgRecord* record) {
  freePayload(record);
  vPortFree(record);
}

// Caller holds the queue's lock.
void linkRecord(MsgQueueHeader& q, MsgRecord* record) {
  record->queue = &q;
  if (q.head == nullptr) {
    record->next = nullptr;
    record->prev = nullptr;
    q.head = record;
    q.tail = record;
  } else if (record->priority != 0) {
    record->prev = nullptr;
    record->next = q.head;
    q.head->prev = record;
    q.head = record;
  } else {
    record->next = nullptr;
    record->prev = q.tail;
    q.tail->next = record;
    q.tail = record;
  }
  q.count += 1;
  q.bytes += record->length;
}

// Caller holds the queue's lock and has checked that the record is a member.
void unlinkRecord(MsgQueueHeader& q, MsgRecord* record) {
  if (record->prev != nullptr) {
    record->prev->next = record->next;
  } else {
    q.head = record->next;
  }
  if (record->next != nullptr) {
    record->next->prev = record->prev;
  } else {
    q.tail = record->prev;
  }
  q.count -= 1;
  // A producer that changed a queued record's length must not wrap the total.
  q.bytes = q.bytes >= record->length ? q.bytes - record->length : 0;
  if (q.count == 0) {
    q.head = nullptr;
    q.tail = nullptr;
    q.bytes = 0;
  }
  record->next = nullptr;
  record->prev = nullptr;
  record->queue = nullptr;
}

// Unlinks under the lock every member that `take` selects and returns them as
// a chain through `next`, in queue order. Unlinking everything in one walk
// keeps a bulk delete linear however long the queue is. `otherMet` tells
// whether a member was left behind.
template <typename Take>
MsgRecord* detachMembers(MsgQueueHeader& q, Take take, bool& otherMet) {
  MsgRecord* first = nullptr;
  MsgRecord* last = nullptr;
  otherMet = false;
  MutexLock lock(q.mutex);
  MsgRecord* r = q.head;
  while (r != nullptr) {
    MsgRecord* next = r->next;
    if (take(*r)) {
      unlinkRecord(q, r);
      if (last == nullptr) {
        first = r;
      } else {
        last->next = r;
      }
      last = r;
    } else {
      otherMet = true;
    }
    r = next;
    WatchdogReload();
  }
  return first;
}

// Second half of the move to the history, for a record already out of
// moMsgLst. The two queue locks are never held together.
void enterHistory(MsgRecord* record, std::uint32_t status) {
  freePayload(record);
  const std::uint32_t now = utcNow();
  record->status = status;
  record->statusTime = now;
  record->expiry = expiryFrom(now);
  record->length = 0;
  record->modemMsgId = 0;
  record->requestRef = 0;
  record->inProgress = 0;
  MutexLock lock(sntMsgLst.mutex);
  linkRecord(sntMsgLst, record);
}

// The record the pump holds is never taken from under it: a delete marks it
// cancelled and the pump settles it.
template <typename Take>
std::uint8_t historyMembers(Take take) {
  bool otherMet = false;
  MsgRecord* r = detachMembers(
      moMsgLst,
      [&take](MsgRecord& m) {
        if (&m != moHeld) return take(m);
        if (take(m)) m.cancelled = 1;
        return false;
      },
      otherMet);
  while (r != nullptr) {
    MsgRecord* next = r->next;
    r->next = nullptr;
    enterHistory(r, kMsgStatusDeleted);
    r = next;
    WatchdogReload();
  }
  return otherMet ? 0 : 1;
}

template <typename Take>
std::uint8_t freeMembers(MsgQueueHeader& q, Take take) {
  bool otherMet = false;
  MsgRecord* r = detachMembers(q, take, otherMet);
  while (r != nullptr) {
    MsgRecord* next = r->next;
    freeRecord(r);
    r = next;
    WatchdogReload();
  }
  return otherMet ? 0 : 1;
}

std::uint8_t addToQueue(MsgQueueHeader& q, MsgRecord* record) {
  if (q.mutex == nullptr || record == nullptr) {
    return 0;
  }
  MutexLock lock(q.mutex);
  if (record->queue != nullptr) {
    return 0;
  }
  freeWorkBuffer(record);
  linkRecord(q, record);
  return 1;
}

std::uint8_t deleteFromQueue(MsgQueueHeader& q, MsgRecord* record) {
  if (q.mutex == nullptr || record == nullptr) {
    return 0;
  }
  {
    MutexLock lock(q.mutex);
    if (record->queue != &q) {
      return 0;
    }
    unlinkRecord(q, record);
  }
  freeRecord(record);
  return 1;
}

std::uint8_t deleteAll(MsgQueueHeader& q) {
  if (q.mutex == nullptr) {
    return 0;
  }
  freeMembers(q, [](const MsgRecord&) { return true; });
  return 1;
}

MsgRecord* findById(MsgQueueHeader& q, std::uint32_t id) {
  if (q.mutex == nullptr) {
    return nullptr;
  }
  MutexLock lock(q.mutex);
  for (MsgRecord* r = q.head; r != nullptr; r = r->next) {
    WatchdogReload();
    if (r->id == id) {
      return r;
    }
  }
  return nullptr;
}

bool looksLikeHistory(const MsgRecord& r) {
  return r.queue == &sntMsgLst && r.id < 65536 && r.length == 0 && r.modemMsgId == 0 &&
         r.requestRef == 0 &&
         (r.status == kMsgStatusExpired || r.status == kMsgStatusDeleted ||
          r.status == kMsgStatusFinal) &&
         r.inProgress == 0;
}

// One pass over the history. The lock is held for the whole walk, pauses
// included, so that status queries see the history either before or after it.
void purgeHistory() {
  MutexLock lock(sntMsgLst.mutex);
  const std::uint32_t now = utcNow();
  const bool rebase = !purgeRebased;
  purgeRebased = true;
  MsgRecord* r = sntMsgLst.head;
  while (r != nullptr && looksLikeHistory(*r)) {
    MsgRecord* next = r->next;
    // Only records that left the queue while UTC read 0 carry expiries
    // counted from zero; the others already hold real UTC seconds.
    if (rebase && r->statusTime == 0) {
      r->expiry = laterBy(r->expiry, now);
    }
    if (r->expiry < now || sntMsgLst.count > kMsgHistoryLimit) {
      unlinkRecord(sntMsgLst, r);
      freeRecord(r);
    }
    r = next;
    WatchdogReload();
    osDelay(kPurgeStepMs);
  }
}

// Messages queued while the clock read 0 carry expiries counted from zero:
// once the clock is valid they count from its first reading instead, or
// they would all expire the moment it is set.
void rebaseQueued(std::uint32_t now) {
  if (moRebased || moMsgLst.mutex == nullptr) {
    return;
  }
  MutexLock lock(moMsgLst.mutex);
  moRebased = true;
  for (MsgRecord* r = moMsgLst.head; r != nullptr; r = r->next) {
    if (r->expiry < kClockValidFloor) {
      r->expiry = laterBy(r->expiry, now);
    }
    WatchdogReload();
  }
}

// Before the clock is set nothing can be judged expired, but every message
// sent still lands in the history: without the record limit a terminal that
// never gets a time fix would fill the kernel heap with it.
void trimHistory() {
  MutexLock lock(sntMsgLst.mutex);
  while (sntMsgLst.count > kMsgHistoryLimit && looksLikeHistory(*sntMsgLst.head)) {
    MsgRecord* r = sntMsgLst.head;
    unlinkRecord(sntMsgLst, r);
    freeRecord(r);
    WatchdogReload();
    osDelay(kPurgeStepMs);
  }
}

}  // namespace

MsgRecord* msgUtil_createMsg(std::uint32_t length, std::uint8_t priority,
                             std::uint32_t workBufferLength) {
  auto* record = static_cast<MsgRecord*>(pvPortMalloc(sizeof(MsgRecord)));
  if (record == nullptr) {
    return nullptr;
  }
  std::memset(record, 0, sizeof(MsgRecord));
  const std::uint32_t now = utcNow();

  const std::uint32_t free = qspiRamBlockGetFreeSpace();
  const bool fits = priority != 0
                        ? (free > 0 && length < free)
                        : (free > kMsgPriorityReserve && length < free - kMsgPriorityReserve);
  if (!fits) {
    vPortFree(record);
    return nullptr;
  }
  record->psramBlock = qspiRamBlockAlloc(length + kCrcBytes);
  if (record->psramBlock == nullptr) {
    vPortFree(record);
    return nullptr;
  }

  record->modemMsgId = -1;
  record->length = length;
  record->priority = priority;
  record->statusTime = now;
  record->expiry = expiryFrom(now);
  {
    // Ids are shared by every producer task; the scheduler lock makes the
    // step atomic without a mutex of its own.
    SchedulerLock lock;
    record->id = msgUtilId;
    msgUtilId = (msgUtilId + 1) % 65536;
    if (msgUtilId == 0) {
      msgUtilId = 1;
    }
  }

  if (workBufferLength != 0) {
    record->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(workBufferLength));
    if (record->workBuffer == nullptr) {
      qspiRamBlockFree(record->psramBlock);
      vPortFree(record);
      return nullptr;
    }
  }
  return record;
}

void msgUtil_discard(MsgRecord* record) {
  if (record != nullptr) {
    freePayload(record);
  }
}

void msgUtil_updateStatus(MsgRecord* record, std::uint32_t status) {
  if (record == nullptr) {
    return;
  }
  const std::uint32_t now = utcNow();
  record->status = status;
  record->statusTime = now;
}

std::int32_t msgUtil_writeRamBlock(QspiRamBlock* block, std::uint32_t offset, const void* source,
                                   std::uint32_t length) {
  if (block == nullptr || static_cast<std::uint64_t>(offset) + length > block->size) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  if (lfsQspiBd_memcpyTo(block->start + offset, source, length) != 1) {
    return -1;
  }
  return static_cast<std::int32_t>(length);
}

std::int32_t msgUtil_writeRamLargeBlock(QspiRamBlock* block, std::uint32_t offset,
                                        const void* source, std::uint32_t length) {
  return msgUtil_writeRamBlock(block, offset, source, length);
}

std::int32_t msgUtil_readRamBlock(QspiRamBlock* block, std::uint32_t offset, void* destination,
                                  std::uint32_t length) {
  // Bounded like writes: the offset and length often come from the modem's
  // segment requests, and a read past the block would hand out another
  // message's payload.
  if (block == nullptr || static_cast<std::uint64_t>(offset) + length > block->size) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  if (lfsQspiBd_memcpyFrom(destination, block->start + offset, length) != 1) {
    return -1;
  }
  return static_cast<std::int32_t>(length);
}

namespace {
void (*moNotify)() = nullptr;
}

void msgUtil_setMoNotify(void (*notify)()) {
  moNotify = notify;
}

std::uint8_t msgUtil_addMoMsg(MsgRecord* record) {
  if (moMsgLst.mutex == nullptr || record == nullptr) {
    return 0;
  }
  const std::uint32_t now = utcNow();
  {
    MutexLock lock(moMsgLst.mutex);
    if (record->queue != nullptr) {
      return 0;
    }
    record->status = kMsgStatusQueued;
    record->statusTime = now;
    freeWorkBuffer(record);
    linkRecord(moMsgLst, record);
  }
  if (moNotify != nullptr) {
    moNotify();
  }
  return 1;
}

MsgRecord* msgUtil_getMoMsgHead() {
  if (moMsgLst.mutex == nullptr) {
    return nullptr;
  }
  MutexLock lock(moMsgLst.mutex);
  MsgRecord* head = moMsgLst.head;
  if (head != nullptr) {
    head->inProgress = 1;
  }
  return head;
}

MsgRecord* msgUtil_takeMoMsgHead() {
  if (moMsgLst.mutex == nullptr) {
    return nullptr;
  }
  MutexLock lock(moMsgLst.mutex);
  MsgRecord* head = moMsgLst.head;
  if (head == nullptr || moHeld != nullptr) {
    return nullptr;
  }
  head->inProgress = 1;
  moHeld = head;
  return head;
}

std::uint8_t msgUtil_releaseMoMsg(MsgRecord* record) {
  if (moMsgLst.mutex == nullptr || record == nullptr) {
    return 0;
  }
  {
    MutexLock lock(moMsgLst.mutex);
    if (record == moHeld) {
      moHeld = nullptr;
    }
    if (record->queue != &moMsgLst) {
      return 0;
    }
    record->inProgress = 0;
    if (record->cancelled == 0) {
      return 1;
    }
    freeWorkBuffer(record);
    unlinkRecord(moMsgLst, record);
  }
  enterHistory(record, kMsgStatusDeleted);
  return 0;
}

std::uint8_t msgUtil_isMoExpired(MsgRecord* record) {
  const std::uint32_t now = utcNow();
  if (record == nullptr || now == 0 || moMsgLst.mutex == nullptr) {
    return 0;
  }
  rebaseQueued(now);
  MutexLock lock(moMsgLst.mutex);
  // A record made before the clock was set but queued after the rebase.
  if (record->expiry < kClockValidFloor) {
    record->expiry = laterBy(record->expiry, now);
  }
  return record->expiry < now ? 1 : 0;
}

MsgRecord* msgUtil_getMoMsg(std::uint32_t id) {
  return findById(moMsgLst, id);
}

std::uint32_t msgUtil_getMoCount() {
  return moMsgLst.count;
}

std::uint32_t msgUtil_getMoSize() {
  return moMsgLst.bytes;
}

std::uint8_t msgUtil_deleteMoMsg(MsgRecord* record, std::uint32_t status) {
  if (moMsgLst.mutex == nullptr || sntMsgLst.mutex == nullptr || record == nullptr) {
    return 0;
  }
  {
    MutexLock lock(moMsgLst.mutex);
    if (record->queue != &moMsgLst) {
      return 0;
    }
    if (record == moHeld) {
      if (status == kMsgStatusDeleted) {
        record->cancelled = 1;
        return 1;
      }
      moHeld = nullptr;
    }
    freeWorkBuffer(record);
    unlinkRecord(moMsgLst, record);
  }
  enterHistory(record, status);
  return 1;
}

std::uint8_t msgUtil_deleteMoMsgsTopic(std::uint32_t topic) {
  if (moMsgLst.mutex == nullptr || sntMsgLst.mutex == nullptr) {
    return 0;
  }
  return historyMembers([topic](const MsgRecord& r) { return r.topic == topic; });
}

std::uint8_t msgUtil_deleteMoLst(std::uint8_t keepBusyCdm) {
  if (moMsgLst.mutex == nullptr || sntMsgLst.mutex == nullptr) {
    return 0;
  }
  historyMembers([keepBusyCdm](const MsgRecord& r) {
    return !(keepBusyCdm != 0 && r.topic == kMgmtTopic && (r.inProgress != 0 || &r == moHeld));
  });
  return 1;
}

std::uint8_t msgUtil_addMtMsg(MsgRecord* record) {
  return addToQueue(mtMsgLst, record);
}
std::uint8_t msgUtil_deleteMtMsg(MsgRecord* record) {
  return deleteFromQueue(mtMsgLst, record);
}
MsgRecord* msgUtil_getMtMsgHead() {
  return mtMsgLst.head;
}
std::uint8_t msgUtil_deleteMtLst() {
  return deleteAll(mtMsgLst);
}
std::uint32_t msgUtil_getMtCount() {
  return mtMsgLst.count;
}
std::uint32_t msgUtil_getMtSize() {
  return mtMsgLst.bytes;
}

std::uint8_t msgUtil_deleteMtMsgsTopic(std::uint32_t topic) {
  if (mtMsgLst.mutex == nullptr) {
    return 0;
  }
  return freeMembers(mtMsgLst, [topic](const MsgRecord& r) { return r.topic == topic; });
}

namespace {
void (*cdmNotify)() = nullptr;
}

void msgUtil_setCdmNotify(void (*notify)()) {
  cdmNotify = notify;
}

std::uint8_t msgUtil_addCdmMsg(MsgRecord* record) {
  const std::uint8_t added = addToQueue(cdmMsgLst, record);
  if (added != 0 && cdmNotify != nullptr) cdmNotify();
  return added;
}
std::uint8_t msgUtil_deleteCdmMsg(MsgRecord* record) {
  return deleteFromQueue(cdmMsgLst, record);
}
MsgRecord* msgUtil_getCdmMsgHead() {
  return cdmMsgLst.head;
}
std::uint8_t msgUtil_deleteCdmLst() {
  return deleteAll(cdmMsgLst);
}

std::uint8_t msgUtil_addMoBleMsg(MsgRecord* record) {
  return addToQueue(bleMoMsgLst, record);
}
std::uint8_t msgUtil_deleteMoBleMsg(MsgRecord* record) {
  return deleteFromQueue(bleMoMsgLst, record);
}
MsgRecord* msgUtil_getMoBleMsgHead() {
  return bleMoMsgLst.head;
}
std::uint8_t msgUtil_deleteMoBleLst() {
  return deleteAll(bleMoMsgLst);
}

std::uint8_t msgUtil_addMtBleMsg(MsgRecord* record) {
  return addToQueue(bleMtMsgLst, record);
}
std::uint8_t msgUtil_deleteMtBleMsg(MsgRecord* record) {
  return deleteFromQueue(bleMtMsgLst, record);
}
MsgRecord* msgUtil_getMtBleMsgHead() {
  return bleMtMsgLst.head;
}
std::uint8_t msgUtil_deleteMtBleLst() {
  return deleteAll(bleMtMsgLst);
}

std::uint8_t msgUtil_deleteSntLst() {
  return deleteAll(sntMsgLst);
}

MsgRecord* msgUtil_getSntMsg(std::uint32_t id) {
  return findById(sntMsgLst, id);
}

std::uint32_t msgUtil_AppendCrc(std::uint8_t* buffer, std::uint32_t length) {
  const std::uint32_t crc = msgUtil_TsCrcCalculate(&hcrc, buffer, length);
  buffer[length] = static_cast<std::uint8_t>(crc >> 8);
  buffer[length + 1] = static_cast<std::uint8_t>(crc);
  return length + kCrcBytes;
}

std::int32_t msgUtil_getCrc(MsgRecord* record) {
  if (msgUtilCrcMutex == nullptr || record == nullptr || record->workBuffer == nullptr) {
    return -1;
  }
  // The unit is held for the whole payload: a Calculate by another task
  // between two pieces would restart the unit under our Accumulate.
  MutexLock lock(msgUtilCrcMutex);
  std::uint32_t crc = 0;
  for (std::uint32_t offset = 0; offset < record->length;) {
    const std::uint32_t rest = record->length - offset;
    const std::uint32_t piece = rest < kMsgCrcPiece ? rest : kMsgCrcPiece;
    if (msgUtil_readRamBlock(record->psramBlock, offset, record->workBuffer, piece) !=
        static_cast<std::int32_t>(piece)) {
      return -1;
    }
    auto* words = reinterpret_cast<std::uint32_t*>(record->workBuffer);
    crc = offset == 0 ? HAL_CRC_Calculate(&hcrc, words, piece)
                      : HAL_CRC_Accumulate(&hcrc, words, piece);
    offset += piece;
  }
  return static_cast<std::int32_t>(crc & 0xFFFF);
}

std::uint32_t msgUtil_TsCrcCalculate(CRC_HandleTypeDef* hcrc, const void* data,
                                     std::uint32_t length) {
  if (msgUtilCrcMutex == nullptr) {
    return 0;
  }
  MutexLock lock(msgUtilCrcMutex);
  return HAL_CRC_Calculate(hcrc, static_cast<std::uint32_t*>(const_cast<void*>(data)), length);
}

std::uint32_t msgUtil_TsCrcAccumulate(CRC_HandleTypeDef* hcrc, const void* data,
                                      std::uint32_t length) {
  if (msgUtilCrcMutex == nullptr) {
    return 0;
  }
  MutexLock lock(msgUtilCrcMutex);
  return HAL_CRC_Accumulate(hcrc, static_cast<std::uint32_t*>(const_cast<void*>(data)), length);
}

std::uint32_t msgUtil_getRefId() {
  SchedulerLock lock;
  refIdCounter += 1;
  return refIdCounter % 100 + 1;
}

void msgUtil_init() {
  MsgQueueHeader* const queues[] = {&moMsgLst,    &mtMsgLst,    &cdmMsgLst,
                                    &bleMoMsgLst, &bleMtMsgLst, &sntMsgLst};
  for (MsgQueueHeader* q : queues) {
    *q = MsgQueueHeader{};
    q->mutex = osMutexNew(&kMutexAttr);
  }
  msgUtilCrcMutex = osMutexNew(&kMutexAttr);
  msgUtilId = 1;
  refIdCounter = 0;
  purgeRebased = false;
  moRebased = false;
  moHeld = nullptr;
  taskMapCreate(TaskId::MsgUtil);
}

void msgUtilTask(void* /*argument*/) {
  for (;;) {
    const std::uint32_t now = utcNow();
    if (now == 0) {
      trimHistory();
    } else {
      rebaseQueued(now);
      purgeHistory();
    }
    osDelay(kPurgePeriodMs);
  }
}
