// Messaging commands. Every message a host writes is stored with its 2-byte
// CRC-16 trailer; every length reported to the host leaves the trailer out.
#include "host/user-serial-imt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Tavik-cfgUtils.h"
#include "core/freertos-locks.h"
#include "FreeRTOS.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial-cmds.h"
#include "host/user-serial.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "usb/Brio-USB-CdcUtil.h"

volatile UserSerialBinaryRx userSerialBinaryRx;
volatile uint8_t bUnsState = 1;
MsgRecord* volatile theMsg = nullptr;
volatile uint32_t binaryPayloadRem = 0;

namespace {

constexpr uint32_t kCrcBytes = 2;

// Where the next payload byte goes.
volatile uint8_t* volatile pBinaryPayload = nullptr;
// 'B' (the host sends the CRC) or 'U' (the terminal appends it).
volatile char binaryKind = 'B';
// The last byte of the payload arrived while the other half still waited to
// be stored: the current half is complete and waits behind it.
volatile uint8_t tailPending = 0;
// Tick of the last payload byte (or of READY), for the idle window.
volatile uint32_t lastByteTick = 0;
// Raised by the time-out timer; the receive task acts on it.
volatile uint8_t binaryTimeoutSignal = 0;

// ---- argument parsing ----

// One decimal field read without a sign: absent (no digits), a number, or
// bad (a sign, or more than 32 bits).
struct Field {
  enum Kind : uint8_t { kAbsent, kNumber, kBad } kind;
  uint32_t value;
};

Field readUnsigned(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-') return {Field::kBad, 0};
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return {Field::kAbsent, 0};
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return {Field::kBad, 0};
  }
  return {Field::kNumber, static_cast<uint32_t>(v)};
}

// The text after the first "=", or null.
const char* afterEquals(const char* args) {
  const char* e = std::strchr(args, '=');
  return e != nullptr ? e + 1 : nullptr;
}

// A C integer literal after "=" (decimal, 0x hexadecimal, 0 octal).
long literalAfterEquals(const char* args, long dflt) {
  const char* e = afterEquals(args);
  return e != nullptr ? std::strtol(e, nullptr, 0) : dflt;
}

// End of a line's text: a carriage return that a second command line left
// behind the first ends it too.
const char* textEnd(const char* p) {
  while (*p != '\0' && *p != '\r') ++p;
  return p;
}

bool topicProvisioned(uint32_t topic) {
  return iridGetTopicNdx(topic) >= 0;
}

// ---- received-message head ----

struct MtHead {
  bool present;
  uint32_t topic;
  int32_t modemMsgId;
  uint32_t length;
};

// What the ring needs of the head, copied under the queue's lock: the
// receive task may free the head at any moment.
MtHead copyMtHead() {
  MtHead h{};
  if (mtMsgLst.mutex == nullptr) return h;
  MutexLock lock(mtMsgLst.mutex);
  const MsgRecord* r = mtMsgLst.head;
  if (r != nullptr) h = {true, r->topic, r->modemMsgId, r->length};
  return h;
}

long payloadLength(uint32_t stored) {
  return stored >= kCrcBytes ? static_cast<long>(stored - kCrcBytes) : 0;
}

// The head is read once the transmitter is ours: a message acknowledged
// while the ring waited for it is not announced. A repeat that falls due
// while the host reads a message is left out rather than hold the timer
// task for the length of the read.
void ring(bool repeat) {
  if (repeat && userSerialStreaming()) return;
  userSerialTakeTransmitter();
  const MtHead h = copyMtHead();
  if (!h.present || h.length == 0) return userSerialGiveTransmitter();
  const int n = std::snprintf(userSerialTxMsg, kUserSerialTxSize, "+IMTMTRING: %li,%li,%li\rOK\r",
                              static_cast<long>(h.topic), static_cast<long>(h.modemMsgId),
                              payloadLength(h.length));
  // The serial line carries NMEA or CAN frames when either is on: no ring.
  const bool toSerial = cfgUtilsGetNmeaFwdEnabled() == 0 && cfgUtilsGetDeviceCanFitted() == 0;
  userSerialSendUnsolicitedHeld(n > 0 ? static_cast<uint32_t>(n) : 0, cdcUtilPortReady() != 0,
                                toSerial);
}

// ---- writes ----

int32_t answerWrite(uint8_t row, int32_t result) {
  if (result < 0) return userSerialSendHeldResponse("+%s ERROR: %li\rOK\r", atCmds[row].name,
                                                    static_cast<long>(-result));
  return userSerialSendHeldResponse("+%s: %li\rOK\r", atCmds[row].name,
                                    static_cast<long>(result));
}

void freeRecord(MsgRecord* r) {
  msgUtil_discard(r);
  vPortFree(r);
}

// ---- binary collector, interrupt side ----

void giveRx() {
  if (userSerialRxSemaphore != nullptr) osSemaphoreRelease(userSerialRxSemaphore);
}

// Bookkeeping after `n` bytes went to the write pointer.
void collected(uint32_t n) {
  volatile UserSerialBinaryRx& c = userSerialBinaryRx;
  c.inCurrent = c.inCurrent + n;
  binaryPayloadRem = binaryPayloadRem - n;
  lastByteTick = osKernelGetTickCount();
  const bool last = binaryPayloadRem == 0;
  if (c.inCurrent == kImtHalfSize) {
    if (!c.waiting) {
      c.waitingIndex = c.current;
      c.waitingLen = kImtHalfSize;
      c.waiting = 1;
      if (!last) {
        c.current = c.current ^ 1u;
        pBinaryPayload = c.half[c.current];
        c.inCurrent = 0;
      }
    } else if (last) {
      tailPending = 1;
    } else {
      // The next byte would have nowhere to go.
      c.overrun = 1;
      binaryPayloadRem = 0;
    }
    giveRx();
  } else if (last) {
    if (!c.waiting) {
      c.waitingIndex = c.current;
      c.waitingLen = c.inCurrent;
      c.waiting = 1;
    } else {
      tailPending = 1;
    }
    giveRx();
  }
}

// ---- binary collector, receive task side ----

bool storeHalf(uint32_t index, uint32_t len) {
  volatile UserSerialBinaryRx& c = userSerialBinaryRx;
  MsgRecord* r = theMsg;
  if (r == nullptr || len == 0) return r != nullptr;
  // The interrupt does not touch a half while it waits.
  const auto* data = const_cast<const uint8_t*>(c.half[index]);
  if (msgUtil_writeRamBlock(r->psramBlock, c.stored, data, len) != static_cast<int32_t>(len))
    return false;
  c.crc = c.stored == 0 ? msgUtil_TsCrcCalculate(&hcrc, data, len)
                        : msgUtil_TsCrcAccumulate(&hcrc, data, len);
  c.stored = c.stored + len;
  return true;
}

void leaveBinaryMode() {
  userSerialPortMode = kPortModeCommand;
  osTimerStop(userSerialTimBinDataTimeout);
}

// The write fails: the record goes, error 4.
void failBinary() {
  leaveBinaryMode();
  MsgRecord* r = theMsg;
  const char kind = r != nullptr && r->deviceCrc ? 'U' : 'B';
  theMsg = nullptr;
  if (r != nullptr) freeRecord(r);
  userSerialTakeTransmitter();
  userSerialSendHeldResponse("+IMTW%c ERROR: 4\rOK\r", kind);
}

// Whether the payload has been idle for the whole window; if not, the timer
// is set for the rest of it.
bool idleWindowOver() {
  const uint32_t idle = osKernelGetTickCount() - lastByteTick;
  if (idle >= kImtBinaryIdleMs) return true;
  osTimerStart(userSerialTimBinDataTimeout, kImtBinaryIdleMs - idle);
  return false;
}

}  // namespace

int32_t userSerialSendImtMsgStr(uint32_t topic, uint32_t length, const uint8_t* bytes) {
  if (!topicProvisioned(topic)) return -1;
  if (!iridIsMoAllowed(topic)) return -4;
  if (length > kImtTextMax) return -2;
  MsgRecord* r = msgUtil_createMsg(length + kCrcBytes, 0, 0);
  if (r == nullptr) return -3;
  const uint32_t crc = msgUtil_TsCrcCalculate(&hcrc, bytes, length);
  const uint8_t trailer[kCrcBytes] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  r->topic = topic;
  // The trailer goes in a write of its own: the caller's bytes are the
  // command line, which has no room reserved behind them.
  if (msgUtil_writeRamLargeBlock(r->psramBlock, 0, bytes, length) != static_cast<int32_t>(length) ||
      msgUtil_writeRamBlock(r->psramBlock, length, trailer, kCrcBytes) != 2 ||
      !msgUtil_addMoMsg(r)) {
    freeRecord(r);
    return -3;
  }
  return static_cast<int32_t>(r->id);
}

int32_t userSerialRspImtwt(char* args, uint8_t row, uint32_t) {
  const char* e = afterEquals(args);
  if (e == nullptr) return 0;
  const char* comma = std::strchr(e, ',');
  const char* quote = std::strchr(e, '"');
  uint32_t topic = cfgUtilsGetUserImtDefaultTopic();
  bool topicGiven = false;
  // A comma inside the quotes does not make a topic.
  if (comma != nullptr && (quote == nullptr || comma < quote)) {
    const Field f = readUnsigned(e);
    if (f.kind == Field::kNumber && f.value >= 64 && f.value <= 65535) {
      topic = f.value;
      topicGiven = true;
    }
  }
  const char* text = nullptr;
  const char* end = nullptr;
  if (quote != nullptr) {
    text = quote + 1;
    end = std::strchr(text, '"');
  } else {
    text = topicGiven ? comma + 1 : e;
    end = textEnd(text);
  }
  if (end == nullptr) {
    // No closing quote: the text has no length.
    userSerialTakeTransmitter();
    return answerWrite(row, -2);
  }
  if (end == text) return 0;
  userSerialTakeTransmitter();
  return answerWrite(row, userSerialSendImtMsgStr(topic, static_cast<uint32_t>(end - text),
                                                  reinterpret_cast<const uint8_t*>(text)));
}

int32_t userSerialRspImtwj(char* args, uint8_t row, uint32_t) {
  const char* e = afterEquals(args);
  if (e == nullptr) return 0;
  const char* brace = std::strchr(e, '{');
  userSerialTakeTransmitter();
  if (brace == nullptr) return answerWrite(row, -4);
  uint32_t topic = cfgUtilsGetUserImtDefaultTopic();
  const char* comma = std::strchr(e, ',');
  if (comma != nullptr && comma < brace) {
    // A topic read as a signed number would wrap onto some other topic.
    const Field f = readUnsigned(e);
    if (f.kind != Field::kNumber) return answerWrite(row, -1);
    topic = f.value;
  }
  const char* end = textEnd(brace);
  return answerWrite(row, userSerialSendImtMsgStr(topic, static_cast<uint32_t>(end - brace),
                                                  reinterpret_cast<const uint8_t*>(brace)));
}

namespace {

int32_t userSerialRspImtwbu(char* args, uint8_t row, char kind) {
  const char* e = afterEquals(args);
  if (e == nullptr) return 0;
  // Fields: length, or topic,length[,priority[,ttl]].
  Field fields[4] = {};
  uint32_t count = 0;
  for (const char* p = e; count < 4; ++count) {
    fields[count] = readUnsigned(p);
    p = std::strchr(p, ',');
    if (p == nullptr) {
      ++count;
      break;
    }
    ++p;
  }
  Field topicField{Field::kAbsent, 0};
  Field length = fields[0];
  Field priority{Field::kAbsent, 0};
  Field ttl{Field::kAbsent, 0};
  if (count > 1) {
    topicField = fields[0];
    length = fields[1];
    priority = fields[2];
    ttl = fields[3];
  }
  if (length.kind != Field::kBad && length.value == 0) return 0;
  userSerialTakeTransmitter();
  theMsg = nullptr;
  const uint32_t topic = topicField.kind == Field::kNumber && topicField.value != 0
                             ? topicField.value
                             : cfgUtilsGetUserImtDefaultTopic();
  const uint64_t now = gnssRtcGetUtc();
  int32_t error = 0;
  if (length.kind == Field::kBad || length.value > kImtBinaryMax) {
    error = 2;
  } else if (topicField.kind == Field::kBad || !topicProvisioned(topic)) {
    error = 1;
  } else if (!iridIsMoAllowed(topic)) {
    error = 8;
  }
  MsgRecord* r = nullptr;
  if (error == 0) {
    r = msgUtil_createMsg(length.value + kCrcBytes, 0, 0);
    if (r == nullptr) error = 3;
  }
  if (error == 0 && (priority.kind == Field::kBad || priority.value > 1)) error = 6;
  if (error == 0 && (ttl.kind == Field::kBad || (ttl.value >= 1 && ttl.value <= 60) ||
                     now + ttl.value > UINT32_MAX)) {
    error = 7;
  }
  if (error != 0) {
    if (r != nullptr) freeRecord(r);
    return userSerialSendHeldResponse("+%s ERROR: %li\rOK\r", atCmds[row].name,
                                      static_cast<long>(error));
  }
  r->topic = topic;
  r->callback = nullptr;
  r->length = kind == 'B' ? length.value + kCrcBytes : length.value;
  r->deviceCrc = kind == 'U' ? 1 : 0;
  r->priority = static_cast<uint8_t>(priority.value);
  if (ttl.value != 0) r->expiry = static_cast<uint32_t>(now + ttl.value);
  theMsg = r;
  {
    CriticalSection cs;
    std::memset(const_cast<UserSerialBinaryRx*>(&userSerialBinaryRx), 0, sizeof userSerialBinaryRx);
    pBinaryPayload = userSerialBinaryRx.half[0];
    binaryPayloadRem = r->length;
    binaryKind = kind;
    tailPending = 0;
    binaryTimeoutSignal = 0;
    lastByteTick = osKernelGetTickCount();
    userSerialPortMode = kPortModeBinary;
  }
  osTimerStart(userSerialTimBinDataTimeout, kImtBinaryIdleMs);
  return userSerialSendHeldResponse("+%s: READY\r", atCmds[row].name);
}

}  // namespace

int32_t userSerialRspImtwb(char* args, uint8_t row, uint32_t) {
  return userSerialRspImtwbu(args, row, 'B');
}

int32_t userSerialRspImtwu(char* args, uint8_t row, uint32_t) {
  return userSerialRspImtwbu(args, row, 'U');
}

void userSerialBinRxByte(uint8_t byte) {
  // Bytes behind the payload (a trailing CR LF) have no place.
  if (binaryPayloadRem == 0) return;
  *pBinaryPayload = byte;
  pBinaryPayload = pBinaryPayload + 1;
  collected(1);
}

uint8_t* userSerialBinGetReceiveBuffer(uint32_t maxLen, uint32_t* outLen) {
  *outLen = 0;
  const uint32_t rem = binaryPayloadRem;
  const uint32_t inHalf = kImtHalfSize - userSerialBinaryRx.inCurrent;
  uint32_t room = inHalf < rem ? inHalf : rem;
  if (room > maxLen) room = maxLen;
  if (room == 0) return nullptr;
  *outLen = room;
  return const_cast<uint8_t*>(pBinaryPayload);
}

void userSerialBinReceived(uint32_t len) {
  const uint32_t rem = binaryPayloadRem;
  const uint32_t inHalf = kImtHalfSize - userSerialBinaryRx.inCurrent;
  if (len > rem) len = rem;
  if (len > inHalf) len = inHalf;
  if (len == 0) return;
  pBinaryPayload = pBinaryPayload + len;
  collected(len);
}

void userSerialBinTaskStep() {
  if (userSerialPortMode != kPortModeBinary) return;
  volatile UserSerialBinaryRx& c = userSerialBinaryRx;
  if (theMsg == nullptr) {
    leaveBinaryMode();
    return;
  }
  bool ok = true;
  if (c.waiting) {
    ok = storeHalf(c.waitingIndex, c.waitingLen);
    c.waiting = 0;
  }
  // Set only while a half waited, so it is seen after that half went.
  if (ok && tailPending) {
    ok = storeHalf(c.current, c.inCurrent);
    tailPending = 0;
  }
  if (!ok || c.overrun) {
    c.overrun = 0;
    failBinary();
    return;
  }
  if (binaryPayloadRem == 0 && !c.waiting) {
    userSerialBinaryComplete();
    return;
  }
  if (binaryTimeoutSignal) {
    binaryTimeoutSignal = 0;
    if (idleWindowOver()) failBinary();
  }
}

void userSerialBinaryComplete() {
  leaveBinaryMode();
  MsgRecord* r = theMsg;
  theMsg = nullptr;
  userSerialTakeTransmitter();
  if (r == nullptr) return userSerialSendHeld(0);
  const uint32_t crc = userSerialBinaryRx.crc & 0xFFFFu;
  if (!r->deviceCrc) {
    // The running CRC took in the host's two CRC bytes: 0 when they agree.
    if (crc != 0) {
      freeRecord(r);
      userSerialSendHeldResponse("+IMTW%c ERROR: 5\rOK\r", 'B');
      return;
    }
  } else {
    const uint8_t trailer[kCrcBytes] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    if (msgUtil_writeRamBlock(r->psramBlock, userSerialBinaryRx.stored, trailer, kCrcBytes) != 2) {
      freeRecord(r);
      userSerialSendHeldResponse("+IMTW%c ERROR: 4\rOK\r", 'U');
      return;
    }
    r->length = r->length + kCrcBytes;
  }
  const char kind = r->deviceCrc ? 'U' : 'B';
  const long id = static_cast<long>(r->id);
  if (!msgUtil_addMoMsg(r)) {
    freeRecord(r);
    userSerialSendHeldResponse("+IMTW%c ERROR: 3\rOK\r", kind);
    return;
  }
  userSerialSendHeldResponse("+IMTW%c: %li\rOK\r", kind, id);
}

void userSerialImtWbTimeout(void*) {
  // Only a signal: the record belongs to the receive task.
  binaryTimeoutSignal = 1;
  giveRx();
}

// ---- reading, acknowledging, clearing ----

namespace {

int32_t userSerialRspImtrEx(char* args, uint8_t row, uint8_t text) {
  MsgRecord* head = msgUtil_getMtMsgHead();
  userSerialTakeTransmitter();
  if (head == nullptr)
    return userSerialSendHeldResponse("+%s ERROR: %li\rOK\r", atCmds[row].name, 1L);
  const char* e = afterEquals(args);
  const uint32_t topic = e != nullptr ? static_cast<uint32_t>(std::strtoul(e, nullptr, 10))
                                      : cfgUtilsGetUserImtDefaultTopic();
  if (topic != head->topic)
    return userSerialSendHeldResponse("+%s ERROR: %li\rOK\r", atCmds[row].name, 2L);
  const uint32_t total = text ? static_cast<uint32_t>(payloadLength(head->length)) : head->length;
  // A ring or a forwarded sentence between two pieces would land inside
  // the payload.
  userSerialStreamBegin();
  for (uint32_t off = 0; off < total;) {
    const uint32_t n = total - off < kUserSerialTxSize ? total - off : kUserSerialTxSize;
    if (msgUtil_readRamBlock(head->psramBlock, off, userSerialTxMsg, n) != static_cast<int32_t>(n)) {
      // The payload cannot be read: say so rather than end it with OK.
      userSerialStreamEnd();
      return userSerialSendHeldResponse("\r+%s ERROR: %li\rOK\r", atCmds[row].name, 3L);
    }
    if (text) {
      for (uint32_t i = 0; i < n; ++i) {
        const auto b = static_cast<uint8_t>(userSerialTxMsg[i]);
        if (b < 0x20 || b > 0x7E) userSerialTxMsg[i] = '.';
      }
    }
    userSerialSendHeld(n);
    off += n;
    userSerialTakeTransmitter();
  }
  userSerialStreamEnd();
  return userSerialSendHeldResponse("\rOK\r");
}

}  // namespace

int32_t userSerialRspImtrt(char* args, uint8_t row, uint32_t) {
  return userSerialRspImtrEx(args, row, 1);
}

int32_t userSerialRspImtrb(char* args, uint8_t row, uint32_t) {
  return userSerialRspImtrEx(args, row, 0);
}

int32_t userSerialRspImta(char* args, uint8_t, uint32_t) {
  // Only this task deletes received messages, so the head stays.
  MsgRecord* head = msgUtil_getMtMsgHead();
  userSerialTakeTransmitter();
  const bool idGiven = afterEquals(args) != nullptr;
  if (head == nullptr || head->modemMsgId == -1 ||
      (idGiven && literalAfterEquals(args, 0) != head->modemMsgId)) {
    userSerialSendHeldResponse("+IMTA ERROR: 1\rOK\r");
  } else {
    iridImtAckedBytes(static_cast<uint32_t>(payloadLength(head->length)));
    msgUtil_deleteMtMsg(head);
    userSerialSendHeldResponse("OK\r");
  }
  osTimerStop(userSerialTimRingRepeat);
  if (userSerialFlags != nullptr) osEventFlagsSet(userSerialFlags, 1);
  return 0;
}

int32_t userSerialRspImtc(char* args, uint8_t, uint32_t) {
  const char selector = args[0];
  const char* e = afterEquals(args);
  const long value = e != nullptr ? std::strtol(e, nullptr, 10) : 0;
  const auto topic = static_cast<uint32_t>(value);
  userSerialTakeTransmitter();
  switch (selector) {
    case '1':
      if (value == 0) {
        msgUtil_deleteMtLst();
        osTimerStop(userSerialTimRingRepeat);
      } else if (msgUtil_deleteMtMsgsTopic(topic)) {
        osTimerStop(userSerialTimRingRepeat);
      }
      break;
    case '2':
      if (value == 0) {
        msgUtil_deleteMoLst(1);
      } else {
        msgUtil_deleteMoMsgsTopic(topic);
      }
      break;
    case '3': {
      MsgRecord* r = msgUtil_getMoMsg(topic);
      if (r == nullptr) return userSerialSendHeldResponse("+IMTC3 ERROR: 2\rOK\r");
      // A message the pump has taken is being sent, whatever its status
      // says yet.
      if (r->status != kMsgStatusQueued || r->inProgress ||
          !msgUtil_deleteMoMsg(r, kMsgStatusDeleted)) {
        return userSerialSendHeldResponse("+IMTC3 ERROR: 1\rOK\r");
      }
      break;
    }
    case '4':
      msgUtil_deleteSntLst();
      break;
    case '5':
      msgUtil_deleteMoLst(0);
      msgUtil_deleteMtLst();
      msgUtil_deleteSntLst();
      break;
    default:
      return userSerialSendHeldResponse("+IMTC ERROR: 4\rOK\r");
  }
  return userSerialSendHeldResponse("+IMTC%c\rOK\r", selector);
}

// ---- queries ----

int32_t userSerialRspImtq(char*, uint8_t, uint32_t) {
  return userSerialSendResponse("+IMTQ: MO,%li,%li\r+IMTQ: MT,%li,%li\rOK\r",
                                static_cast<long>(msgUtil_getMoCount()),
                                static_cast<long>(msgUtil_getMoSize()),
                                static_cast<long>(msgUtil_getMtCount()),
                                static_cast<long>(msgUtil_getMtSize()));
}

namespace {

// Longest topic name printed, and a bound on the walk of the topic list.
constexpr size_t kTopicNameSize = 64;
constexpr uint32_t kTopicWalkMax = 256;

// Appends to the response buffer; false once it is full.
bool append(uint32_t& used, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool append(uint32_t& used, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(userSerialTxMsg + used, kUserSerialTxSize - used, fmt, ap);
  va_end(ap);
  if (n < 0 || used + static_cast<uint32_t>(n) >= kUserSerialTxSize) return false;
  used += static_cast<uint32_t>(n);
  return true;
}

// The provisioned topics, one line each (with their counters for +IMTS).
int32_t topicLines(bool stats) {
  userSerialTakeTransmitter();
  uint32_t used = 0;
  char name[kTopicNameSize];
  for (uint32_t i = 0; i < kTopicWalkMax; ++i) {
    name[0] = '\0';
    const int32_t id = iridGetProvisionedTopic(i, name, sizeof name);
    if (id <= 63) break;
    bool fits = true;
    if (!stats) {
      fits = append(used, "+IMTT: %li,\"%s\"\r", static_cast<long>(id), name);
    } else {
      IridMsgStats st{};
      if (iridGetTopicStats(i, &st)) {
        fits = append(used, "+IMTS: %li,\"%s\",%li,%li,%li,%li\r", static_cast<long>(id), name,
                      static_cast<long>(st.moFinished), static_cast<long>(st.mtReceived),
                      static_cast<long>(st.moExpired), static_cast<long>(st.mtFailed));
      }
    }
    if (!fits) break;
  }
  append(used, "OK\r");
  userSerialSendHeld(used);
  return 0;
}

}  // namespace

int32_t userSerialRspImtt(char*, uint8_t, uint32_t) {
  return topicLines(false);
}

int32_t userSerialRspImts(char*, uint8_t, uint32_t) {
  return topicLines(true);
}

int32_t userSerialRspImtmos(char* args, uint8_t row, uint32_t) {
  const char* e = afterEquals(args);
  MsgRecord* r = nullptr;
  if (e != nullptr) {
    const auto id = static_cast<uint32_t>(std::strtol(e, nullptr, 0));
    r = msgUtil_getMoMsg(id);
    if (r == nullptr) r = msgUtil_getSntMsg(id);
  }
  if (r == nullptr)
    return userSerialSendResponse("+%s ERROR: %li\rOK\r", atCmds[row].name, 1L);
  return userSerialSendResponse("+IMTMOS: %li,%li,%li \rOK\r", static_cast<long>(r->topic),
                                static_cast<long>(r->status), static_cast<long>(r->statusTime));
}

int32_t userSerialRspImtmts(char*, uint8_t, uint32_t) {
  const MtHead h = copyMtHead();
  if (!h.present) return userSerialSendResponse("OK\r");
  return userSerialSendResponse("+IMTMTS: %li,%li,%li \rOK\r", static_cast<long>(h.topic),
                                static_cast<long>(h.modemMsgId), payloadLength(h.length));
}

int32_t userSerialRspUns(char* args, uint8_t, uint32_t) {
  if (afterEquals(args) == nullptr) return userSerialSendResponse("+UNS: %i\rOK\r", bUnsState);
  const long v = literalAfterEquals(args, 0);
  if (v != 0 && v != 1) return userSerialSendResponse("ERROR\r");
  bUnsState = static_cast<uint8_t>(v);
  return userSerialSendResponse("OK\r");
}

// ---- the ring ----

uint8_t userSerialRingStep() {
  const MtHead h = copyMtHead();
  if (!h.present) return 0;
  // Cleared before the ring goes: an acknowledge meanwhile still counts.
  if (userSerialFlags != nullptr) osEventFlagsClear(userSerialFlags, 1);
  if (bUnsState == 1) {
    ring(false);
    osTimerStart(userSerialTimRingRepeat, kImtRingRepeatMs);
  }
  return 1;
}

void userSerialRingRepeat(void*) {
  ring(true);
}
