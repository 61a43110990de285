// The u-blox M10's UBX side: the set-up frames the terminal sends it, and
// the decoding of its version, jamming and spoofing reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stm32l4xx_hal.h"

// Fletcher-8 over class, id, length and payload must match a frame's last
// two bytes, or the M10 drops it (checked at build time on every frame the
// terminal sends).
template <size_t N>
constexpr bool ubxChecksumHolds(const std::array<uint8_t, N>& f) {
  uint8_t a = 0;
  uint8_t b = 0;
  for (size_t i = 2; i + 2 < N; ++i) {
    a = static_cast<uint8_t>(a + f[i]);
    b = static_cast<uint8_t>(b + a);
  }
  return f[N - 2] == a && f[N - 1] == b;
}

// The first 31 characters of the MON-VER software-version text, NUL-
// terminated.
inline constexpr uint32_t kUbxFwVersionTextSize = 31;
extern char ubxFwVersionFull[kUbxFwVersionTextSize + 1];

struct UbxFwVersion {
  uint32_t major;
  uint32_t minor;
  char type[4];
};
extern UbxFwVersion ubxFwVersion;

// A decoder of one UBX message: the whole frame (sync, class, id, length,
// payload, checksum) and its length in bytes.
using UbxHandler = void (*)(const uint8_t* frame, uint32_t length);
struct UbxMessage {
  uint8_t msgClass;
  uint8_t msgId;
  UbxHandler handler;
};

void ubxDecodeAckAck(const uint8_t* frame, uint32_t length);
void ubxDecodeAckNak(const uint8_t* frame, uint32_t length);
// Frames shorter than their announced payload, or too short for the field
// read, are ignored.
void ubxDecodeMonVer(const uint8_t* frame, uint32_t length);
void ubxDecodeMonRf(const uint8_t* frame, uint32_t length);
void ubxDecodeNavStat(const uint8_t* frame, uint32_t length);

// Hands a frame to the first table entry of its class and id; unknown
// messages and lengths outside 1..511 are ignored.
void ubxDispatch(const uint8_t* frame, uint32_t length);

// The version poll and the rate and interference-monitor settings, 200 ms
// apart; nothing without a UART. Blocks the caller about 600 ms.
void gnssUbxM10Setup(UART_HandleTypeDef* huart);
// Starts the decoding task unless it runs; stops it.
void gnssUbxRxInit();
void gnssUbxDeinit();

// 0: major, 1: minor, other: 0. The type text ("SPG"), empty before the
// first MON-VER.
uint32_t ubxGetFwVersion(uint8_t which);
const char* ubxGetFwType();
