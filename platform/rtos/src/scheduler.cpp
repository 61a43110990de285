// The scheduler and the context switch: ready queues by priority, the
// hand-over from one thread to the next, preemption at kernel calls, and the
// run loop in which the caller of runUntil() plays the idle task.
#include "kernel_internal.h"

namespace rtos_kernel {

Tcb* onStack = nullptr;

namespace {

Tcb* popTopReady() {
  const int p = topReadyPrio();
  if (p < 0) {
    return nullptr;
  }
  Tcb* t = K().ready[p].head;
  unready(t);
  return t;
}

// The idle task's work when nothing is ready: the idle hook, then sleep
// until the next event. runUntil() does this, and so does a thread that has
// just blocked (on its own stack, saving two switches per wait).
// Returns the thread to run next, or null when the run is over.
Tcb* idleHere() {
  Kernel& k = K();
  for (;;) {
    if (k.stopReq || k.now >= k.limit) {
      return nullptr;
    }
    k.otherPolls = 0;  // each idle entry polls afresh
    vApplicationIdleHook();
    if (k.readyMask == 0 && !dueNow()) {
      if (k.stopReq) {
        return nullptr;
      }
      k.now = std::max(k.now, std::min(nextEventTime(), k.limit));
    }
    processDue();
    if (Tcb* next = popTopReady()) {
      return next;
    }
  }
}

}  // namespace

// Gives the processor to `to` and returns when `from` has it again (never
// for a thread that has ended, or that someone terminates meanwhile). `from`
// is the owner of the stack the processor is on.
void transfer(Tcb* from, Tcb* to) {
  Kernel& k = K();
  if (from == k.idle) {
    from->state = TState::Ready;
  }
  k.current = to;
  to->state = TState::Running;
  onStack = to == k.idle ? nullptr : to;
  if (from->exiting) {
    rtos_ctx::switchAway(from->ctx, to->ctx, from->stackDone);
  }
  rtos_ctx::switchTo(from->ctx, to->ctx);
}

// `self` has stopped running (blocked, yielded, ended): the highest ready
// thread goes next, or the idle side when none is ready.
void switchAway(Tcb* self) {
  Kernel& k = K();
  Tcb* next = popTopReady();
  if (next == nullptr && k.inRun && k.held == nullptr && !self->exiting) {
    k.current = k.idle;
    k.idle->state = TState::Running;
    next = idleHere();
    k.idle->state = TState::Ready;
    if (next == self) {  // not if the idle hook has terminated it
      k.current = self;
      self->state = TState::Running;
      return;
    }
  }
  transfer(self, next ? next : k.idle);
}

// A preempted thread waits at the head of its queue.
void preempt(Tcb* self) {
  setReady(self, true);
  switchAway(self);
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

namespace rtos_sim {

Time runUntil(Time limit) {
  Kernel& k = K();
  if (ctxOf(k) != Ctx::Outside || k.inRun) {
    fatal("runUntil called from firmware or inside a run");
    return k.now;
  }
  ensureInit();
  k.inRun = true;
  k.limit = limit;
  k.otherPolls = 0;
  k.idle->state = TState::Running;
  for (;;) {
    if (k.critical == 0) {  // a thread held in a critical section keeps interrupts off
      processDue();
    }
    Tcb* next = k.held;
    k.held = nullptr;
    if (next != nullptr && topReadyPrio() > next->prio) {
      // An interrupt at the start of this run readied a thread that
      // outranks the parked poller: the poller waits at the head of its
      // queue, as a preempted thread does.
      setReady(next, true);
      next = nullptr;
    }
    if (next == nullptr) {
      next = popTopReady();
    }
    if (next != nullptr) {
      transfer(k.idle, next);
      if (k.limitHit) {
        k.limitHit = false;
        break;
      }
      continue;
    }
    next = idleHere();
    if (next == nullptr) {
      break;
    }
    transfer(k.idle, next);
    if (k.limitHit) {
      k.limitHit = false;
      break;
    }
  }
  k.stopReq = false;
  k.inRun = false;
  k.idle->state = TState::Ready;
  return k.now;
}

void requestStop() {
  K().stopReq = true;
}

void setRunLimit(Time limit) {
  if (K().inRun) K().limit = limit;
}

}  // namespace rtos_sim
