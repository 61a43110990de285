// CMSIS-RTOS2 interface of the kernel. On the target this is the FreeRTOS
// wrapper; on the host the kernel stand-in (virtual time, one firmware thread
// at a time) implements it. Both keep the CMSIS names, types and codes.
//
// Time arguments are kernel ticks; the tick is 1 kHz, so ticks are
// milliseconds.
#ifndef CMSIS_OS2_H_
#define CMSIS_OS2_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- generic ----

typedef struct {
  uint32_t api;     // API version (major.minor.rev: mmnnnrrrr decimal)
  uint32_t kernel;  // kernel version, same encoding
} osVersion_t;

typedef enum {
  osKernelInactive = 0,
  osKernelReady = 1,
  osKernelRunning = 2,
  osKernelLocked = 3,
  osKernelSuspended = 4,
  osKernelError = -1,
  osKernelReserved = 0x7FFFFFFF
} osKernelState_t;

typedef enum {
  osOK = 0,
  osError = -1,
  osErrorTimeout = -2,
  osErrorResource = -3,
  osErrorParameter = -4,
  osErrorNoMemory = -5,
  osErrorISR = -6,
  osStatusReserved = 0x7FFFFFFF
} osStatus_t;

#define osWaitForever 0xFFFFFFFFU

// Flags options and error codes (returned in place of flags: top bit set).
#define osFlagsWaitAny 0x00000000U
#define osFlagsWaitAll 0x00000001U
#define osFlagsNoClear 0x00000002U

#define osFlagsError 0x80000000U
#define osFlagsErrorUnknown 0xFFFFFFFFU
#define osFlagsErrorTimeout 0xFFFFFFFEU
#define osFlagsErrorResource 0xFFFFFFFDU
#define osFlagsErrorParameter 0xFFFFFFFCU
#define osFlagsErrorISR 0xFFFFFFFAU

// Thread attribute bits.
#define osThreadDetached 0x00000000U
#define osThreadJoinable 0x00000001U

// Mutex attribute bits.
#define osMutexRecursive 0x00000001U
#define osMutexPrioInherit 0x00000002U
#define osMutexRobust 0x00000008U

// ---- threads ----

typedef enum {
  osThreadInactive = 0,
  osThreadReady = 1,
  osThreadRunning = 2,
  osThreadBlocked = 3,
  osThreadTerminated = 4,
  osThreadError = -1,
  osThreadReserved = 0x7FFFFFFF
} osThreadState_t;

typedef enum {
  osPriorityNone = 0,
  osPriorityIdle = 1,
  osPriorityLow = 8,
  osPriorityLow1 = 8 + 1,
  osPriorityLow2 = 8 + 2,
  osPriorityLow3 = 8 + 3,
  osPriorityLow4 = 8 + 4,
  osPriorityLow5 = 8 + 5,
  osPriorityLow6 = 8 + 6,
  osPriorityLow7 = 8 + 7,
  osPriorityBelowNormal = 16,
  osPriorityBelowNormal1 = 16 + 1,
  osPriorityBelowNormal2 = 16 + 2,
  osPriorityBelowNormal3 = 16 + 3,
  osPriorityBelowNormal4 = 16 + 4,
  osPriorityBelowNormal5 = 16 + 5,
  osPriorityBelowNormal6 = 16 + 6,
  osPriorityBelowNormal7 = 16 + 7,
  osPriorityNormal = 24,
  osPriorityNormal1 = 24 + 1,
  osPriorityNormal2 = 24 + 2,
  osPriorityNormal3 = 24 + 3,
  osPriorityNormal4 = 24 + 4,
  osPriorityNormal5 = 24 + 5,
  osPriorityNormal6 = 24 + 6,
  osPriorityNormal7 = 24 + 7,
  osPriorityAboveNormal = 32,
  osPriorityAboveNormal1 = 32 + 1,
  osPriorityAboveNormal2 = 32 + 2,
  osPriorityAboveNormal3 = 32 + 3,
  osPriorityAboveNormal4 = 32 + 4,
  osPriorityAboveNormal5 = 32 + 5,
  osPriorityAboveNormal6 = 32 + 6,
  osPriorityAboveNormal7 = 32 + 7,
  osPriorityHigh = 40,
  osPriorityHigh1 = 40 + 1,
  osPriorityHigh2 = 40 + 2,
  osPriorityHigh3 = 40 + 3,
  osPriorityHigh4 = 40 + 4,
  osPriorityHigh5 = 40 + 5,
  osPriorityHigh6 = 40 + 6,
  osPriorityHigh7 = 40 + 7,
  osPriorityRealtime = 48,
  osPriorityRealtime1 = 48 + 1,
  osPriorityRealtime2 = 48 + 2,
  osPriorityRealtime3 = 48 + 3,
  osPriorityRealtime4 = 48 + 4,
  osPriorityRealtime5 = 48 + 5,
  osPriorityRealtime6 = 48 + 6,
  osPriorityRealtime7 = 48 + 7,
  osPriorityISR = 56,
  osPriorityError = -1,
  osPriorityReserved = 0x7FFFFFFF
} osPriority_t;

typedef void (*osThreadFunc_t)(void* argument);
typedef void (*osTimerFunc_t)(void* argument);

typedef enum { osTimerOnce = 0, osTimerPeriodic = 1 } osTimerType_t;

typedef void* osThreadId_t;
typedef void* osTimerId_t;
typedef void* osEventFlagsId_t;
typedef void* osMutexId_t;
typedef void* osSemaphoreId_t;
typedef void* osMemoryPoolId_t;
typedef void* osMessageQueueId_t;

#ifndef TZ_MODULEID_T
#define TZ_MODULEID_T
typedef uint32_t TZ_ModuleId_t;
#endif

// Attribute records. Only name, stack_size and priority (threads) and
// attr_bits (mutexes) mean something to the stand-in; static control blocks
// and stacks (cb_mem, stack_mem, mq_mem) are accepted and ignored, so every
// object is charged to the kernel heap.
typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
  void* stack_mem;
  uint32_t stack_size;    // bytes; 0 = default
  osPriority_t priority;  // osPriorityNone = osPriorityNormal
  TZ_ModuleId_t tz_module;
  uint32_t reserved;
} osThreadAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
} osTimerAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
} osEventFlagsAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
} osMutexAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
} osSemaphoreAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
  void* mp_mem;
  uint32_t mp_size;
} osMemoryPoolAttr_t;

typedef struct {
  const char* name;
  uint32_t attr_bits;
  void* cb_mem;
  uint32_t cb_size;
  void* mq_mem;
  uint32_t mq_size;
} osMessageQueueAttr_t;

// ---- kernel ----

// Inactive -> ready. osError when already initialised.
osStatus_t osKernelInitialize(void);
osStatus_t osKernelGetInfo(osVersion_t* version, char* id_buf, uint32_t id_size);
osKernelState_t osKernelGetState(void);
// Starts the scheduler; does not return on success.
osStatus_t osKernelStart(void);
// Scheduler lock: returns the previous lock state (1 locked, 0 not) or a
// negative osStatus_t.
int32_t osKernelLock(void);
int32_t osKernelUnlock(void);
int32_t osKernelRestoreLock(int32_t lock);
// 32-bit tick count; wraps. Safe in interrupts.
uint32_t osKernelGetTickCount(void);
uint32_t osKernelGetTickFreq(void);  // 1000
uint32_t osKernelGetSysTimerCount(void);
uint32_t osKernelGetSysTimerFreq(void);

// ---- threads ----

// Creates a thread; returns null when the heap cannot hold its stack and
// control block, for bad attributes, or from an interrupt.
osThreadId_t osThreadNew(osThreadFunc_t func, void* argument, const osThreadAttr_t* attr);
const char* osThreadGetName(osThreadId_t thread_id);
osThreadId_t osThreadGetId(void);
osThreadState_t osThreadGetState(osThreadId_t thread_id);
uint32_t osThreadGetStackSize(osThreadId_t thread_id);  // declared bytes
osStatus_t osThreadSetPriority(osThreadId_t thread_id, osPriority_t priority);
osPriority_t osThreadGetPriority(osThreadId_t thread_id);
osStatus_t osThreadYield(void);
osStatus_t osThreadSuspend(osThreadId_t thread_id);
osStatus_t osThreadResume(osThreadId_t thread_id);
// Ends the calling thread; does not return.
__attribute__((noreturn)) void osThreadExit(void);
// Ends another (or the calling) thread. osErrorResource if it has ended.
osStatus_t osThreadTerminate(osThreadId_t thread_id);
uint32_t osThreadGetCount(void);
uint32_t osThreadEnumerate(osThreadId_t* thread_array, uint32_t array_items);

// ---- thread flags ----

// Returns the flags after setting, or an osFlagsError* code. Safe in
// interrupts.
uint32_t osThreadFlagsSet(osThreadId_t thread_id, uint32_t flags);
uint32_t osThreadFlagsClear(uint32_t flags);  // flags before clearing
uint32_t osThreadFlagsGet(void);
// Waits on the calling thread's flags; returns the flags that satisfied the
// wait (before clearing) and clears those bits unless osFlagsNoClear.
uint32_t osThreadFlagsWait(uint32_t flags, uint32_t options, uint32_t timeout);

// ---- delays ----

osStatus_t osDelay(uint32_t ticks);
// Waits until the absolute tick (modulo 2^32); osErrorParameter if it is
// not in the future.
osStatus_t osDelayUntil(uint32_t ticks);

// ---- software timers (callbacks run on the "Tmr Svc" thread) ----

osTimerId_t osTimerNew(osTimerFunc_t func, osTimerType_t type, void* argument,
                       const osTimerAttr_t* attr);
const char* osTimerGetName(osTimerId_t timer_id);
// Starts or restarts the timer with `ticks` from now. osErrorResource when
// the timer service's command queue is full.
osStatus_t osTimerStart(osTimerId_t timer_id, uint32_t ticks);
// osErrorResource when the timer is not running.
osStatus_t osTimerStop(osTimerId_t timer_id);
uint32_t osTimerIsRunning(osTimerId_t timer_id);
osStatus_t osTimerDelete(osTimerId_t timer_id);

// ---- event flags ----

osEventFlagsId_t osEventFlagsNew(const osEventFlagsAttr_t* attr);
const char* osEventFlagsGetName(osEventFlagsId_t ef_id);
uint32_t osEventFlagsSet(osEventFlagsId_t ef_id, uint32_t flags);
uint32_t osEventFlagsClear(osEventFlagsId_t ef_id, uint32_t flags);
uint32_t osEventFlagsGet(osEventFlagsId_t ef_id);
uint32_t osEventFlagsWait(osEventFlagsId_t ef_id, uint32_t flags, uint32_t options,
                          uint32_t timeout);
osStatus_t osEventFlagsDelete(osEventFlagsId_t ef_id);

// ---- mutexes ----

osMutexId_t osMutexNew(const osMutexAttr_t* attr);
const char* osMutexGetName(osMutexId_t mutex_id);
// osErrorTimeout after the time-out, osErrorResource for timeout 0 when
// taken, osErrorISR from an interrupt.
osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout);
// osErrorResource when the caller does not own it.
osStatus_t osMutexRelease(osMutexId_t mutex_id);
osThreadId_t osMutexGetOwner(osMutexId_t mutex_id);
osStatus_t osMutexDelete(osMutexId_t mutex_id);

// ---- semaphores ----

// max_count 1 gives a binary semaphore; initial_count 0 or 1.
osSemaphoreId_t osSemaphoreNew(uint32_t max_count, uint32_t initial_count,
                               const osSemaphoreAttr_t* attr);
const char* osSemaphoreGetName(osSemaphoreId_t semaphore_id);
// osErrorTimeout / osErrorResource (timeout 0) / osErrorParameter (non-zero
// timeout from an interrupt).
osStatus_t osSemaphoreAcquire(osSemaphoreId_t semaphore_id, uint32_t timeout);
// osErrorResource when already at its maximum (nothing changes). Safe in
// interrupts.
osStatus_t osSemaphoreRelease(osSemaphoreId_t semaphore_id);
uint32_t osSemaphoreGetCount(osSemaphoreId_t semaphore_id);
osStatus_t osSemaphoreDelete(osSemaphoreId_t semaphore_id);

// ---- message queues (items are copied) ----

osMessageQueueId_t osMessageQueueNew(uint32_t msg_count, uint32_t msg_size,
                                     const osMessageQueueAttr_t* attr);
const char* osMessageQueueGetName(osMessageQueueId_t mq_id);
// msg_prio is accepted and ignored (FIFO order), as on FreeRTOS.
osStatus_t osMessageQueuePut(osMessageQueueId_t mq_id, const void* msg_ptr, uint8_t msg_prio,
                             uint32_t timeout);
osStatus_t osMessageQueueGet(osMessageQueueId_t mq_id, void* msg_ptr, uint8_t* msg_prio,
                             uint32_t timeout);
uint32_t osMessageQueueGetCapacity(osMessageQueueId_t mq_id);
uint32_t osMessageQueueGetMsgSize(osMessageQueueId_t mq_id);
uint32_t osMessageQueueGetCount(osMessageQueueId_t mq_id);
uint32_t osMessageQueueGetSpace(osMessageQueueId_t mq_id);
osStatus_t osMessageQueueReset(osMessageQueueId_t mq_id);
osStatus_t osMessageQueueDelete(osMessageQueueId_t mq_id);

#ifdef __cplusplus
}
#endif

#endif  // CMSIS_OS2_H_
