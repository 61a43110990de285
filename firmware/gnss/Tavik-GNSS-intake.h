// Receiver intake: the two receive rings on circular DMA, the poll task that
// cuts them into NMEA sentences, UBX frames and STL reply text, and what it
// shares with the receiver control and the dispatcher.
#pragma once

#include <cstdint>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

inline constexpr uint32_t kGnssRingSize = 4096;
// Largest UBX frame delivered (header, payload, checksum).
inline constexpr uint32_t kUbxFrameMax = 511;

enum class GnssRxState : uint8_t { Hunting = 0, Nmea = 1, Ubx = 2 };

// One receive port. Only the poll task touches it once reception runs; the
// UART interrupts write `restart` and `dmaWraps` alone.
struct GnssRxPort {
  UART_HandleTypeDef* uart = nullptr;  // null: no port
  uint32_t start = 0;                  // ring index of the frame's first byte
  uint32_t next = 0;                   // ring index of the next byte to read
  uint32_t length = 0;                 // bytes of the frame read so far
  GnssRxState state = GnssRxState::Hunting;
  uint8_t* ring = nullptr;
  uint32_t ubxExpected = 0;        // total length of the UBX frame, 0 until known
  uint8_t stlText = 0;             // bytes outside frames are STL reply text
  uint32_t startTotal = 0;         // bytes received before `start` (modulo 2^32)
  volatile uint8_t restart = 0;    // a line error stopped reception
  volatile uint32_t dmaWraps = 0;  // times the DMA has filled the ring
  uint32_t laps = 0;               // times the DMA overtook the reader
};

extern GnssRxPort primaryGnss;
extern GnssRxPort secondaryGnss;

// One UBX frame for the M10 decoder: length 1..511, the bytes, a NUL.
struct UbxFrameMsg {
  uint16_t length;
  uint8_t frame[kUbxFrameMax + 1];
};
static_assert(sizeof(UbxFrameMsg) == 514);

// Complete NMEA sentences (char*, heap, CR LF and NUL included; the taker
// frees them) and UBX frames (UbxFrameMsg).
extern osMessageQueueId_t gnssRxQueue;
extern osMessageQueueId_t gnssRxUbxQueue;
inline constexpr uint32_t kGnssRxQueueLength = 50;
inline constexpr uint32_t kGnssRxUbxQueueLength = 3;

// Set while the STL receiver is being set up: completed sentences and
// frames are dropped.
extern volatile uint8_t configLoadInProgressFlag;

// STL reply text: the reply being collected, the last complete reply (NUL-
// terminated, read and cleared by the receiver control), the count of the
// one being collected, and whether any receiver text has arrived yet.
inline constexpr uint32_t kStlRxBufferSize = 4096;
inline constexpr uint32_t kStlTraceBufferSize = 256;
extern uint8_t stlRxBuffer[kStlRxBufferSize];
extern uint8_t stlResponseMsgBuffer[kStlRxBufferSize];
extern volatile uint32_t stlCharCount;
extern volatile uint8_t bStlInitialised;

// Creates the two queues and the poll semaphore (once). Task context.
void gnssRxIntakeCreate();
// Records the ports' UARTs; `stlText` marks the primary port's text as STL
// replies. Reception starts with gnssRxStartDMAHandler.
void gnssRxIntakeSetPorts(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary, bool stlText);
// (Re)starts reception on both ports: each ring from index 0, partial frames
// dropped; creates the poll task on the first call. Task context.
void gnssRxStartDMAHandler();
// Stops reception on the primary port.
void gnssRxStopPrimary();

// Frames the bytes of `port` up to `writtenTotal`, the count of bytes the
// DMA has written since reception started (modulo 2^32): every complete
// sentence and frame is delivered. When more than a ring's worth is unread
// the reader has been lapped: the partial frame is dropped, `laps` counted
// and framing resumes at the oldest byte still in the ring.
void gnssRxFrameBytes(GnssRxPort& port, uint32_t writtenTotal);
