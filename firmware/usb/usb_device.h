// USB composite device (two CDC ACM functions and the raw disk).
#pragma once

#include <cstdint>

// USB OTG FS core set-up; precedes MX_USB_DEVICE_Init.
void MX_USB_OTG_FS_PCD_Init();
// Builds and starts the composite device. Called by the supervisor when USB
// is enabled.
void MX_USB_DEVICE_Init();
// Stops the device before deep sleep.
void MX_USB_DEVICE_DeInit();
// Mask / unmask the USB core's interrupt around task-level flash access;
// no effect while the device is not started.
void MX_USB_DEVICE_DisableGlobalInt();
void MX_USB_DEVICE_EnableGlobalInt();

// 1 while the device is started.
extern uint8_t bUsbInitialised;
