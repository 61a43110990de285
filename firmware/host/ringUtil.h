// Byte ring helpers shared by the receive paths.
#pragma once

#include <cstdint>

// Copies the whole current content of a ring (`*count` bytes from `*head`,
// wrapping at `ringSize`) into `dest`, with the scheduler suspended; advances
// *head by that many bytes modulo ringSize and subtracts them from *count,
// re-reading *count so that bytes an interrupt adds meanwhile stay counted.
// Returns the number of bytes copied. `dest` must hold ringSize bytes.
uint32_t ringUtilCopyBufFromRing(uint8_t* dest, const uint8_t* ring, volatile uint32_t* head,
                                 volatile uint32_t* count, uint32_t ringSize);
