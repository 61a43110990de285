// The FreeRTOS names the firmware uses beside the CMSIS-RTOS2 interface:
// basic types, the heap and the application hooks.
#ifndef FREERTOS_H_
#define FREERTOS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TickType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t StackType_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE

#define portMAX_DELAY ((TickType_t)0xFFFFFFFFUL)
#define configTICK_RATE_HZ ((TickType_t)1000)
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define pdMS_TO_TICKS(ms) ((TickType_t)(((TickType_t)(ms)*configTICK_RATE_HZ) / (TickType_t)1000))
#define configMAX_PRIORITIES 56
#define configMINIMAL_STACK_SIZE ((uint16_t)128)  // words
#define configTOTAL_HEAP_SIZE ((size_t)346760)
#define portBYTE_ALIGNMENT 8

// ---- heap ----
// One region of configTOTAL_HEAP_SIZE bytes; every kernel object is charged
// to it as well.

// Returns null when refused or out of memory. Refuses a request that would
// leave 1024 bytes or less of the last measured free heap (`currFreeHeap`)
// or exceeds it; after more than 100 failures in a row it waits 1000 ms and
// requests a reboot. Thread context only for that wait.
void* pvPortMalloc(size_t size);
void vPortFree(void* pv);  // null is ignored
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

// Owned by the supervisor: the free-heap figure it last measured (0 = not
// measured yet, no refusal then) and its reboot request. The kernel has
// weak defaults so it links without the supervisor.
extern uint32_t currFreeHeap;
void reboot(void);

// ---- application hooks (weak defaults do nothing; firmware may define) ----

struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;

// Called each time the kernel goes idle, before it sleeps until the next
// event.
void vApplicationIdleHook(void);
void vApplicationStackOverflowHook(TaskHandle_t xTask, char* pcTaskName);
// Called when pvPortMalloc returns null.
void vApplicationMallocFailedHook(void);

#ifdef __cplusplus
}
#endif

#endif  // FREERTOS_H_
