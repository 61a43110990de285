// The message pumps. Mobile-originated messages leave the head of the MO
// queue one at a time: announced to the modem, sent in the segments it asks
// for, settled by its report. Mobile-terminated messages are reassembled in
// PSRAM from the segments the modem pushes, checked against their trailer and
// routed to the host or to management.
#include <mbedtls/base64.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-Iridium-9770-jspr.h"
#include "Tavik-Iridium-9770-link.h"
#include "core/Tavik-default-task.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "msgstore/msgUtil.h"

namespace {

using irid_link::countMsg;
using irid_link::getInt32;

constexpr const char* iridMessageOriginateCmd =
    "PUT %s {\"topic_id\":%li, \"message_length\":%li, \"request_reference\":%li}\r";
constexpr const char* iridMessageOriginateSegmentCmd =
    "PUT %s {\"topic_id\": %li, \"message_id\": %li, \"segment_length\": %li, "
    "\"segment_start\":%li, \"data\":\"";
constexpr char kSegmentClose[] = "\"}\r";

constexpr uint32_t kMgmtTopic = 247;
// Received, then discarded.
constexpr uint32_t iridMtDropTopics[] = {69, 71, 125, 232, 378, 383};

constexpr uint32_t kMoWorkSize = 1792;
constexpr uint32_t kMtWorkSize = 512;
// Base64 text decoded at once: 384 bytes, inside the MT work buffer.
constexpr size_t kMtDecodeChars = kMtWorkSize / 4 * 4 * 3 / 4 / 3 * 4;
static_assert(kMtDecodeChars / 4 * 3 <= kMtWorkSize);
constexpr int32_t kMtLengthMin = 3;
constexpr int32_t kMtLengthMax = 100002;
constexpr size_t kMtSlotCount = 4;
constexpr uint32_t kSegQueueDepth = 5;

// ---- timing (ms) ----
constexpr uint32_t kInFlightLimitMs = 1800000;
constexpr uint32_t kOnlinePollMs = 100;
constexpr uint32_t kStepMs = 10;
// With the queue empty the originate pump sleeps until a message is queued;
// the bound is only a safety net.
constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kRetryGapMs = 10000;
constexpr uint32_t kAnnounceWaitMs = 60000;
// How often an announcement's wait looks whether the modem went down.
constexpr uint32_t kAnnounceSliceMs = 100;
constexpr uint32_t kRefusedRebootDelayMs = 1000;
constexpr uint32_t kNoBufferBackoffMs = 1000;
constexpr uint32_t kRestartSettleMs = 5000;
// 230400 baud carries 23 bytes a millisecond.
constexpr uint32_t kSegmentBytesPerMs = 23;
constexpr uint32_t kSegmentWaitBaseMs = 500;

// ---- state ----
osSemaphoreId_t iridMoSem = nullptr;
osSemaphoreId_t iridMoQueued = nullptr;  // given when a message is queued
osMessageQueueId_t iridMoSegQ = nullptr;  // json_object* segment requests
// Guards the message in flight against the tasks that settle it (the
// dispatcher, the segment pump, the modem task, the originate pump).
osMutexId_t iridMoMutex = nullptr;
// Accepted by the modem (its id known) and not yet settled.
MsgRecord* thisMoMsg = nullptr;
uint32_t lastMsgId = 0;

struct MtSlot {
  MsgRecord* record = nullptr;
  uint32_t lengthMax = 0;  // "message_length_max" of the announcement
};
// Touched only by the dispatcher.
MtSlot activeMtMsgs[kMtSlotCount];

// Counts the modem's power-downs: an answer can no longer come to a request
// sent before one.
std::atomic<uint32_t> linkDowns{0};

// 64-bit: no lock-free atomic on the MCU, so a critical section.
uint64_t ackedBytes = 0;

// An outcome to tell once no lock is held (the callback may queue a message).
struct Tell {
  MsgOutcomeCallback callback = nullptr;
  int32_t value = 0;
  void operator()() const {
    if (callback != nullptr) callback(value);
  }
};

bool containsNoCase(const char* text, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0'; ++p) {
    size_t i = 0;
    while (i < n && p[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(p[i])) ==
               std::tolower(static_cast<unsigned char>(word[i])))
      ++i;
    if (i == n) return true;
  }
  return false;
}

// "topic_id" and "message_id" of a report, 0 for a missing one.
struct ReportIds {
  int32_t topic = 0;
  int32_t id = 0;
};
ReportIds idsOf(json_object* obj) {
  ReportIds ids;
  if (!getInt32(obj, "topic_id", &ids.topic)) ids.topic = 0;
  if (!getInt32(obj, "message_id", &ids.id)) ids.id = 0;
  return ids;
}

// Only the id from the modem's answer to this message's announcement counts:
// a record not yet named matches no report.
bool belongsTo(const MsgRecord* r, json_object* obj) {
  const ReportIds ids = idsOf(obj);
  return r->modemMsgId >= 0 && static_cast<uint32_t>(ids.topic) == r->topic &&
         ids.id == r->modemMsgId;
}

bool moInFlight() {
  MutexLock lock(iridMoMutex);
  return thisMoMsg != nullptr;
}

void freeMoWorkBuffer(MsgRecord* r) {
  vPortFree(r->workBuffer);
  r->workBuffer = nullptr;
}

// Under iridMoMutex: lets go of the message in flight; it stays queued for
// another try (or goes to the history when deleted meanwhile).
bool forgetInFlight() {
  MsgRecord* r = thisMoMsg;
  if (r == nullptr) return false;
  thisMoMsg = nullptr;
  r->inProgress = 0;
  freeMoWorkBuffer(r);
  msgUtil_releaseMoMsg(r);
  return true;
}

// Under iridMoMutex: the message in flight leaves the queue for the history.
void settleInFlight(uint32_t status) {
  MsgRecord* r = thisMoMsg;
  thisMoMsg = nullptr;
  msgUtil_deleteMoMsg(r, status);
}

// ---- originate ----

// The queue's head for the pump, once messages past their expiry are moved
// out; null when the modem goes offline first.
MsgRecord* takeNextMessage() {
  for (;;) {
    if (!iridIsOnline()) return nullptr;
    MsgRecord* r = msgUtil_takeMoMsgHead();
    if (r == nullptr) {
      osSemaphoreAcquire(iridMoQueued, kIdleWaitMs);
      WatchdogReload();
      continue;
    }
    if (r->cancelled != 0) {
      msgUtil_releaseMoMsg(r);
      continue;
    }
    if (msgUtil_isMoExpired(r) == 0) return r;
    countMsg(r->topic, &IridMsgStats::moExpired);
    r->inProgress = 0;
    const Tell tell{r->callback, -static_cast<int32_t>(r->id)};
    msgUtil_deleteMoMsg(r, kMsgStatusExpired);
    tell();
  }
}

// Lost: the modem went down before it answered, forgetting the request.
enum class Answer : uint8_t { Accepted, Refused, None, Lost };

// Sends the announcement and waits for the modem's answer to it: the answer
// names messageOriginate and carries this request's reference, so a late
// answer to an earlier announcement is passed over. On acceptance the record
// takes the answer's "message_id" and is in flight. The wait ends early when
// the modem goes down, so the request lock is not held into the next power
// cycle, whose set-up needs it.
Answer announce(MsgRecord* r, int32_t* code) {
  irid_link::RequestLock lock;
  const uint32_t downs = linkDowns;
  char* tx = irid_link::txBuffer();
  const int n = std::snprintf(tx, kJsprTxSize, iridMessageOriginateCmd,
                              jsprCommands[kJsprMessageOriginate], static_cast<long>(r->topic),
                              static_cast<long>(r->length), static_cast<long>(r->requestRef));
  if (n <= 0 || static_cast<size_t>(n) >= kJsprTxSize ||
      !irid_link::transmit(static_cast<size_t>(n)))
    return Answer::None;
  const uint32_t start = osKernelGetTickCount();
  for (;;) {
    const uint32_t spent = osKernelGetTickCount() - start;
    if (spent >= kAnnounceWaitMs) return Answer::None;
    if (linkDowns != downs) return Answer::Lost;
    jsprResp got{};
    const uint32_t left = kAnnounceWaitMs - spent;
    if (!irid_link::nextResponse(&got, left < kAnnounceSliceMs ? left : kAnnounceSliceMs))
      continue;
    const bool ours = jsprLineCommand(got.text) == kJsprMessageOriginate;
    json_object* body = ours ? irid_link::parse(jsprLineJson(got.text)) : nullptr;
    const int32_t gotCode = got.code;
    iridFreeJspr(&got);
    if (!ours) continue;
    int32_t ref = 0;
    int32_t topic = 0;
    int32_t id = -1;
    const bool hasRef = body != nullptr && getInt32(body, "request_reference", &ref);
    const bool stale = (hasRef && static_cast<uint32_t>(ref) != r->requestRef) ||
                       (body != nullptr && getInt32(body, "topic_id", &topic) &&
                        static_cast<uint32_t>(topic) != r->topic);
    const bool named = body != nullptr && getInt32(body, "message_id", &id) && id >= 0;
    if (body != nullptr) json_object_put(body);
    if (stale || (gotCode == kJsprOk && !hasRef)) continue;
    if (gotCode != kJsprOk) {
      *code = gotCode;
      return Answer::Refused;
    }
    if (!named) return Answer::None;
    MutexLock moLock(iridMoMutex);
    r->modemMsgId = id;
    r->inProgress = 0;
    thisMoMsg = r;
    return Answer::Accepted;
  }
}

// One message from the queue to the modem; the pump holds iridMoSem. Returns
// with it still held when the message is in flight, given back otherwise.
void originate(MsgRecord* r) {
  if (r->id == lastMsgId) osDelay(kRetryGapMs);
  lastMsgId = r->id;
  if (r->cancelled != 0 || !iridIsOnline()) {
    msgUtil_releaseMoMsg(r);
    osSemaphoreRelease(iridMoSem);
    return;
  }
  msgUtil_updateStatus(r, kMsgStatusSending);
  if (r->workBuffer == nullptr)
    r->workBuffer = static_cast<uint8_t*>(pvPortMalloc(kMoWorkSize));
  if (r->workBuffer == nullptr) {
    msgUtil_releaseMoMsg(r);
    osSemaphoreRelease(iridMoSem);
    osDelay(kNoBufferBackoffMs);
    return;
  }
  r->requestRef = msgUtil_getRefId();
  r->modemMsgId = -1;
  int32_t code = 0;
  switch (announce(r, &code)) {
    case Answer::Accepted:
      return;
    case Answer::Refused: {
      r->inProgress = 0;
      const Tell tell{r->callback, -code};
      freeMoWorkBuffer(r);
      msgUtil_releaseMoMsg(r);
      tell();
      osDelay(kRefusedRebootDelayMs);
      reboot();
      break;
    }
    case Answer::Lost:
      // Queued as it was, for the next power cycle; nothing to tell yet.
      r->inProgress = 0;
      freeMoWorkBuffer(r);
      msgUtil_releaseMoMsg(r);
      break;
    case Answer::None: {
      // The modem may yet hold the message: restarting it makes it forget,
      // so the message is not sent twice when it is tried again.
      r->inProgress = 0;
      const Tell tell{r->callback, 0};
      freeMoWorkBuffer(r);
      msgUtil_releaseMoMsg(r);
      tell();
      iridiumRestart();
      for (uint32_t t = 0; t < kRestartSettleMs && iridIsOnline(); t += kOnlinePollMs)
        osDelay(kOnlinePollMs);
      break;
    }
  }
  osSemaphoreRelease(iridMoSem);
}

// Formats the answer to a segment request into the transmit buffer: the
// header, the bytes in Base64, the closing characters. 0 when the request
// lies outside the message or does not fit the buffers; it is not answered
// then and the modem fails the message. Under iridMoMutex and a RequestLock.
size_t formatSegment(MsgRecord* r, int32_t length, int32_t start) {
  if (r->workBuffer == nullptr || length <= 0 || start < 0 ||
      static_cast<uint32_t>(length) > kMoWorkSize ||
      static_cast<uint64_t>(start) + static_cast<uint32_t>(length) > r->length)
    return 0;
  char* tx = irid_link::txBuffer();
  const int header = std::snprintf(
      tx, kJsprTxSize, iridMessageOriginateSegmentCmd, jsprCommands[kJsprMessageOriginateSegment],
      static_cast<long>(r->topic), static_cast<long>(r->modemMsgId), static_cast<long>(length),
      static_cast<long>(start));
  const size_t text = (static_cast<size_t>(length) + 2) / 3 * 4;
  if (header <= 0 ||
      static_cast<size_t>(header) + text + sizeof kSegmentClose - 1 > kJsprTxSize)
    return 0;
  if (msgUtil_readRamBlock(r->psramBlock, static_cast<uint32_t>(start), r->workBuffer,
                           static_cast<uint32_t>(length)) != length)
    return 0;
  size_t written = 0;
  auto* out = reinterpret_cast<unsigned char*>(tx + header);
  if (mbedtls_base64_encode(out, kJsprTxSize - static_cast<size_t>(header), &written,
                            r->workBuffer, static_cast<size_t>(length)) != 0)
    return 0;
  std::memcpy(tx + header + written, kSegmentClose, sizeof kSegmentClose - 1);
  return static_cast<size_t>(header) + written + sizeof kSegmentClose - 1;
}

void serveSegment(json_object* request) {
  int32_t length = 0;
  int32_t start = 0;
  if (!getInt32(request, "segment_length", &length) ||
      !getInt32(request, "segment_start", &start))
    return;
  irid_link::RequestLock lock;
  size_t n = 0;
  {
    MutexLock moLock(iridMoMutex);
    MsgRecord* r = thisMoMsg;
    // A request for a message this terminal does not hold in flight (an
    // earlier one the modem still works on, a repeat) is not answered; the
    // message in flight stays, or it would be announced and sent twice.
    if (r == nullptr || !belongsTo(r, request)) return;
    n = formatSegment(r, length, start);
  }
  if (n == 0 || !irid_link::transmit(n)) return;
  jsprResp got{};
  if (irid_link::nextResponse(&got, static_cast<uint32_t>(length) / kSegmentBytesPerMs +
                                        kSegmentWaitBaseMs))
    iridFreeJspr(&got);
}

Tell settleReport(json_object* obj) {
  MutexLock lock(iridMoMutex);
  MsgRecord* r = thisMoMsg;
  if (r == nullptr) {
    // A report on a message this run no longer tracks.
    osSemaphoreRelease(iridMoSem);
    return {};
  }
  // A stale report (a repeat, an earlier message's) leaves the message in
  // flight alone: settling it would send it twice.
  if (!belongsTo(r, obj)) return {};
  freeMoWorkBuffer(r);
  const char* status = irid_link::getText(obj, "final_mo_status");
  if (status == nullptr) {
    forgetInFlight();
    osSemaphoreRelease(iridMoSem);
    return {};
  }
  const int32_t id = static_cast<int32_t>(r->id);
  const Tell acked{r->callback, id};
  const Tell failed{r->callback, -id};
  if (containsNoCase(status, "mo_ack_received")) {
    countMsg(r->topic, &IridMsgStats::moFinished);
    settleInFlight(kMsgStatusFinal);
    osSemaphoreRelease(iridMoSem);
    return acked;
  }
  if (containsNoCase(status, "user_supplied_crc_error")) {
    countMsg(r->topic, &IridMsgStats::moFinished);
    settleInFlight(kMsgStatusFinal);
    osSemaphoreRelease(iridMoSem);
    return failed;
  }
  // Anything else: the modem is restarted, which forgets the message (it
  // stays queued); one deleted meanwhile goes to the history now.
  r->inProgress = 0;
  if (r->cancelled != 0) {
    forgetInFlight();
    osSemaphoreRelease(iridMoSem);
  }
  iridiumRestart();
  return failed;
}

// ---- terminate ----

bool dropped(uint32_t topic) {
  for (uint32_t t : iridMtDropTopics) {
    if (t == topic) return true;
  }
  return false;
}

void discardMt(MsgRecord* r) {
  msgUtil_discard(r);
  vPortFree(r);
}

void freeSlot(MtSlot& slot) {
  if (slot.record != nullptr) discardMt(slot.record);
  slot = MtSlot{};
}

MtSlot* slotOf(json_object* obj) {
  const int32_t id = idsOf(obj).id;
  for (MtSlot& s : activeMtMsgs) {
    if (s.record != nullptr && s.record->modemMsgId == id) return &s;
  }
  return nullptr;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard Base64 with padding and nothing else; the decoded size, or -1.
int32_t strictDecodedSize(const char* text, size_t n) {
  if (n % 4 != 0) return -1;
  size_t pad = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '=' && i + 2 >= n && (pad > 0 || i + 1 == n || text[i + 1] == '=')) {
      ++pad;
    } else if (!isBase64Char(c) || pad > 0) {
      return -1;
    }
  }
  return static_cast<int32_t>(n / 4 * 3 - pad);
}

// Decodes a segment in pieces that fit the work buffer, each written to PSRAM
// at its offset. A segment that does not decode, says more than its length,
// or reaches past the announced length stores nothing. The record's length is
// the furthest byte written, so a repeated segment changes nothing.
void storeSegment(MtSlot& slot, const char* data, int32_t length, int32_t start) {
  MsgRecord* r = slot.record;
  const size_t n = std::strlen(data);
  const int32_t bytes = strictDecodedSize(data, n);
  if (bytes <= 0 || bytes > length || start < 0 ||
      static_cast<uint64_t>(start) + static_cast<uint32_t>(bytes) > slot.lengthMax)
    return;
  uint32_t at = static_cast<uint32_t>(start);
  for (size_t pos = 0; pos < n; pos += kMtDecodeChars) {
    const size_t chars = n - pos < kMtDecodeChars ? n - pos : kMtDecodeChars;
    size_t got = 0;
    if (mbedtls_base64_decode(r->workBuffer, kMtWorkSize, &got,
                              reinterpret_cast<const unsigned char*>(data + pos), chars) != 0)
      return;
    if (msgUtil_writeRamBlock(r->psramBlock, at, r->workBuffer, static_cast<uint32_t>(got)) !=
        static_cast<int32_t>(got))
      return;
    at += static_cast<uint32_t>(got);
    if (at > r->length) r->length = at;
  }
}

}  // namespace

// ---- what the link calls ----

namespace irid_link {

void pumpsStart() {
  osMutexAttr_t attr{};
  attr.name = "iridMoMutex";
  attr.attr_bits = osMutexPrioInherit;
  iridMoMutex = osMutexNew(&attr);
  iridMoSem = osSemaphoreNew(1, 1, nullptr);
  iridMoQueued = osSemaphoreNew(1, 0, nullptr);
  msgUtil_setMoNotify([] { osSemaphoreRelease(iridMoQueued); });
  iridMoSegQ = osMessageQueueNew(kSegQueueDepth, sizeof(json_object*), nullptr);
  taskMapCreate(TaskId::IridMsgPump);
  taskMapCreate(TaskId::IridSegPump);
}

bool onMoSegmentRequest(json_object* obj) {
  // A full queue drops the request: the modem asks again or fails the message.
  return iridMoSegQ != nullptr && osMessageQueuePut(iridMoSegQ, &obj, 0, 0) == osOK;
}

bool onMoStatus(json_object* obj) {
  settleReport(obj)();
  return false;
}

bool onMtAnnounce(json_object* obj) {
  int32_t lengthMax = 0;
  int32_t topic = 0;
  int32_t id = 0;
  if (!getInt32(obj, "message_length_max", &lengthMax) || lengthMax < kMtLengthMin ||
      lengthMax > kMtLengthMax || !getInt32(obj, "topic_id", &topic) || topic < 0)
    return false;
  const auto t = static_cast<uint32_t>(topic);
  MsgRecord* r = getInt32(obj, "message_id", &id)
                     ? msgUtil_createMsg(static_cast<uint32_t>(lengthMax), 0, kMtWorkSize)
                     : nullptr;
  if (r == nullptr) {
    countMsg(t, &IridMsgStats::mtFailed);
    return false;
  }
  r->topic = t;
  r->modemMsgId = id;
  r->length = 0;
  // A second announcement of an id replaces the first; with every slot busy
  // the one in slot 0 gives way.
  MtSlot* slot = slotOf(obj);
  for (size_t i = 0; slot == nullptr && i < kMtSlotCount; ++i) {
    if (activeMtMsgs[i].record == nullptr) slot = &activeMtMsgs[i];
  }
  if (slot == nullptr) slot = &activeMtMsgs[0];
  freeSlot(*slot);
  *slot = MtSlot{.record = r, .lengthMax = static_cast<uint32_t>(lengthMax)};
  return false;
}

bool onMtSegment(json_object* obj) {
  MtSlot* slot = slotOf(obj);
  if (slot == nullptr) return false;
  MsgRecord* r = slot->record;
  if (static_cast<uint32_t>(idsOf(obj).topic) != r->topic || r->workBuffer == nullptr) {
    countMsg(r->topic, &IridMsgStats::mtFailed);
    freeSlot(*slot);
    return false;
  }
  int32_t length = 0;
  int32_t start = 0;
  const char* data = getText(obj, "data");
  if (data != nullptr && getInt32(obj, "segment_length", &length) &&
      getInt32(obj, "segment_start", &start))
    storeSegment(*slot, data, length, start);
  return false;
}

bool onMtStatus(json_object* obj) {
  MtSlot* slot = slotOf(obj);
  if (slot == nullptr) return false;
  MsgRecord* r = slot->record;
  *slot = MtSlot{};
  const char* status = getText(obj, "final_mt_status");
  const bool good = static_cast<uint32_t>(idsOf(obj).topic) == r->topic && status != nullptr &&
                    std::strstr(status, "complete") != nullptr &&
                    r->length >= static_cast<uint32_t>(kMtLengthMin) && msgUtil_getCrc(r) == 0;
  const uint32_t topic = r->topic;
  bool queued = false;
  if (good && topic == kMgmtTopic) {
    queued = msgUtil_addCdmMsg(r) == 1;
  } else if (good && !dropped(topic)) {
    queued = msgUtil_addMtMsg(r) == 1;
  }
  if (!queued) discardMt(r);
  countMsg(topic, queued ? &IridMsgStats::mtReceived : &IridMsgStats::mtFailed);
  return false;
}

void modemDown() {
  ++linkDowns;
  bool settled = false;
  {
    MutexLock lock(iridMoMutex);
    settled = forgetInFlight();
  }
  if (settled) osSemaphoreRelease(iridMoSem);
}

void modemBooted() {
  for (MtSlot& s : activeMtMsgs) freeSlot(s);
}

}  // namespace irid_link

// ---- tasks ----

void iridImtMsgPump(void*) {
  for (;;) {
    while (!iridIsOnline()) osDelay(kOnlinePollMs);
    if (osSemaphoreAcquire(iridMoSem, kInFlightLimitMs) != osOK) {
      // In flight for half an hour: given up and tried again later.
      {
        MutexLock lock(iridMoMutex);
        forgetInFlight();
      }
      osSemaphoreRelease(iridMoSem);
      continue;
    }
    while (moInFlight()) {
      osDelay(kStepMs);
      WatchdogReload();
    }
    MsgRecord* r = takeNextMessage();
    if (r == nullptr) {
      osSemaphoreRelease(iridMoSem);
      continue;
    }
    originate(r);
  }
}

void iridMoSegPump(void*) {
  for (;;) {
    json_object* request = nullptr;
    if (iridMoSegQ == nullptr ||
        osMessageQueueGet(iridMoSegQ, &request, nullptr, osWaitForever) != osOK) {
      osDelay(1000);
      continue;
    }
    serveSegment(request);
    json_object_put(request);
  }
}

void iridImtAckedBytes(uint32_t bytes) {
  CriticalSection cs;
  ackedBytes += bytes;
}

uint64_t iridGetImtAckedBytes() {
  CriticalSection cs;
  return ackedBytes;
}
