// Interim bodies: the USB device is not built yet; it never starts.
#include "usb_device.h"

void MX_USB_OTG_FS_PCD_Init() {}
void MX_USB_DEVICE_Init() {}
void MX_USB_DEVICE_DeInit() {}
void MX_USB_DEVICE_DisableGlobalInt() {}
void MX_USB_DEVICE_EnableGlobalInt() {}
