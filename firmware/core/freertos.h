// Kernel start, module bring-up and the once-a-second event scheduler.
#pragma once

#include <cstdint>

#include "cmsis_os2.h"

// 1 while the functional modules are up; written only by the supervisor.
extern uint8_t bTasksUp;
extern osThreadId_t defaultTaskHandle;

// Application header at the start of the application region: words 6, 7, 8
// are the version major, minor, patch. Set in main.
extern const uint32_t* pHeader;
// Bootloader version block: words major, minor, patch.
extern const uint32_t* blVersion;

constexpr uintptr_t kAppHeaderAddress = 0x08020000;
constexpr uintptr_t kBootloaderVersionAddress = 0x0801FFF0;

// Creates "defaultTask" and keeps its handle.
void MX_FREERTOS_Init();
// Brings every functional module up in the fixed order, starts the event
// scheduler and sets bTasksUp. Supervisor only, while the modules are down.
void tasksUp();
