// UBX frames to and from the M10 (u-blox M10 interface description).
#include "Tavik-GNSS-ubx.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-spoof.h"
#include "cmsis_os2.h"
#include "core/task-map.h"

char ubxFwVersionFull[kUbxFwVersionTextSize + 1] = {};
UbxFwVersion ubxFwVersion = {};

namespace {

constexpr uint32_t kHeaderSize = 6;
constexpr uint32_t kChecksumSize = 2;
constexpr uint32_t kSetupGapMs = 200;
constexpr uint32_t kSendTimeoutMs = 100;

// MON-RF: version, block count, two reserved bytes, then 24-byte blocks.
constexpr uint32_t kMonRfHeader = 4;
constexpr uint32_t kMonRfBlock = 24;
constexpr uint32_t kNavStatusPayload = 16;

using Valset = std::array<uint8_t, 17>;
constexpr std::array<uint8_t, 8> kVersionPoll{0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
// CFG-VALSET, RAM layer: NAV-STATUS on UART1 each epoch, the interference
// monitor on, MON-RF on UART1 every fifth epoch.
constexpr std::array<Valset, 3> kRateSettings{{
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1B, 0x00, 0x91, 0x20, 0x01,
     0x67, 0xAC},
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0D, 0x00, 0x41, 0x10, 0x01,
     0xF9, 0x56},
    {0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x5A, 0x03, 0x91, 0x20, 0x05,
     0xAD, 0xF7},
}};

// Checked at build time: a byte changed in a frame above without its checksum stops the build.
static_assert(ubxChecksumHolds(kVersionPoll));
static_assert(ubxChecksumHolds(kRateSettings[0]) && ubxChecksumHolds(kRateSettings[1]) &&
              ubxChecksumHolds(kRateSettings[2]));

// ubxDispatch looks up class and id here; a message without a row is dropped.
constexpr std::array<UbxMessage, 5> ubxMessages{{
    {0x05, 0x01, ubxDecodeAckAck},
    {0x05, 0x00, ubxDecodeAckNak},
    {0x0A, 0x04, ubxDecodeMonVer},
    {0x0A, 0x38, ubxDecodeMonRf},
    {0x01, 0x03, ubxDecodeNavStat},
}};

UART_HandleTypeDef* m10Uart = nullptr;
osThreadId_t ubxTask = nullptr;

// The payload length the frame announces, or -1 when the frame does not
// hold that much payload.
int32_t payloadLength(const uint8_t* frame, uint32_t length) {
  if (frame == nullptr || length < kHeaderSize + kChecksumSize) return -1;
  // The length comes low byte first: 0x1C 0x01 is 284. At most 65535, it cannot overflow the sum
  // below; bytes after the frame are tolerated.
  const uint32_t n = frame[4] | static_cast<uint32_t>(frame[5]) << 8;
  if (kHeaderSize + n + kChecksumSize > length) return -1;
  return static_cast<int32_t>(n);
}

}  // namespace

void ubxDecodeAckAck(const uint8_t*, uint32_t) {}
void ubxDecodeAckNak(const uint8_t*, uint32_t) {}

// A payload such as "ROM SPG 5.10" gives type SPG, major 5, minor 10. An empty payload changes
// nothing, and a longer text is cut to kUbxFwVersionTextSize.
void ubxDecodeMonVer(const uint8_t* frame, uint32_t length) {
  const int32_t n = payloadLength(frame, length);
  if (n <= 0) return;
  const uint32_t take = static_cast<uint32_t>(n) < kUbxFwVersionTextSize
                            ? static_cast<uint32_t>(n)
                            : kUbxFwVersionTextSize;
  // Clearing first removes the tail of a longer earlier text and leaves the closing NUL that
  // sscanf needs.
  std::memset(ubxFwVersionFull, 0, sizeof ubxFwVersionFull);
  std::memcpy(ubxFwVersionFull, frame + kHeaderSize, take);
  char type[4] = {};
  unsigned long major = 0;
  unsigned long minor = 0;
  // A text of another form leaves the last version read.
  if (std::sscanf(ubxFwVersionFull, "ROM %3s %lu.%lu", type, &major, &minor) != 3) return;
  std::memcpy(ubxFwVersion.type, type, sizeof type);
  ubxFwVersion.major = static_cast<uint32_t>(major);
  ubxFwVersion.minor = static_cast<uint32_t>(minor);
}

void ubxDecodeMonRf(const uint8_t* frame, uint32_t length) {
  const int32_t n = payloadLength(frame, length);
  if (n < 0 || static_cast<uint32_t>(n) < kMonRfHeader) return;
  const uint8_t blocks = frame[kHeaderSize + 1];
  // Each announced block has to be there: two need 4 + 2 * 24 = 52 bytes. The state is then taken
  // from the first block alone, its low two bits giving 0 to 3.
  if (blocks == 0 || static_cast<uint32_t>(n) < kMonRfHeader + blocks * kMonRfBlock) return;
  currentJammingState = frame[kHeaderSize + 5] & 3;
}

void ubxDecodeNavStat(const uint8_t* frame, uint32_t length) {
  const int32_t n = payloadLength(frame, length);
  if (n < 0 || static_cast<uint32_t>(n) < kNavStatusPayload) return;
  // Bits 3 and 4 of payload byte 7: 0x10 gives 2.
  currentSpoofState = (frame[kHeaderSize + 7] >> 3) & 3;
}

void ubxDispatch(const uint8_t* frame, uint32_t length) {
  // Four bytes suffice to read class and id; handlers that read a payload check its length
  // themselves.
  if (frame == nullptr || length < 4 || length > kUbxFrameMax) return;
  for (const UbxMessage& m : ubxMessages) {
    if (m.msgClass == frame[2] && m.msgId == frame[3]) {
      m.handler(frame, length);
      return;
    }
  }
}

void gnssUbxM10Setup(UART_HandleTypeDef* huart) {
  if (huart == nullptr) return;
  m10Uart = huart;
  (void)HAL_UART_Transmit(huart, kVersionPoll.data(),
                         static_cast<uint16_t>(kVersionPoll.size()), kSendTimeoutMs);
  for (const Valset& f : kRateSettings) {
    // The pause precedes each setting, the first included, which parts it from the version poll.
    // With the send timeouts the set-up can block for about a second, so it belongs in a task.
    osDelay(kSetupGapMs);
    (void)HAL_UART_Transmit(huart, f.data(), static_cast<uint16_t>(f.size()), kSendTimeoutMs);
  }
}

void gnssUbxRxTask(void*) {
  // Static to keep a full frame off the task's stack, which holds as long as one task runs this
  // function.
  static UbxFrameMsg msg;
  for (;;) {
    if (gnssRxUbxQueue == nullptr ||
        osMessageQueueGet(gnssRxUbxQueue, &msg, nullptr, 1000) != osOK) {
      // Without a queue nothing above blocks, so this delay keeps the loop from starving
      // lower-priority tasks until one exists.
      if (gnssRxUbxQueue == nullptr) osDelay(1000);
      continue;
    }
    if (msg.length < 1 || msg.length > kUbxFrameMax) continue;
    ubxDispatch(msg.frame, msg.length);
  }
}

void gnssUbxRxInit() {
  if (ubxTask != nullptr) return;
  ubxTask = taskMapCreate(TaskId::GnssUbxRx);
}

void gnssUbxDeinit() {
  if (ubxTask == nullptr) return;
  (void)osThreadTerminate(ubxTask);
  // Cleared so that gnssUbxRxInit can create the task again.
  ubxTask = nullptr;
}

uint32_t ubxGetFwVersion(uint8_t which) {
  if (which == 0) return ubxFwVersion.major;
  if (which == 1) return ubxFwVersion.minor;
  return 0;
}

const char* ubxGetFwType() {
  // Points into ubxFwVersion, so the text changes with the next version reply parsed; it is empty
  // before the first.
  return ubxFwVersion.type;
}
