// Kernel control: initialisation, start, reset, the scheduler lock and
// critical sections.
#include <cstdio>
#include <cstdlib>

#include "kernel_internal.h"

namespace rtos_kernel {

alignas(Kernel) unsigned char kernelStorage[sizeof(Kernel)];

namespace {
// Priority 101 is the earliest open to programs, so the kernel exists before constructors without
// a priority run. Placement new into raw bytes also means no destructor runs at exit.
__attribute__((constructor(101))) void makeKernel() {
  new (kernelStorage) Kernel;
}
}  // namespace

void ensureInit() {
  Kernel& k = K();
  if (k.initialized) {
    return;
  }
  k.initialized = true;
  // The kernel's own tasks use static memory, as with the CMSIS port's
  // static idle and timer task buffers: they cost no heap.
  k.idle = makeThread("IDLE", kKernelTaskStack, 0, nullptr, nullptr, true);
  // The idle thread stands for the host's own stack and has no entry function. It is marked ready
  // but not queued, so topReadyPrio() gives -1 when nothing else can run.
  k.idle->started = true;
  k.idle->state = TState::Ready;
  k.current = k.idle;
  onStack = nullptr;
  rtos_ctx::installOverflowGuard();
  k.tmrSvc = makeThread("Tmr Svc", kKernelTaskStack, 2, timerServiceMain, nullptr, true);
  setReady(k.tmrSvc);
  if (!startHost(k.tmrSvc)) {
    std::fprintf(stderr, "kernel: cannot start the timer service thread\n");
    std::abort();
  }
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

namespace rtos_sim {

void reset() {
  Kernel& k = K();
  if (k.inRun || ctxOf(k) != Ctx::Outside) {
    fatal("rtos_sim::reset while the kernel runs");
    return;
  }
  // Threads that ran keep their stacks, parked for good.
  for (Tcb* t : k.threads) {
    // A thread that never ran has nothing living on its stack, so the stack can be freed;
    // cancelled keeps that from happening twice.
    if (!t->started && !t->cancelled) {
      t->cancelled = true;
      rtos_ctx::freeStack(t->ctx);
    }
  }
  k.ready = {};
  k.readyMask = 0;
  k.timeline.clear();
  for (const auto& [handle, o] : k.live) {
    if (o->kind != Kind::Thread) {
      bury(o);
    }
  }
  k.live.clear();
  // findLive() trusts a cache hit without asking the table, so the cache must be emptied along
  // with live.
  k.handleCache = {};
  {
    std::lock_guard<std::mutex> g(k.listMu);
    k.threads.clear();
  }
  k.timers.clear();
  k.tmrTokens = 0;
  k.tmrWait = {};
  k.current = k.idle = k.tmrSvc = k.held = nullptr;
  k.inIsr = false;
  k.critical = k.suspended = 0;
  k.stopReq = k.limitHit = false;
  k.pollLimit = kDefaultPollLimit;
  k.otherPolls = 0;
  k.now = 0;
  k.tickBase = 0;
  // Makes the next ensureInit() build new idle and timer threads. The start hook, the fatal
  // handler and seq carry over.
  k.initialized = false;
  k.state = osKernelInactive;
  k.heap.reset();
  k.failures = 0;
  k.totalFailures = 0;
}

void setKernelStartHook(void (*hook)()) {
  K().startHook = hook;
}

}  // namespace rtos_sim

extern "C" {

osStatus_t osKernelInitialize(void) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (k.state != osKernelInactive) {
    return osError;
  }
  ensureInit();
  k.state = osKernelReady;
  return osOK;
}

osStatus_t osKernelGetInfo(osVersion_t* version, char* id_buf, uint32_t id_size) {
  if (version != nullptr) {
    version->api = 20010003u;
    version->kernel = 10000000u;
  }
  if (id_buf != nullptr && id_size > 0) {
    std::snprintf(id_buf, id_size, "%s", "host kernel");
  }
  return osOK;
}

osKernelState_t osKernelGetState(void) {
  (void)enter();
  Kernel& k = K();
  // In-process tests never call osKernelStart: while they run the kernel it
  // counts as running all the same.
  const bool running = k.state == osKernelRunning || (k.state == osKernelReady && k.inRun);
  if (running) {
    return k.suspended > 0 ? osKernelLocked : osKernelRunning;
  }
  return k.state;
}

osStatus_t osKernelStart(void) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (k.state != osKernelReady) {
    return osError;
  }
  // Set before the hook is called, so that calls made from it see a running kernel. If the hook
  // returns, the start counts as failed.
  k.state = osKernelRunning;
  void (*hook)() = k.startHook;
  if (hook == nullptr) {
    return osError;
  }
  hook();
  return osError;
}

int32_t osKernelLock(void) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  // Does not nest, unlike vTaskSuspendAll(): with suspended at 2 it returns 1 and leaves the count
  // at 2.
  if (k.suspended > 0) {
    return 1;
  }
  ++k.suspended;
  return 0;
}

int32_t osKernelUnlock(void) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (k.suspended == 0) {
    return 0;
  }
  // Takes off one level only: from 2 the scheduler stays suspended, and leave() cannot switch.
  --k.suspended;
  leave(e);
  return 1;
}

int32_t osKernelRestoreLock(int32_t lock) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (lock == 1) {
    if (k.suspended == 0) {
      ++k.suspended;
    }
    return 1;
  }
  if (lock == 0) {
    if (k.suspended > 0) {
      --k.suspended;
    }
    leave(e);
    return 0;
  }
  return osError;
}

void vTaskSuspendAll(void) {
  ++K().suspended;
}

BaseType_t xTaskResumeAll(void) {
  Entry e = enter();
  Kernel& k = K();
  if (k.suspended == 0) {
    fatal("xTaskResumeAll without vTaskSuspendAll");
    return pdFALSE;
  }
  if (--k.suspended > 0 || e.ctx != Ctx::Thread) {
    return pdFALSE;
  }
  if (k.critical == 0) {
    processDue();
  }
  if (canSwitch(k) && topReadyPrio() > e.self->prio) {
    // The caller goes to the front because it was preempted and did not yield, so it runs before
    // others of its priority. It must be queued before switchAway() picks the next thread.
    setReady(e.self, true);
    switchAway(e.self);
    return pdTRUE;
  }
  return pdFALSE;
}

void vPortEnterCritical(void) {
  ++K().critical;
}

void vPortExitCritical(void) {
  Kernel& k = K();
  if (k.critical == 0) {
    fatal("taskEXIT_CRITICAL without taskENTER_CRITICAL");
    return;
  }
  // A nested exit, or one from an interrupt, only lowers the count.
  if (--k.critical == 0 && ctxOf(k) == Ctx::Thread) {
    // Interrupts held off by the critical section are taken now.
    enterFromThread(onStack);
  }
}

// Returns the count from before this call, so nested masks must be restored in reverse order: two
// calls from 0 return 0 and 1, and restoring 1 then 0 ends at 0.
UBaseType_t ulPortSetInterruptMaskFromISR(void) {
  return static_cast<UBaseType_t>(K().critical++);
}

void vPortClearInterruptMaskFromISR(UBaseType_t uxSavedInterruptStatus) {
  K().critical = static_cast<int>(uxSavedInterruptStatus);
}

void vPortYield(void) {
  (void)osThreadYield();
}

}  // extern "C"
