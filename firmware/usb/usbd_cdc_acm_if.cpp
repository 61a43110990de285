// CDC callbacks and transmission on the two virtual serial ports.
#include "usbd_cdc_acm_if.h"

#include <cstring>

#include "config/Tavik-cfgUtils.h"
#include "host/user-serial.h"
#include "stm32l4xx_hal.h"
#include "usb/Brio-USB-CdcUtil.h"
#include "usb_device.h"
#include "usbd_device_handle.h"

uint8_t RX_Buffer[USBD_CDC_ACM_COUNT][kCdcRxBufferSize];

namespace {

// Each function's transfer runs from its own copy: function 0 carries
// whole AT replies, function 1 one status field at a time.
uint8_t txCmd[kUserSerialTxSize];
uint8_t txStatus[128];
uint8_t* const txBuf[USBD_CDC_ACM_COUNT] = {txCmd, txStatus};
constexpr uint32_t txSize[USBD_CDC_ACM_COUNT] = {sizeof txCmd, sizeof txStatus};

// What function 0 received and the engine has not taken yet: reception
// waits (the host is held back) until it is.
volatile uint32_t heldOffset = 0;
// The 9603 echo goes out from the interrupt without the access semaphore:
// its completion must not hand the semaphore to a second sender.
volatile bool echoing = false;
volatile uint32_t heldLen = 0;

// Hands bytes to the AT engine as far as it has room; returns how many.
uint32_t feedEngine(const uint8_t* data, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t allowed = 0;
    uint8_t* dst = userSerialGetGetReceiveBuffer(len - done, &allowed);
    if (dst == nullptr || allowed == 0) break;
    if (allowed > len - done) allowed = len - done;
    std::memcpy(dst, data + done, allowed);
    userSerialCdcReceived(allowed);
    done += allowed;
  }
  return done;
}

int8_t cdcInit(uint8_t fn) {
  if (fn >= USBD_CDC_ACM_COUNT) return -1;
  USBD_CDC_SetRxBuffer(fn, &hUsbDeviceFS, RX_Buffer[fn]);
  if (fn == 0) heldLen = 0;
  return 0;
}

int8_t cdcDeInit(uint8_t fn) {
  // A transfer cut off by the host's going away never completes: its
  // sender must not wait for it.
  if (fn == 0) echoing = false;
  cdcUtilTransmitComplete(fn);
  return 0;
}

// Line coding and control lines are accepted and ignored: the port has no
// baud rate.
int8_t cdcControl(uint8_t, uint8_t, uint8_t*, uint16_t) {
  return 0;
}

int8_t cdcReceive(uint8_t fn, uint8_t* buf, uint32_t* len) {
  // The status port takes nothing: its endpoint is not re-armed.
  if (fn != 0) return 0;
  const uint32_t n = *len;
  if (cfgUtilGetUsbEcho() && !CDC_Transmitting(0) && n > 0)
    echoing = CDC_Transmit(0, buf, static_cast<uint16_t>(n)) == USBD_OK;
  if (n == 0) {
    USBD_CDC_ReceivePacket(0, &hUsbDeviceFS);
    return 0;
  }
  const uint32_t taken = feedEngine(buf, n);
  if (taken == n) {
    USBD_CDC_ReceivePacket(0, &hUsbDeviceFS);
  } else {
    heldOffset = taken;
    heldLen = n - taken;
  }
  return 0;
}

int8_t cdcTransmitCplt(uint8_t fn, uint8_t*, uint32_t*, uint8_t) {
  if (fn == 0 && echoing) {
    echoing = false;
    return 0;
  }
  cdcUtilTransmitComplete(fn);
  return 0;
}

}  // namespace

USBD_CDC_ACM_ItfTypeDef USBD_CDC_ACM_fops = {cdcInit, cdcDeInit, cdcControl, cdcReceive,
                                             cdcTransmitCplt};

uint8_t CDC_Transmit(uint8_t fn, const uint8_t* data, uint16_t len) {
  if (fn >= USBD_CDC_ACM_COUNT) return USBD_FAIL;
  USBD_CDC_ACM_HandleTypeDef* h = USBD_CDC_Handle(fn);
  if (h == nullptr || h->TxState != 0) return USBD_BUSY;
  if (len > txSize[fn]) len = static_cast<uint16_t>(txSize[fn]);
  std::memcpy(txBuf[fn], data, len);
  USBD_CDC_SetTxBuffer(fn, &hUsbDeviceFS, txBuf[fn], len);
  return USBD_CDC_TransmitPacket(fn, &hUsbDeviceFS);
}

uint8_t CDC_Transmitting(uint8_t fn) {
  USBD_CDC_ACM_HandleTypeDef* h = USBD_CDC_Handle(fn);
  return h != nullptr && h->TxState != 0 ? 1 : 0;
}

void CDC_ResumeReceive() {
  if (!bUsbInitialised || heldLen == 0) return;
  // Masked as a whole, not by the USB core's mask: a flash user may hold
  // that one across a wait, and unmasking it here would cut its access.
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  if (heldLen != 0) {
    const uint32_t taken = feedEngine(RX_Buffer[0] + heldOffset, heldLen);
    heldOffset = heldOffset + taken;
    heldLen = heldLen - taken;
    if (heldLen == 0) USBD_CDC_ReceivePacket(0, &hUsbDeviceFS);
  }
  __set_PRIMASK(primask);
}
