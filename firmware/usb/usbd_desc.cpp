// Device descriptor, language id and strings; the serial number from the
// unique id.
#include "usbd_desc.h"

#include "stm32l4xx_hal.h"
#include "usbd_core.h"

namespace {

uint8_t deviceDesc[USB_LEN_DEV_DESC] = {
    USB_LEN_DEV_DESC, USB_DESC_TYPE_DEVICE, 0x00, 0x02,  // USB 2.0
    0xEF, 0x02, 0x01,                                    // interface association
    USB_MAX_EP0_SIZE, LOBYTE(0x0483), HIBYTE(0x0483), LOBYTE(0x52A4), HIBYTE(0x52A4),
    0x00, 0x02,  // release 2.00
    USBD_IDX_MFC_STR, USBD_IDX_PRODUCT_STR, USBD_IDX_SERIAL_STR, USBD_MAX_NUM_CONFIGURATION};

uint8_t langIdDesc[USB_LEN_LANGID_STR_DESC] = {USB_LEN_LANGID_STR_DESC, USB_DESC_TYPE_STRING,
                                               LOBYTE(0x0409), HIBYTE(0x0409)};

constexpr uint16_t kSerialLen = 26;
uint8_t serialDesc[kSerialLen] = {kSerialLen, USB_DESC_TYPE_STRING};
uint8_t strDesc[USBD_MAX_STR_DESC_SIZ];

void hexInto(uint32_t value, uint8_t* out, uint8_t digits) {
  for (uint8_t i = 0; i < digits; ++i) {
    const uint8_t nib = static_cast<uint8_t>((value >> (4 * (digits - 1 - i))) & 0x0F);
    out[2 * i] = static_cast<uint8_t>(nib < 10 ? '0' + nib : 'A' + nib - 10);
    out[2 * i + 1] = 0;
  }
}

void makeSerial() {
  const uint32_t u0 = *reinterpret_cast<const volatile uint32_t*>(UID_BASE);
  const uint32_t u1 = *reinterpret_cast<const volatile uint32_t*>(UID_BASE + 4);
  const uint32_t u2 = *reinterpret_cast<const volatile uint32_t*>(UID_BASE + 8);
  const uint32_t sum = u0 + u2;
  if (sum == 0) return;
  hexInto(sum, serialDesc + 2, 8);
  hexInto(u1 >> 16, serialDesc + 18, 4);
}

uint8_t* text(const char* s, uint16_t* length) {
  USBD_GetString(reinterpret_cast<const uint8_t*>(s), strDesc, length);
  return strDesc;
}

uint8_t* device(USBD_SpeedTypeDef, uint16_t* length) {
  *length = sizeof deviceDesc;
  return deviceDesc;
}
uint8_t* langId(USBD_SpeedTypeDef, uint16_t* length) {
  *length = sizeof langIdDesc;
  return langIdDesc;
}
uint8_t* manufacturer(USBD_SpeedTypeDef, uint16_t* length) {
  return text("STMicroelectronics", length);
}
uint8_t* product(USBD_SpeedTypeDef, uint16_t* length) {
  return text("STM32 COMPOSITE DEVICE", length);
}
uint8_t* serial(USBD_SpeedTypeDef, uint16_t* length) {
  *length = kSerialLen;
  makeSerial();
  return serialDesc;
}
uint8_t* configuration(USBD_SpeedTypeDef, uint16_t* length) {
  return text("CONFIGURATION 0", length);
}
uint8_t* interface(USBD_SpeedTypeDef, uint16_t* length) {
  return text("COMPOSITE INTERFACE", length);
}

}  // namespace

USBD_DescriptorsTypeDef USBD_Desc = {device,  langId,        manufacturer, product,
                                     serial,  configuration, interface};
