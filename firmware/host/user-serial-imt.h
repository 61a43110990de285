// Messaging commands on the AT engine: writing messages as text, JSON or a
// binary payload, reading, acknowledging and clearing them, the queue,
// topic and status queries, and the unsolicited ring for received messages.
// The handlers themselves are declared with the other rows' in
// user-serial-cmds.h.
#pragma once

#include <cstdint>

#include "msgstore/msgUtil.h"

inline constexpr uint32_t kImtHalfSize = 512;
// Longest payload of +IMTWT and +IMTWJ, and of a binary write.
inline constexpr uint32_t kImtTextMax = 5000;
inline constexpr uint32_t kImtBinaryMax = 100000;
// The binary window: a write fails when this long passes without a byte.
inline constexpr uint32_t kImtBinaryIdleMs = 60000;
inline constexpr uint32_t kImtRingRepeatMs = 300000;

// The binary collector: the interrupt fills one half while the receive task
// stores the other; the waiting flag hands a half from one to the other.
struct UserSerialBinaryRx {
  uint8_t half[2][kImtHalfSize];
  uint32_t current;       // half being filled, 0 or 1
  uint32_t inCurrent;     // bytes in it
  uint32_t waitingIndex;  // half waiting to be stored
  uint32_t waitingLen;
  uint8_t waiting;
  uint8_t overrun;
  uint32_t stored;  // bytes written to the record so far
  uint32_t crc;     // running CRC over them
};
extern volatile UserSerialBinaryRx userSerialBinaryRx;

// Unsolicited ring on (1) or off (0).
extern volatile uint8_t bUnsState;
// The record a binary write is filling; null when none. Only the receive
// task sets, queues or frees it.
extern MsgRecord* volatile theMsg;
// Bytes of the binary payload still expected.
extern volatile uint32_t binaryPayloadRem;

// Queues `length` bytes on `topic` with their CRC. Returns the new message
// id, or -1 topic not provisioned, -4 topic reserved, -2 length above 5000,
// -3 store full (checked in that order).
int32_t userSerialSendImtMsgStr(uint32_t topic, uint32_t length, const uint8_t* bytes);

// End of a binary write: check or append the CRC, queue, answer.
void userSerialBinaryComplete();
