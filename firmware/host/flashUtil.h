// Internal flash routines and the start-up installation of a pending
// bootloader image.
#pragma once

#include <cstdint>

// Installs "/L4-Boot.new" into the bootloader region when it holds a newer
// image and a supply input is present. Called by the supervisor at start-up.
void flashUtilInstallPendingBootloader();
// Erases the bootloader region.
void eraseBlFlash();
// Programs `length` bytes as double words at `dest`. Returns the address
// after the last double word written, or `dest` if the flash cannot be
// unlocked.
uint32_t copyAppBlockToFlash(uint32_t dest, const uint8_t* src, uint32_t length);
