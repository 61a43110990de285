// Interim body: the CAN adapter intake is not built yet; no line is taken.
#include "can-receive.h"

bool canReceiveProcess(const char*, uint32_t) {
  return false;
}
