// The device's descriptors and strings.
#pragma once

#include "usbd_def.h"

extern USBD_DescriptorsTypeDef USBD_Desc;
