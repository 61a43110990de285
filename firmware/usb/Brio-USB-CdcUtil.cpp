// Transmission on the CDC functions: one access semaphore per function, so
// that a closed status port never holds up the AT replies.
#include "Brio-USB-CdcUtil.h"

#include "cmsis_os2.h"
#include "usb_device.h"
#include "usbd_device_handle.h"
#include "usbd_cdc_acm_if.h"

namespace {

constexpr uint32_t kWaitMs = 250;
osSemaphoreId_t cdcAccessSem[USBD_CDC_ACM_COUNT] = {};

}  // namespace

uint8_t cdcUtilTransmit(uint8_t fn, const uint8_t* data, uint16_t len) {
  if (fn >= USBD_CDC_ACM_COUNT) return 0;
  if (cdcAccessSem[fn] == nullptr) {
    cdcAccessSem[fn] = osSemaphoreNew(1, 1, nullptr);
    if (cdcAccessSem[fn] == nullptr) return 0;
  }
  if (!cdcUtilPortReady()) return 0;
  const uint32_t start = osKernelGetTickCount();
  const bool taken = osSemaphoreAcquire(cdcAccessSem[fn], kWaitMs) == osOK;
  // The 9603 echo may still be on its way: it holds no semaphore, so wait
  // for it within the same time.
  while (CDC_Transmitting(fn) && osKernelGetTickCount() - start < kWaitMs) osDelay(1);
  if (CDC_Transmit(fn, data, len) == 0) return 1;
  // Not sent: nothing will complete, so the semaphore goes back now.
  if (taken) osSemaphoreRelease(cdcAccessSem[fn]);
  return 0;
}

uint8_t cdcUtilPortReady() {
  return bUsbInitialised && hUsbDeviceFS.dev_state == USBD_STATE_CONFIGURED ? 1 : 0;
}

void cdcUtilTransmitComplete(uint8_t fn) {
  if (fn < USBD_CDC_ACM_COUNT && cdcAccessSem[fn] != nullptr) osSemaphoreRelease(cdcAccessSem[fn]);
}

void cdcUtilRxResume() {
  CDC_ResumeReceive();
}
