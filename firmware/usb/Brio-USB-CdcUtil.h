// Transmission on the USB CDC functions (0: commands, 1: status screen).
#pragma once

#include <cstdint>

// Hands `len` bytes to CDC function `fn`. Returns 1 if handed over, 0 if the
// device is not configured by a host (the data is dropped).
uint8_t cdcUtilTransmit(uint8_t fn, const uint8_t* data, uint16_t len);
// 1 when a host has configured the device, else 0.
uint8_t cdcUtilPortReady();
