#include "ringUtil.h"

#include "FreeRTOS.h"
#include "task.h"

uint32_t ringUtilCopyBufFromRing(uint8_t* dest, const uint8_t* ring, volatile uint32_t* head,
                                 volatile uint32_t* count, uint32_t ringSize) {
  vTaskSuspendAll();
  uint32_t n = *count;
  if (n > ringSize) n = ringSize;
  uint32_t h = *head;
  for (uint32_t i = 0; i < n; ++i) {
    dest[i] = ring[h];
    h = (h + 1 == ringSize) ? 0 : h + 1;
  }
  *head = h;
  // The receive interrupt keeps running and may have counted more bytes.
  *count = *count - n;
  xTaskResumeAll();
  return n;
}
