// The device library's handle of the composite device (usb_device.cpp).
#pragma once

#include "usbd_def.h"

extern USBD_HandleTypeDef hUsbDeviceFS;
