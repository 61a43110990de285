// The device library's low-level glue on the OTG FS controller.
#pragma once

#include "stm32l4xx_hal_pcd.h"

extern PCD_HandleTypeDef hpcd_USB_OTG_FS;
