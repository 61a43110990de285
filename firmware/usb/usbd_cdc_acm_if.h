// The CDC ACM functions' callbacks: function 0 carries the AT commands,
// function 1 the status screen (output only).
#pragma once

#include <cstdint>

#include "usbd_composite.h"

inline constexpr uint32_t kCdcRxBufferSize = 128;

extern USBD_CDC_ACM_ItfTypeDef USBD_CDC_ACM_fops;
extern uint8_t RX_Buffer[USBD_CDC_ACM_COUNT][kCdcRxBufferSize];

// Sends `len` bytes on function `fn`, copied first into the function's own
// buffer (the caller may reuse its buffer at once). 1 busy (the previous
// transfer still runs; nothing sent), else the library's result (0 started).
uint8_t CDC_Transmit(uint8_t fn, const uint8_t* data, uint16_t len);
// 1 while function `fn`'s transfer runs.
uint8_t CDC_Transmitting(uint8_t fn);
// Offers what function 0 received and the AT engine had no room for once
// more; reception resumes once all of it is taken. Task context.
void CDC_ResumeReceive();
