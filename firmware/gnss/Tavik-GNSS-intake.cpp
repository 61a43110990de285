/*
 * Cuts the byte streams of two GNSS ports into messages. Circular DMA fills one ring per port,
 * interrupts just count laps, mark errors and release a semaphore, and the poll task feeds new
 * bytes to a framing state machine. NMEA sentences leave through gnssRxQueue as heap strings, UBX
 * frames through gnssRxUbxQueue by value, and other bytes on a port marked for STL text are
 * assembled into replies. The queues and ports must be set up before gnssRxStartDMAHandler is
 * called.
 */
#include "Tavik-GNSS-intake.h"

#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-GNSS.h"
#include "core/peripherals.h"
#include "core/task-map.h"

namespace {

uint8_t gnssRxBuffer[kGnssRingSize];
uint8_t gnssRxSecondaryBuffer[kGnssRingSize];

osSemaphoreId_t gnssRxPollSemaphore = nullptr;
osThreadId_t pollTask = nullptr;

// STL text assembly: a reply, or a trace block that is swallowed.
enum class StlRxState : uint8_t { Reply = 0, Trace = 1 };
StlRxState eStlRxState = StlRxState::Reply;
uint8_t stlTraceMsgBuffer[kStlTraceBufferSize];

constexpr uint8_t kUbxSync1 = 0xB5;
constexpr uint8_t kUbxSync2 = 0x62;
// Class, id and two length bytes after the sync bytes; two checksum bytes
// after the payload.
constexpr uint32_t kUbxOverhead = 8;

uint32_t ringAdd(uint32_t index, uint32_t n) {
  return (index + n) % kGnssRingSize;
}

uint8_t ringAt(const GnssRxPort& p, uint32_t offset) {
  return p.ring[ringAdd(p.start, offset)];
}

// Copies in two parts when the frame runs over the ring's end: with 10 bytes left before the end
// and n = 30, it takes 10, then 20 from the front. n must not exceed the ring size.
void copyFromRing(uint8_t* dest, const GnssRxPort& p, uint32_t n) {
  const uint32_t first = kGnssRingSize - p.start < n ? kGnssRingSize - p.start : n;
  std::memcpy(dest, p.ring + p.start, first);
  std::memcpy(dest + first, p.ring, n - first);
}

// The current frame's bytes are used up: hunting resumes after them.
void consumeFrame(GnssRxPort& p) {
  p.start = p.next;
  p.startTotal += p.length;
  p.length = 0;
  p.state = GnssRxState::Hunting;
  p.ubxExpected = 0;
}

// A false start: the byte that opened the frame is dropped and the bytes
// after it are examined again.
void resyncAfterStart(GnssRxPort& p) {
  // Setting next back to start makes the loop in gnssRxFrameBytes read the later bytes again, so a
  // real frame hidden behind a false start is still found.
  p.start = ringAdd(p.start, 1);
  p.startTotal += 1;
  p.next = p.start;
  p.length = 0;
  p.state = GnssRxState::Hunting;
  p.ubxExpected = 0;
}

void deliverNmea(GnssRxPort& p) {
  // While the receivers are being configured, whole sentences are still consumed but not passed
  // on.
  if (configLoadInProgressFlag == 0) {
    auto* s = static_cast<char*>(pvPortMalloc(p.length + 1));
    if (s != nullptr) {
      copyFromRing(reinterpret_cast<uint8_t*>(s), p, p.length);
      s[p.length] = '\0';
      // The queue carries the pointer, so its reader then owns the block. With a zero wait a full
      // queue drops the sentence, and the copy is freed here.
      if (osMessageQueuePut(gnssRxQueue, &s, 0, 0) != osOK) vPortFree(s);
    }
  }
  consumeFrame(p);
}

// Fletcher-8 over class, id, length and payload (u-blox UBX frame
// structure).
bool ubxChecksumGood(const GnssRxPort& p) {
  uint8_t a = 0;
  uint8_t b = 0;
  // Starts behind the two sync bytes and stops before the two checksum bytes, which are compared
  // below.
  for (uint32_t i = 2; i + 2 < p.length; ++i) {
    a = static_cast<uint8_t>(a + ringAt(p, i));
    b = static_cast<uint8_t>(b + a);
  }
  return ringAt(p, p.length - 2) == a && ringAt(p, p.length - 1) == b;
}

void deliverUbx(GnssRxPort& p) {
  if (configLoadInProgressFlag == 0) {
    // Static to keep a whole frame off the task's stack, which makes this function non-reentrant;
    // the queue takes its own copy.
    static UbxFrameMsg msg;
    msg.length = static_cast<uint16_t>(p.length);
    copyFromRing(msg.frame, p, p.length);
    msg.frame[p.length] = 0;
    (void)osMessageQueuePut(gnssRxUbxQueue, &msg, 0, 0);
  }
  consumeFrame(p);
}

void stlStore(uint8_t* buf, uint8_t b) {
  buf[stlCharCount] = b;
  stlCharCount = stlCharCount + 1;
}

// One byte of receiver text. Each buffer keeps two bytes beyond its text
// limit for the closing line feed and the NUL.
void stlTextByte(uint8_t b) {
  const bool reply = eStlRxState == StlRxState::Reply;
  uint8_t* buf = reply ? stlRxBuffer : stlTraceMsgBuffer;
  const uint32_t limit = (reply ? kStlRxBufferSize : kStlTraceBufferSize) - 2;
  const uint32_t count = stlCharCount;
  // A text that outgrows its buffer is discarded and assembly starts again with this byte, unless
  // it is a line end.
  if (count >= limit) {
    stlCharCount = 0;
    if (b != '\r' && b != '\n') stlStore(buf, b);
  } else if (b == '\n') {
    // An empty line closes the text. For "OK" CR LF CR LF the last LF arrives with count 5 and CR
    // LF CR at 2 to 4, and 7 bytes, NUL included, are copied.
    if (count >= 3 && buf[count - 3] == '\r' && buf[count - 2] == '\n' && buf[count - 1] == '\r') {
      buf[count] = '\n';
      buf[count + 1] = '\0';
      if (reply) std::memcpy(stlResponseMsgBuffer, stlRxBuffer, count + 2);
      eStlRxState = StlRxState::Reply;
      stlCharCount = 0;
    } else if (count != 0) {
      stlStore(buf, b);
    }
  } else if (b != '\r' || count != 0) {
    stlStore(buf, b);
  }
  // The prefix moves to the trace buffer while stlCharCount stays at 5, so the next byte lands
  // right behind it. The block's empty line switches back to replies.
  if (eStlRxState == StlRxState::Reply && stlCharCount >= 5 &&
      std::memcmp(stlRxBuffer, "Trace", 5) == 0) {
    std::memcpy(stlTraceMsgBuffer, "Trace", 5);
    std::memset(stlRxBuffer, 0, 5);
    eStlRxState = StlRxState::Trace;
  }
  bStlInitialised = 1;
}

// The caller has already advanced next and length, so length counts b itself: the byte that opens
// a frame is seen with length 1.
void frameByte(GnssRxPort& p, uint8_t b) {
  switch (p.state) {
    case GnssRxState::Hunting:
      if (b == '$') {
        p.state = GnssRxState::Nmea;
      } else if (b == kUbxSync1) {
        p.state = GnssRxState::Ubx;
        p.ubxExpected = 0;
      } else {
        p.start = p.next;
        p.startTotal += 1;
        p.length = 0;
        if (p.stlText) stlTextByte(b);
      }
      break;
    case GnssRxState::Nmea:
      if (b == '\n') {
        deliverNmea(p);
      } else if (b == '$') {
        // "$" only ever opens a sentence: the unfinished one was cut short.
        p.start = ringAdd(p.next, kGnssRingSize - 1);
        // Everything before the new "$" is skipped: with length 12, startTotal moves on by 11 and
        // one byte remains.
        p.startTotal += p.length - 1;
        p.length = 1;
      } else if (p.length >= kGnssRingSize) {
        // A sentence as long as the ring is given up, since further bytes would overwrite its
        // start.
        consumeFrame(p);
      }
      break;
    case GnssRxState::Ubx:
      if (p.length == 2 && b != kUbxSync2) {
        resyncAfterStart(p);
      } else if (p.length == 6) {
        // The payload length is little-endian at offsets 4 and 5, and b is the high byte: 0x5C
        // then 0x00 means 92 + 8 = 100 bytes in all.
        p.ubxExpected = (ringAt(p, 4) | static_cast<uint32_t>(b) << 8) + kUbxOverhead;
        if (p.ubxExpected > kUbxFrameMax) resyncAfterStart(p);
      }
      if (p.state == GnssRxState::Ubx && p.ubxExpected != 0 && p.length == p.ubxExpected) {
        if (ubxChecksumGood(p)) {
          deliverUbx(p);
        } else {
          resyncAfterStart(p);
        }
      }
      break;
  }
}

GnssRxPort* portOf(const UART_HandleTypeDef* huart) {
  // An absent secondary port has a null uart, so without this test a null handle would match it.
  if (huart == nullptr) return nullptr;
  if (primaryGnss.uart == huart) return &primaryGnss;
  if (secondaryGnss.uart == huart) return &secondaryGnss;
  return nullptr;
}

void startPort(GnssRxPort& p) {
  p.start = 0;
  p.next = 0;
  p.length = 0;
  p.state = GnssRxState::Hunting;
  p.ubxExpected = 0;
  p.startTotal = 0;
  p.dmaWraps = 0;
  p.restart = 0;
  if (p.uart == nullptr) return;
  (void)HAL_UART_AbortReceive(p.uart);
  (void)UART_RX_DMA_with_Character_It(p.uart, p.ring, kGnssRingSize, '\n');
}

void startReception() {
  startPort(primaryGnss);
  startPort(secondaryGnss);
  // A line feed seen before the restart refers to the old ring contents.
  (void)osSemaphoreAcquire(gnssRxPollSemaphore, 0);
}

// Bytes the DMA has written since the port's reception started.
uint32_t writtenTotal(const GnssRxPort& p) {
  uint32_t wraps = 0;
  uint32_t remaining = 0;
  // Read again if a wrap was counted between the two reads, so that lap count and DMA position
  // belong together.
  do {
    wraps = p.dmaWraps;
    remaining = __HAL_DMA_GET_COUNTER(p.uart->hdmarx);
  } while (wraps != p.dmaWraps);
  // The DMA counter runs down from the ring size, so the write position is the difference; a
  // counter of 0 means position 0 of the next lap.
  uint32_t pos = kGnssRingSize - remaining;
  if (pos >= kGnssRingSize) pos = 0;
  uint32_t total = wraps * kGnssRingSize + pos;
  // The reload happens before its interrupt: a wrap not yet counted.
  if (static_cast<int32_t>(total - (p.startTotal + p.length)) < 0) total += kGnssRingSize;
  return total;
}

void gnssRxPollHandler(GnssRxPort& p) {
  if (p.uart == nullptr || p.uart->hdmarx == nullptr) return;
  const HAL_DMA_StateTypeDef st = p.uart->hdmarx->State;
  if (st != HAL_DMA_STATE_READY && st != HAL_DMA_STATE_BUSY) return;
  gnssRxFrameBytes(p, writtenTotal(p));
}

}  // namespace

GnssRxPort primaryGnss = {.uart = nullptr, .ring = gnssRxBuffer};
GnssRxPort secondaryGnss = {.uart = nullptr, .ring = gnssRxSecondaryBuffer};

osMessageQueueId_t gnssRxQueue = nullptr;
osMessageQueueId_t gnssRxUbxQueue = nullptr;
volatile uint8_t configLoadInProgressFlag = 0;
uint8_t stlRxBuffer[kStlRxBufferSize];
uint8_t stlResponseMsgBuffer[kStlRxBufferSize];
volatile uint32_t stlCharCount = 0;
volatile uint8_t bStlInitialised = 0;

void gnssRxFrameBytes(GnssRxPort& p, uint32_t total) {
  // The signed test keeps a total slightly behind startTotal, a huge unsigned difference, from
  // being taken for a lap.
  if (total - p.startTotal > kGnssRingSize && static_cast<int32_t>(total - p.startTotal) > 0) {
    // The DMA has overwritten bytes not yet framed.
    p.laps += 1;
    // Resumes at the oldest byte still held. With a ring of 1000, say, and a total of 2500,
    // startTotal becomes 1500 and start 500.
    p.startTotal = total - kGnssRingSize;
    p.start = total % kGnssRingSize;
    p.next = p.start;
    p.length = 0;
    p.state = GnssRxState::Hunting;
    p.ubxExpected = 0;
  }
  // Tests for inequality, not less-than, so the running totals may overflow 32 bits.
  while (p.startTotal + p.length != total) {
    const uint8_t b = p.ring[p.next];
    p.next = ringAdd(p.next, 1);
    p.length += 1;
    frameByte(p, b);
  }
}

void gnssRxIntakeCreate() {
  // Counts to one at most, so several line feeds merge into a single wake-up that handles all
  // bytes written by then.
  if (gnssRxPollSemaphore == nullptr) gnssRxPollSemaphore = osSemaphoreNew(1, 0, nullptr);
  if (gnssRxQueue == nullptr)
    gnssRxQueue = osMessageQueueNew(kGnssRxQueueLength, sizeof(char*), nullptr);
  if (gnssRxUbxQueue == nullptr)
    gnssRxUbxQueue = osMessageQueueNew(kGnssRxUbxQueueLength, sizeof(UbxFrameMsg), nullptr);
}

void gnssRxIntakeSetPorts(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary,
                          bool stlText) {
  primaryGnss.uart = primary;
  primaryGnss.stlText = stlText ? 1 : 0;
  secondaryGnss.uart = secondary;
  secondaryGnss.stlText = 0;
}

void gnssRxStartDMAHandler() {
  startReception();
  // Created on the first start only; if creation failed, the handle is still null and the next
  // call tries again.
  if (pollTask == nullptr) pollTask = taskMapCreate(TaskId::GnssRxDmaPoll);
}

void gnssRxStopPrimary() {
  if (primaryGnss.uart != nullptr) (void)HAL_UART_DMAStop(primaryGnss.uart);
}

void gnssRxTerminatingCharacter() {
  (void)osSemaphoreRelease(gnssRxPollSemaphore);
}

void gnssRxUartError(UART_HandleTypeDef* huart) {
  GnssRxPort* p = portOf(huart);
  if (p == nullptr) return;
  p->restart = 1;
  (void)osSemaphoreRelease(gnssRxPollSemaphore);
}

void gnssRxDmaWrapped(UART_HandleTypeDef* huart) {
  GnssRxPort* p = portOf(huart);
  if (p != nullptr) p->dmaWraps = p->dmaWraps + 1;
}

void gnssRxDmaPollTask(void*) {
  for (;;) {
    (void)osSemaphoreAcquire(gnssRxPollSemaphore, osWaitForever);
    // Reception stopped on a line error restarts here, never in the
    // interrupt: the port records belong to this task.
    if (primaryGnss.restart != 0 || secondaryGnss.restart != 0) startReception();
    // The semaphore does not tell which port woke the task, so both are polled each time.
    gnssRxPollHandler(primaryGnss);
    gnssRxPollHandler(secondaryGnss);
  }
}
