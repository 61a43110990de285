// The first CDC port's receive path: OUT packets of any content and size
// through the device library into the terminal's CDC callback and the AT
// engine, on the kernel stand-in. After every input reception has not
// stalled for good: once the engine has served its lines, a command line
// on the port is answered.
//
// Input: a control byte (packet length - 1 in bits 0-5, 9603 echo in bit 6),
// then the bytes, cut into packets of that length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "host/user-serial.h"
#include "main.h"
#include "rtos_sim.h"
#include "usb/Brio-USB-CdcUtil.h"
#include "usbd_cdc_acm_if.h"
#include "usbd_composite.h"
#include "usbd_core.h"
#include "usbd_device_handle.h"

// What the device glue would supply: the handle and the interrupt mask
// (every callback here runs in one scheduled interrupt, so it has nothing
// to mask).
USBD_HandleTypeDef hUsbDeviceFS;
uint8_t bUsbInitialised = 1;
void MX_USB_DEVICE_DisableGlobalInt() {}
void MX_USB_DEVICE_EnableGlobalInt() {}
void cdcUtilTransmitComplete(uint8_t) {}
void cdcUtilRxResume() {
  rtos_sim::scheduleIsr(rtos_sim::now(), [] { CDC_ResumeReceive(); });
}

namespace {

constexpr const char* kCgmi = "+CGMI: Quenmar Orbita\rOK\r";

void require(bool ok) {
  if (!ok) std::abort();
}

struct Out {
  uint8_t* buf = nullptr;
  uint32_t len = 0, got = 0;
  bool armed = false;
};
Out cdcOut;
std::string echoed;

const USBD_CompositeLayout kLayout = {
    0, 0x81, 0x01, 6,
    {{1, 2, 0x83, 0x82, 0x02, 7}, {3, 4, 0x86, 0x84, 0x03, 8}},
    1, 500, "MSC", "CDC%d"};

void runMs(std::uint64_t ms) {
  const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}

void bootOnce() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  rtos_sim::reset();
  hal_sim::resetForTest();
  host_fakes::reset();
  require(osKernelInitialize() == osOK);
  MX_GPIO_Init();
  userSerialInit(&huart2);
  runMs(500);
  USBD_COMPOSITE_Mount_Class(&kLayout);
  USBD_CDC_ACM_RegisterInterface(&hUsbDeviceFS, &USBD_CDC_ACM_fops);
  hUsbDeviceFS.dev_state = USBD_STATE_CONFIGURED;
  USBD_CDC_ACM_fops.Init(0);
  USBD_CDC_ReceivePacket(0, &hUsbDeviceFS);
}

// One OUT packet, as the controller delivers it: only into an armed buffer.
void packet(const uint8_t* p, std::size_t n) {
  static std::string pkt;
  pkt.assign(reinterpret_cast<const char*>(p), n);
  rtos_sim::scheduleIsr(rtos_sim::now(), [] {
    if (!cdcOut.armed) return;  // NAK: the host holds the packet back
    cdcOut.armed = false;
    const uint32_t take = pkt.size() < cdcOut.len ? static_cast<uint32_t>(pkt.size()) : cdcOut.len;
    std::memcpy(cdcOut.buf, pkt.data(), take);
    cdcOut.got = take;
    USBD_CDC_ACM_HandleTypeDef* h = USBD_CDC_Handle(0);
    h->RxLength = take;
    USBD_CDC_ACM_fops.Receive(0, h->RxBuffer, &h->RxLength);
  });
  runMs(1);
  // A NAKed packet is sent again until the port takes it.
  for (int i = 0; i < 200 && !cdcOut.armed; ++i) runMs(1);
}

}  // namespace

USBD_StatusTypeDef USBD_LL_OpenEP(USBD_HandleTypeDef*, uint8_t, uint8_t, uint16_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_CloseEP(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_FlushEP(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_StallEP(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_ClearStallEP(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_SetUSBAddress(USBD_HandleTypeDef*, uint8_t) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Init(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_DeInit(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Start(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Stop(USBD_HandleTypeDef*) { return USBD_OK; }
USBD_StatusTypeDef USBD_LL_Transmit(USBD_HandleTypeDef*, uint8_t ep, uint8_t* buf, uint32_t n) {
  // The echo: it goes, and its completion comes at once.
  if (ep == 0x82) {
    echoed.append(reinterpret_cast<const char*>(buf), n);
    rtos_sim::scheduleIsr(rtos_sim::now() + 50, [] {
      USBD_CDC_Handle(0)->TxState = 0;
      uint32_t len = 0;
      USBD_CDC_ACM_fops.TransmitCplt(0, nullptr, &len, 2);
    });
  }
  return USBD_OK;
}
USBD_StatusTypeDef USBD_LL_PrepareReceive(USBD_HandleTypeDef*, uint8_t ep, uint8_t* buf, uint32_t n) {
  if ((ep & 0x7F) == 0x02) cdcOut = Out{buf, n, 0, true};
  return USBD_OK;
}
uint32_t USBD_LL_GetRxDataSize(USBD_HandleTypeDef*, uint8_t) { return cdcOut.got; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootOnce();
  if (size == 0) return 0;
  const std::size_t chunk = (data[0] & 0x3F) + 1;
  host_fakes::config.emu9603 = (data[0] & 0x40) != 0 ? 1 : 0;
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t n = size - at < chunk ? size - at : chunk;
    packet(data + at, n);
    require(cdcLen < kUserSerialLineSize);
  }
  host_fakes::config.emu9603 = 0;
  static const std::uint8_t kCr[] = {'\r'};
  packet(kCr, 1);
  runMs(50);
  require(cdcOut.armed);
  host_fakes::usbOut.clear();
  static const char kProbe[] = "AT+CGMI\r";
  packet(reinterpret_cast<const std::uint8_t*>(kProbe), sizeof kProbe - 1);
  runMs(20);
  std::string all;
  for (const std::string& s : host_fakes::usbOut) all += s;
  require(all.find(kCgmi) != std::string::npos);
  host_fakes::usbOut.clear();
  echoed.clear();
  return 0;
}
