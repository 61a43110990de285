// Older include name of the CMSIS-RTOS2 interface.
#ifndef CMSIS_OS_H_
#define CMSIS_OS_H_
#include "cmsis_os2.h"
#endif
