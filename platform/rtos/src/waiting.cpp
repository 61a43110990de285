// Waiting and time: wait lists and time-outs, the timeline of interrupts and
// time-outs, the poll counting that moves the clock for busy threads, and
// the delay and tick calls.
#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

void runIsr(std::function<void()>& fn) {
  Kernel& k = K();
  k.inIsr = true;
  k.otherPolls = 0;
  fn();
  k.inIsr = false;
}

Time nextEventAfter(Time t) {
  return K().timeline.firstAfter(t);
}

// A thread that keeps polling without blocking moves the clock: one tick (or
// to the next event if sooner) every pollLimit polls. At the end of a run's
// time it hands the processor back and resumes in the next run.
void advanceForPoller(Tcb* self) {
  Kernel& k = K();
  for (;;) {
    Time target = (k.now / rtos_sim::kUsPerTick + 1) * rtos_sim::kUsPerTick;
    target = std::min(target, nextEventAfter(k.now));
    if (k.inRun && (target > k.limit || k.stopReq)) {
      target = std::max(k.now, std::min(target, k.limit));
      if (k.stopReq) {
        target = k.now;
      }
    }
    if (target > k.now) {
      k.now = target;
      if (k.critical == 0) {
        processDue();
      }
      if (canSwitch(k)) {
        if (k.now % rtos_sim::kUsPerTick == 0 && topReadyPrio() >= self->prio) {
          setReady(self);  // time slice: equal priorities take turns
          switchAway(self);
        } else {
          maybePreempt(self);
        }
      }
      return;
    }
    if (!k.inRun) {
      return;
    }
    k.limitHit = true;
    k.held = self;
    self->state = TState::Ready;
    transfer(self, k.idle);
  }
}

// Blocks the calling thread for `ticks`, or until the absolute tick
// `ticks` when `absolute` (measured at the same instant as the check).
osStatus_t delayTicks(const char* fn, std::uint32_t ticks, bool absolute) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (absolute) {
    ticks -= tick32();
    if (ticks == 0 || static_cast<std::int32_t>(ticks) < 0) {
      return osErrorParameter;
    }
  } else if (ticks == 0) {
    return osOK;
  }
  if (e.ctx != Ctx::Thread) {
    fatal("%s outside a thread", fn);
    return osError;
  }
  if (!canSwitch(K())) {
    fatal("%s with the scheduler suspended", fn);
    return osError;
  }
  blockOn(e.self, nullptr, "delay", nullptr, ticks);
  return osOK;
}

}  // namespace

// Blocks the calling thread until woken or `ticks` have passed.
Wake blockOn(Tcb* self, WaitList* wl, const char* what, Object* obj, std::uint64_t ticks) {
  Kernel& k = K();
  self->state = TState::Blocked;
  self->waitingOn = what;
  self->waitObj = obj;
  self->wake = Wake::None;
  self->polls = 0;
  if (wl != nullptr) {
    wl->push(self);
    self->waitList = wl;
  }
  if (ticks != kForever) {
    const Time at = (tick64() + ticks) * rtos_sim::kUsPerTick;
    self->timeoutId = k.timeline.add(at, ++k.seq, Event{Event::Timeout, {}, self});
    self->hasTimeout = true;
  }
  if (obj != nullptr && obj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(obj)->owner);
  }
  switchAway(self);
  self->handed = nullptr;
  return self->wake;
}

// Runs everything due by now: interrupt callbacks and time-outs, in time
// order, events of the same time in the order they were made.
void processDue() {
  Kernel& k = K();
  while (k.timeline.first() <= k.now) {
    Event ev = k.timeline.take();
    if (ev.type == Event::Isr) {
      runIsr(ev.fn);
    } else {
      Tcb* t = ev.thread;
      t->hasTimeout = false;
      wakeUp(t, Wake::Timeout);
    }
  }
}

void countPoll(Tcb* self) {
  if (++self->polls < K().pollLimit) {
    return;
  }
  self->polls = 0;
  advanceForPoller(self);
}

void wakeAll(WaitList& wl, Wake why) {
  while (!wl.empty()) {
    wakeUp(wl.front(), why);
  }
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

namespace rtos_sim {

Time now() {
  return K().now;
}

Time nextDeadline() {
  return K().timeline.first();
}

EventId scheduleIsr(Time t, std::function<void()> fn) {
  return scheduleIsr(t, std::move(fn), kIsrLanes);
}

EventId scheduleIsr(Time t, std::function<void()> fn, unsigned lane) {
  Kernel& k = K();
  const Time at = std::max(t, k.now);
  return k.timeline.add(at, ++k.seq, Event{Event::Isr, std::move(fn), nullptr}, lane);
}

void cancelIsr(EventId id) {
  K().timeline.cancel(id);
}

bool inIsr() {
  return K().inIsr;
}

void pollPoint() {
  Entry e = enter();
  if (e.ctx == Ctx::Thread) {
    countPoll(e.self);
    return;
  }
  // An interrupt (the USB mass-storage path reaches the flash from one) or
  // the test side waiting on hardware: time passes, and what falls due runs
  // once the interrupt has returned, or in the next run.
  Kernel& k = K();
  if (++k.otherPolls >= k.pollLimit) {
    k.otherPolls = 0;
    k.now = (k.now / kUsPerTick + 1) * kUsPerTick;
  }
}

void setPollLimit(unsigned polls) {
  K().pollLimit = polls == 0 ? 1 : polls;
}

unsigned pollLimit() {
  return K().pollLimit;
}

void setTickBase(std::uint32_t base) {
  K().tickBase = base - static_cast<std::uint32_t>(tick64());
}

}  // namespace rtos_sim

extern "C" {

uint32_t osKernelGetTickCount(void) {
  Entry e = enter();
  const std::uint32_t t = tick32();
  if (e.ctx == Ctx::Thread) {
    countPoll(e.self);
  }
  return t;
}

uint32_t osKernelGetTickFreq(void) {
  return configTICK_RATE_HZ;
}

uint32_t osKernelGetSysTimerCount(void) {
  return static_cast<std::uint32_t>(K().now * 100u);  // 100 MHz core clock
}

uint32_t osKernelGetSysTimerFreq(void) {
  return 100000000u;
}

osStatus_t osDelay(uint32_t ticks) {
  return delayTicks("osDelay", ticks, false);
}

osStatus_t osDelayUntil(uint32_t ticks) {
  return delayTicks("osDelayUntil", ticks, true);
}

void vTaskDelay(TickType_t xTicksToDelay) {
  if (xTicksToDelay == 0) {
    (void)osThreadYield();
    return;
  }
  (void)delayTicks("vTaskDelay", xTicksToDelay, false);
}

TickType_t xTaskGetTickCount(void) {
  return osKernelGetTickCount();
}

TickType_t xTaskGetTickCountFromISR(void) {
  return tick32();
}

}  // extern "C"
