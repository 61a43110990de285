// Interim bodies until the firmware update commands are built: no pending
// bootloader image is ever installed.
#include "flashUtil.h"

void flashUtilInstallPendingBootloader() {}
void eraseBlFlash() {}
uint32_t copyAppBlockToFlash(uint32_t dest, const uint8_t*, uint32_t) {
  return dest;
}
