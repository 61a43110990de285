// Software timers: callbacks run one at a time on the kernel's "Tmr Svc"
// task, which the timer calls wake through its bounded command queue.
#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

// Runs software timers from one service task that picks the active timer with the earliest expiry,
// the lower `order` winning a tie. Start, stop and delete change the timer directly; the queued
// command is just a counted token that can fail when the limit is reached and that wakes the task
// to look again. The task runs one due callback per round, or sleeps until the next expiry.
TimerCb* earliestTimer() {
  TimerCb* best = nullptr;
  for (TimerCb* t : K().timers) {
    if (t->active && (best == nullptr || t->expiry < best->expiry ||
                      (t->expiry == best->expiry && t->order < best->order))) {
      best = t;
    }
  }
  return best;
}

}  // namespace

extern "C" void timerServiceMain(void*) {
  Kernel& k = K();
  Tcb* self = onStack;
  for (;;) {
    enterFromThread(self);
    // All pending tokens are dropped at once: the callers apply their changes themselves, so a
    // single rescan covers them all.
    k.tmrTokens = 0;
    TimerCb* due = earliestTimer();
    const std::uint64_t now = tick64();
    if (due != nullptr && due->expiry <= now) {
      if (due->periodic) {
        // Moved on before the callback, so a stop or restart made inside it wins. With period 10
        // and expiry 100 seen at tick 125, three callbacks run back to back and expiry ends at
        // 130.
        due->expiry += due->period;  // keeps the rhythm, catching up if late
      } else {
        due->active = false;
      }
      // Copied out first, and `due` is not touched after the call, because the callback may delete
      // its own timer.
      osTimerFunc_t fn = due->func;
      void* arg = due->arg;
      fn(arg);
      continue;
    }
    // Here expiry is later than now, so the unsigned difference cannot wrap. With no active timer
    // the task sleeps until a command arrives.
    blockOn(self, &k.tmrWait, "TmrQ", nullptr, due ? due->expiry - now : kForever);
  }
}

// Posts one command to the timer service's queue; false when it is full.
bool postTimerCommand() {
  Kernel& k = K();
  if (k.tmrTokens >= kTimerQueueLength) {
    return false;
  }
  ++k.tmrTokens;
  // The list is checked too, so a service task blocked inside a callback on something else is not
  // woken by a timer command.
  if (k.tmrSvc->state == TState::Blocked && k.tmrSvc->waitList == &k.tmrWait) {
    wakeUp(k.tmrSvc, Wake::Signalled);
  }
  return true;
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

extern "C" {

osTimerId_t osTimerNew(osTimerFunc_t func, osTimerType_t type, void* argument,
                       const osTimerAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr || func == nullptr || (type != osTimerOnce && type != osTimerPeriodic)) {
    return nullptr;
  }
  ensureInit();
  void* charge = k.heap.alloc(kTimerBytes);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* t = adopt(new TimerCb);
  t->charge = charge;
  t->func = func;
  t->arg = argument;
  t->periodic = type == osTimerPeriodic;
  if (attr != nullptr) {
    setName(t, attr->name);
  }
  k.timers.push_back(t);
  return t;
}

const char* osTimerGetName(osTimerId_t timer_id) {
  return objectName(timer_id, Kind::Timer, "osTimerGetName");
}

osStatus_t osTimerStart(osTimerId_t timer_id, uint32_t ticks) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (timer_id == nullptr || ticks == 0) {
    return osErrorParameter;
  }
  TimerCb* t = lookup<TimerCb>(timer_id, Kind::Timer, "osTimerStart");
  if (t == nullptr) {
    return osErrorParameter;
  }
  // Posted before any field changes, so a full queue leaves the timer as it was.
  if (!postTimerCommand()) {
    return osErrorResource;
  }
  // The command takes effect as issued: expiry counts from the call, and a
  // stop or restart issued later always wins.
  t->active = true;
  t->period = ticks;
  t->expiry = tick64() + ticks;
  // A fresh number per start makes timers with equal expiry fire in the order they were started.
  t->order = ++K().seq;
  leave(e);
  return osOK;
}

osStatus_t osTimerStop(osTimerId_t timer_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (timer_id == nullptr) {
    return osErrorParameter;
  }
  TimerCb* t = lookup<TimerCb>(timer_id, Kind::Timer, "osTimerStop");
  if (t == nullptr) {
    return osErrorParameter;
  }
  // An inactive timer fails before posting and uses no queue place.
  if (!t->active || !postTimerCommand()) {
    return osErrorResource;
  }
  t->active = false;
  leave(e);
  return osOK;
}

uint32_t osTimerIsRunning(osTimerId_t timer_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || timer_id == nullptr) {
    return 0;
  }
  TimerCb* t = lookup<TimerCb>(timer_id, Kind::Timer, "osTimerIsRunning");
  return (t != nullptr && t->active) ? 1u : 0u;
}

osStatus_t osTimerDelete(osTimerId_t timer_id) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (timer_id == nullptr) {
    return osErrorParameter;
  }
  TimerCb* t = lookup<TimerCb>(timer_id, Kind::Timer, "osTimerDelete");
  if (t == nullptr) {
    return osErrorParameter;
  }
  if (!postTimerCommand()) {
    return osErrorResource;
  }
  t->active = false;
  // Taken off the list before it is retired, so earliestTimer cannot pick it again.
  k.timers.erase(std::find(k.timers.begin(), k.timers.end(), t));
  retire(t);
  leave(e);
  return osOK;
}

}  // extern "C"
