// Start and stop of the composite device, and the interrupt mask the flash
// users put around task-level accesses.
#include "usb_device.h"
#include "usbd_device_handle.h"

#include "main.h"
#include "stm32l4xx_hal_pcd.h"
#include "usbd_cdc_acm_if.h"
#include "usbd_composite.h"
#include "usbd_conf.h"
#include "usbd_core.h"
#include "usbd_desc.h"
#include "usbd_msc_if.h"

uint8_t bUsbInitialised = 0;
USBD_HandleTypeDef hUsbDeviceFS;

namespace {

constexpr USBD_CompositeLayout kLayout = {
    .mscInterface = 0,
    .mscInEp = 0x81,
    .mscOutEp = 0x01,
    .mscString = 6,
    .cdc = {{.ctrlInterface = 1, .dataInterface = 2, .cmdEp = 0x83, .inEp = 0x82, .outEp = 0x02,
             .string = 7},
            {.ctrlInterface = 3, .dataInterface = 4, .cmdEp = 0x86, .inEp = 0x84, .outEp = 0x03,
             .string = 8}},
    .selfPowered = 1,
    .maxPowerMa = 500,
    .mscName = "STM32 MSC DEVICE",
    .cdcName = "STM32 CDC ACM%d",
};

}  // namespace

void MX_USB_OTG_FS_PCD_Init() {
  hpcd_USB_OTG_FS.Instance = USB_OTG_FS;
  hpcd_USB_OTG_FS.Init.dev_endpoints = 6;
  hpcd_USB_OTG_FS.Init.speed = PCD_SPEED_FULL;
  hpcd_USB_OTG_FS.Init.phy_itface = PCD_PHY_EMBEDDED;
  hpcd_USB_OTG_FS.Init.Sof_enable = 0;
  hpcd_USB_OTG_FS.Init.low_power_enable = 0;
  hpcd_USB_OTG_FS.Init.lpm_enable = 0;
  hpcd_USB_OTG_FS.Init.battery_charging_enable = 0;
  hpcd_USB_OTG_FS.Init.use_dedicated_ep1 = 0;
  hpcd_USB_OTG_FS.Init.vbus_sensing_enable = 1;
  if (HAL_PCD_Init(&hpcd_USB_OTG_FS) != HAL_OK) Error_Handler();
  // FIFOs in 32-bit words: receive, then each IN endpoint's transmit FIFO.
  HAL_PCDEx_SetRxFiFo(&hpcd_USB_OTG_FS, 128);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 0, 16);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 1, 32);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 2, 32);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 3, 16);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 4, 32);
  HAL_PCDEx_SetTxFiFo(&hpcd_USB_OTG_FS, 6, 16);
}

void MX_USB_DEVICE_Init() {
  USBD_COMPOSITE_Mount_Class(&kLayout);
  if (USBD_Init(&hUsbDeviceFS, &USBD_Desc, 0) != USBD_OK) Error_Handler();
  if (USBD_RegisterClass(&hUsbDeviceFS, &USBD_COMPOSITE) != USBD_OK) Error_Handler();
  if (USBD_CDC_ACM_RegisterInterface(&hUsbDeviceFS, &USBD_CDC_ACM_fops) != USBD_OK) Error_Handler();
  if (USBD_MSC_RegisterStorage(&hUsbDeviceFS, &USBD_Storage_Interface_fops) != USBD_OK)
    Error_Handler();
  if (USBD_Start(&hUsbDeviceFS) != USBD_OK) Error_Handler();
  bUsbInitialised = 1;
}

void MX_USB_DEVICE_DeInit() {
  if (!bUsbInitialised) return;
  USBD_Stop(&hUsbDeviceFS);
  USBD_DeInit(&hUsbDeviceFS);
  bUsbInitialised = 0;
}

void MX_USB_DEVICE_DisableGlobalInt() {
  if (bUsbInitialised) __HAL_PCD_DISABLE(&hpcd_USB_OTG_FS);
}

void MX_USB_DEVICE_EnableGlobalInt() {
  if (bUsbInitialised) __HAL_PCD_ENABLE(&hpcd_USB_OTG_FS);
}
