// Thread flags: bits set by others on one thread, waited for by it.
#include <cstring>

#include "kernel_internal.h"

using namespace rtos_kernel;

extern "C" {

// Keeps one word of flags per thread in its Tcb and pairs setters with a waiting owner. Setting
// ORs bits in and, if the target is blocked on flags and now satisfied, finishes the wait on its
// behalf: it stores the result, clears the waited bits and wakes it. Waiting first tries to take
// the bits at once, and otherwise leaves its mask and options in the Tcb for the setter to judge.
// Clear and get act on the calling thread alone.
uint32_t osThreadFlagsSet(osThreadId_t thread_id, uint32_t flags) {
  Entry e = enter();
  if (thread_id == nullptr || (flags & kThreadFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadFlagsSet");
  if (t == nullptr || t->state == TState::Terminated) {
    return osFlagsErrorParameter;
  }
  t->flags |= flags;
  const std::uint32_t result = t->flags;
  // The text must equal the reason osThreadFlagsWait gives to blockOn. A thread blocked in a delay
  // also has a waitMask, perhaps from an earlier wait, and must not be woken by it.
  if (t->state == TState::Blocked && std::strcmp(t->waitingOn, "thread flags") == 0 &&
      flagsSatisfied(t->flags, t->waitMask, t->waitOpts)) {
    // Saved before the clearing below: with flags 5 and mask 1 the waiter gets 5, and 4 stays set.
    t->flagsResult = t->flags;
    if ((t->waitOpts & osFlagsNoClear) == 0) {
      t->flags &= ~t->waitMask;
    }
    wakeUp(t, Wake::Signalled);
  }
  leave(e);
  return result;
}

uint32_t osThreadFlagsClear(uint32_t flags) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osFlagsErrorISR;
  }
  if (e.ctx != Ctx::Thread) {
    return osFlagsErrorUnknown;
  }
  if ((flags & kThreadFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  const std::uint32_t before = e.self->flags;
  e.self->flags &= ~flags;
  return before;
}

uint32_t osThreadFlagsGet(void) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osFlagsErrorISR;
  }
  if (e.ctx != Ctx::Thread) {
    return 0;
  }
  return e.self->flags;
}

uint32_t osThreadFlagsWait(uint32_t flags, uint32_t options, uint32_t timeout) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osFlagsErrorISR;
  }
  if (flags == 0 || (flags & kThreadFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  if (e.ctx != Ctx::Thread) {
    fatal("osThreadFlagsWait outside a thread");
    return osFlagsErrorUnknown;
  }
  Tcb* self = e.self;
  if (flagsSatisfied(self->flags, flags, options)) {
    const std::uint32_t result = self->flags;
    if ((options & osFlagsNoClear) == 0) {
      self->flags &= ~flags;
    }
    return result;
  }
  if (timeout == 0) {
    return osFlagsErrorResource;
  }
  if (!canSwitch(K())) {
    fatal("osThreadFlagsWait would block with the scheduler suspended");
    return osFlagsErrorUnknown;
  }
  // Stored before blocking, because the setter reads both while this thread sleeps.
  self->waitMask = flags;
  self->waitOpts = options;
  const Wake w = blockOn(self, nullptr, "thread flags", nullptr, waitTicks(timeout));
  return w == Wake::Signalled ? self->flagsResult : osFlagsErrorTimeout;
}

}  // extern "C"
