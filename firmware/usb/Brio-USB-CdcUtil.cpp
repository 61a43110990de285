// Interim bodies: no USB host can configure the device yet.
#include "Brio-USB-CdcUtil.h"

uint8_t cdcUtilTransmit(uint8_t, const uint8_t*, uint16_t) {
  return 0;
}
uint8_t cdcUtilPortReady() {
  return 0;
}
