// Semaphores: counting, tokens handed to the highest waiter, release from
// interrupts.
#include "kernel_internal.h"

namespace rtos_kernel {

// One token to the highest waiter, or to the count; false when it is full.
bool giveSemaphore(SemCb* s) {
  // A token given to a waiter never passes through the count, so a running thread cannot take it
  // first. With max 1, count 0 and two waiters, two releases wake both, a third raises the count
  // to 1 and a fourth returns false.
  if (Tcb* w = bestWaiter(s->waiters)) {
    wakeUp(w, Wake::Signalled);
    w->handed = s;
  } else if (s->count < s->max) {
    ++s->count;
  } else {
    return false;
  }
  return true;
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

extern "C" {

osSemaphoreId_t osSemaphoreNew(uint32_t max_count, uint32_t initial_count,
                               const osSemaphoreAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  // Rejecting these values establishes count <= max, which giveSemaphore then keeps.
  if (e.ctx == Ctx::Isr || max_count == 0 || initial_count > max_count) {
    return nullptr;
  }
  // The block only charges the semaphore to the kernel heap; its state lives in the SemCb, and
  // retire() frees the charge.
  void* charge = k.heap.alloc(kQueueBytes);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* s = adopt(new SemCb);
  s->charge = charge;
  s->max = max_count;
  s->count = initial_count;
  if (attr != nullptr) {
    setName(s, attr->name);
  }
  return s;
}

const char* osSemaphoreGetName(osSemaphoreId_t semaphore_id) {
  return objectName(semaphore_id, Kind::Semaphore, "osSemaphoreGetName");
}

osStatus_t osSemaphoreAcquire(osSemaphoreId_t semaphore_id, uint32_t timeout) {
  Entry e = enter();
  if (semaphore_id == nullptr) {
    return osErrorParameter;
  }
  // An interrupt cannot wait, so it may only poll with a zero timeout.
  if (e.ctx == Ctx::Isr && timeout != 0) {
    return osErrorParameter;
  }
  SemCb* s = lookup<SemCb>(semaphore_id, Kind::Semaphore, "osSemaphoreAcquire");
  if (s == nullptr) {
    return osErrorParameter;
  }
  // Taking a token readies no other thread, so this path returns without leave().
  if (s->count > 0) {
    --s->count;
    return osOK;
  }
  if (timeout == 0) {
    return osErrorResource;
  }
  if (e.ctx != Ctx::Thread || !canSwitch(K())) {
    fatal("osSemaphoreAcquire would block outside a thread or with the scheduler suspended");
    return osError;
  }
  // After a signalled wake-up the token is already this thread's: the count must not be lowered
  // again.
  return statusOf(blockOn(e.self, &s->waiters, "semaphore", s, waitTicks(timeout)));
}

osStatus_t osSemaphoreRelease(osSemaphoreId_t semaphore_id) {
  Entry e = enter();
  if (semaphore_id == nullptr) {
    return osErrorParameter;
  }
  SemCb* s = lookup<SemCb>(semaphore_id, Kind::Semaphore, "osSemaphoreRelease");
  if (s == nullptr) {
    return osErrorParameter;
  }
  // A full semaphore is left unchanged and no thread was readied.
  if (!giveSemaphore(s)) {
    return osErrorResource;
  }
  leave(e);
  return osOK;
}

uint32_t osSemaphoreGetCount(osSemaphoreId_t semaphore_id) {
  (void)enter();
  if (semaphore_id == nullptr) {
    return 0;
  }
  SemCb* s = lookup<SemCb>(semaphore_id, Kind::Semaphore, "osSemaphoreGetCount");
  return s ? s->count : 0;
}

osStatus_t osSemaphoreDelete(osSemaphoreId_t semaphore_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (semaphore_id == nullptr) {
    return osErrorParameter;
  }
  SemCb* s = lookup<SemCb>(semaphore_id, Kind::Semaphore, "osSemaphoreDelete");
  if (s == nullptr) {
    return osErrorParameter;
  }
  // Waiters are woken with Deleted while the semaphore is still live; retire() then removes its
  // handle.
  wakeAll(s->waiters, Wake::Deleted);
  retire(s);
  leave(e);
  return osOK;
}

}  // extern "C"
