// FreeRTOS task calls used beside the CMSIS-RTOS2 interface.
#ifndef TASK_H_
#define TASK_H_

#ifndef FREERTOS_H_
#include "FreeRTOS.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// TaskHandle_t (FreeRTOS.h) and osThreadId_t name the same threads.

void vTaskDelay(TickType_t xTicksToDelay);
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
char* pcTaskGetName(TaskHandle_t xTaskToQuery);  // null = calling task
void vTaskDelete(TaskHandle_t xTaskToDelete);    // null = calling task
UBaseType_t uxTaskGetNumberOfTasks(void);

// Scheduler lock: no task switch until the matching resume; interrupts
// still run. Returns pdTRUE if resuming switched to another task.
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);

// Critical section: neither interrupts nor task switches until the
// matching exit. Nests.
void vPortEnterCritical(void);
void vPortExitCritical(void);
UBaseType_t ulPortSetInterruptMaskFromISR(void);
void vPortClearInterruptMaskFromISR(UBaseType_t uxSavedInterruptStatus);

#define taskENTER_CRITICAL() vPortEnterCritical()
#define taskEXIT_CRITICAL() vPortExitCritical()
#define taskENTER_CRITICAL_FROM_ISR() ulPortSetInterruptMaskFromISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) vPortClearInterruptMaskFromISR(x)
#define taskYIELD() vPortYield()
void vPortYield(void);

#ifdef __cplusplus
}
#endif

#endif  // TASK_H_
