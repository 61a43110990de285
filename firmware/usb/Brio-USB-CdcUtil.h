// Transmission on the USB CDC functions (0: commands, 1: status screen).
#pragma once

#include <cstdint>

// Hands `len` bytes to CDC function `fn` (copied: the caller's buffer is
// free on return). Returns 1 if handed over, 0 if not: the device is not
// configured by a host, or the function's previous transfer was still on
// its way after the wait (the data is dropped).
uint8_t cdcUtilTransmit(uint8_t fn, const uint8_t* data, uint16_t len);
// 1 when a host has configured the device, else 0.
uint8_t cdcUtilPortReady();
// Function `fn`'s transfer ended (or was cut off): its next may start.
void cdcUtilTransmitComplete(uint8_t fn);
// The AT engine made room: what the USB port held back goes in now.
void cdcUtilRxResume();
