// Scoped holds of the kernel's locks, so that no early return forgets a
// release.
#pragma once

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "task.h"

// Holds a kernel mutex, waiting without limit. A mutex not created yet (null)
// or an acquire that fails holds nothing, and then nothing is released.
class MutexLock {
 public:
  explicit MutexLock(osMutexId_t mutex)
      : mutex_(mutex), held_(mutex != nullptr && osMutexAcquire(mutex, osWaitForever) == osOK) {}
  ~MutexLock() {
    if (held_) {
      osMutexRelease(mutex_);
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  osMutexId_t mutex_;
  bool held_;
};

// Holds a token of a kernel semaphore, waiting without limit; like
// MutexLock, a semaphore not created yet holds nothing.
class SemaphoreLock {
 public:
  explicit SemaphoreLock(osSemaphoreId_t sem)
      : sem_(sem), held_(sem != nullptr && osSemaphoreAcquire(sem, osWaitForever) == osOK) {}
  ~SemaphoreLock() {
    if (held_) {
      osSemaphoreRelease(sem_);
    }
  }
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

 private:
  osSemaphoreId_t sem_;
  bool held_;
};

// No task switch while held; interrupts stay on.
class SchedulerLock {
 public:
  SchedulerLock() { vTaskSuspendAll(); }
  ~SchedulerLock() { xTaskResumeAll(); }
  SchedulerLock(const SchedulerLock&) = delete;
  SchedulerLock& operator=(const SchedulerLock&) = delete;
};

// Interrupts masked while held.
class CriticalSection {
 public:
  CriticalSection() { taskENTER_CRITICAL(); }
  ~CriticalSection() { taskEXIT_CRITICAL(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};
