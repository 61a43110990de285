// Event flags: bits shared by many waiters, each waiting for any or all of
// its bits.
#include "kernel_internal.h"

using namespace rtos_kernel;

extern "C" {

osEventFlagsId_t osEventFlagsNew(const osEventFlagsAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return nullptr;
  }
  // This block only accounts for what the object costs on the target. Taking it first means a full
  // heap returns null before the host object is made.
  void* charge = k.heap.alloc(kEventGroupBytes);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* ef = adopt(new EventFlagsCb);
  ef->charge = charge;
  if (attr != nullptr) {
    setName(ef, attr->name);
  }
  return ef;
}

const char* osEventFlagsGetName(osEventFlagsId_t ef_id) {
  return objectName(ef_id, Kind::EventFlags, "osEventFlagsGetName");
}

// Returns the bits as they stand before waiters clear theirs: with 0x1 already set, adding 0x2 for
// a waiter on all of 0x3 returns 0x3, while the object ends at 0.
uint32_t osEventFlagsSet(osEventFlagsId_t ef_id, uint32_t flags) {
  Entry e = enter();
  if (ef_id == nullptr || (flags & kEventFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  EventFlagsCb* ef = lookup<EventFlagsCb>(ef_id, Kind::EventFlags, "osEventFlagsSet");
  if (ef == nullptr) {
    return osFlagsErrorParameter;
  }
  ef->bits |= flags;
  const std::uint32_t result = ef->bits;
  // Every waiter satisfied by these bits wakes; bits they clear go after all
  // have been served, so two waiters on one bit both see it.
  std::uint32_t clear = 0;
  // Collected first and woken afterwards, because wakeUp() unlinks a thread from ef->waiters and
  // resets the waitNext this loop follows.
  std::vector<Tcb*> woken;
  for (Tcb* w : ef->waiters) {
    if (flagsSatisfied(ef->bits, w->waitMask, w->waitOpts)) {
      w->flagsResult = ef->bits;
      if ((w->waitOpts & osFlagsNoClear) == 0) {
        clear |= w->waitMask;
      }
      woken.push_back(w);
    }
  }
  for (Tcb* w : woken) {
    wakeUp(w, Wake::Signalled);
  }
  // Must come before leave(), which may switch to a woken thread that would otherwise find the
  // bits still set.
  ef->bits &= ~clear;
  leave(e);
  return result;
}

// Clearing bits can satisfy no waiter, so there is no leave() at the end.
uint32_t osEventFlagsClear(osEventFlagsId_t ef_id, uint32_t flags) {
  (void)enter();
  if (ef_id == nullptr || (flags & kEventFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  EventFlagsCb* ef = lookup<EventFlagsCb>(ef_id, Kind::EventFlags, "osEventFlagsClear");
  if (ef == nullptr) {
    return osFlagsErrorParameter;
  }
  const std::uint32_t before = ef->bits;
  ef->bits &= ~flags;
  return before;
}

uint32_t osEventFlagsGet(osEventFlagsId_t ef_id) {
  (void)enter();
  if (ef_id == nullptr) {
    return 0;
  }
  EventFlagsCb* ef = lookup<EventFlagsCb>(ef_id, Kind::EventFlags, "osEventFlagsGet");
  return ef ? ef->bits : 0;
}

uint32_t osEventFlagsWait(osEventFlagsId_t ef_id, uint32_t flags, uint32_t options,
                          uint32_t timeout) {
  Entry e = enter();
  if (ef_id == nullptr || flags == 0 || (flags & kEventFlagsInvalid) != 0) {
    return osFlagsErrorParameter;
  }
  if (e.ctx == Ctx::Isr && timeout != 0) {
    return osFlagsErrorParameter;
  }
  EventFlagsCb* ef = lookup<EventFlagsCb>(ef_id, Kind::EventFlags, "osEventFlagsWait");
  if (ef == nullptr) {
    return osFlagsErrorParameter;
  }
  if (flagsSatisfied(ef->bits, flags, options)) {
    const std::uint32_t result = ef->bits;
    if ((options & osFlagsNoClear) == 0) {
      ef->bits &= ~flags;
    }
    return result;
  }
  if (timeout == 0) {
    return osFlagsErrorResource;
  }
  // Reached only when the wait has to block. fatal() may return, so the call still needs a result
  // of its own.
  if (e.ctx != Ctx::Thread || !canSwitch(K())) {
    fatal("osEventFlagsWait would block outside a thread or with the scheduler suspended");
    return osFlagsErrorUnknown;
  }
  // osEventFlagsSet() judges this thread by these two fields, so they must be in place before it
  // joins the waiters.
  e.self->waitMask = flags;
  e.self->waitOpts = options;
  // On Signalled the result is the copy osEventFlagsSet() left in the control block, as ef->bits
  // may have changed before this thread runs again.
  switch (blockOn(e.self, &ef->waiters, "event flags", ef, waitTicks(timeout))) {
    case Wake::Signalled:
      return e.self->flagsResult;
    case Wake::Deleted:
      return osFlagsErrorResource;
    default:
      return osFlagsErrorTimeout;
  }
}

osStatus_t osEventFlagsDelete(osEventFlagsId_t ef_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (ef_id == nullptr) {
    return osErrorParameter;
  }
  EventFlagsCb* ef = lookup<EventFlagsCb>(ef_id, Kind::EventFlags, "osEventFlagsDelete");
  if (ef == nullptr) {
    return osErrorParameter;
  }
  // Waiters leave the list before the object is retired, since detachWait() still reads the kind
  // of the object waited for.
  wakeAll(ef->waiters, Wake::Deleted);
  retire(ef);
  leave(e);
  return osOK;
}

}  // extern "C"
