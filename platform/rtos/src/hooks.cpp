// Weak defaults for what the firmware may provide: the supervisor's heap
// figure and reboot request, and the kernel's application hooks.
#include "FreeRTOS.h"

extern "C" {

__attribute__((weak)) uint32_t currFreeHeap = 0;
__attribute__((weak)) void reboot(void) {}

__attribute__((weak)) void vApplicationIdleHook(void) {}
__attribute__((weak)) void vApplicationStackOverflowHook(TaskHandle_t, char*) {}
__attribute__((weak)) void vApplicationMallocFailedHook(void) {}

}  // extern "C"
