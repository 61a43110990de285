// Threads: creation on a stack of their own, ending (by return, exit or
// termination), priorities, listing, and the FreeRTOS task calls.
#include <cstdlib>

#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

// Creates, ends and reports on threads. A new thread is charged to the firmware heap for its stack
// and control block, registered by makeThread, given a host stack that enters here, and made
// ready. It ends by returning from its function, through exitSelf when it ends itself, or through
// terminateOther when another context ends it. Each of these endings marks the Tcb Terminated and
// releases the charges, but does not take it out of the kernel's list, so counting and listing
// skip that state.
[[noreturn]] void threadMain(void* p) {
  Tcb* t = static_cast<Tcb*>(p);
  Kernel& k = K();
  t->started = true;
  t->func(t->arg);
  // Returning from the entry function ends the thread.
  t->exiting = true;
  // Set on this path because the entry function has returned and its frames are gone. exitSelf
  // leaves it alone, since its stack must stay.
  t->stackDone = true;
  t->state = TState::Terminated;
  (void)k.heap.free(t->charge);
  (void)k.heap.free(t->tcbCharge);
  // Cleared so that a later look at this Tcb cannot free the same charges again.
  t->charge = t->tcbCharge = nullptr;
  switchAway(t);
  std::abort();  // an ended thread is never switched to
}

// `t` was woken with something it has not taken yet and is ending: the
// object keeps it for the others.
void returnHandedOver(Tcb* t) {
  Object* o = t->handed;
  t->handed = nullptr;
  if (o == nullptr || findLive(o) == nullptr) {  // deleted meanwhile
    return;
  }
  // Each kind gets back what the wake-up took from it: a mutex its ownership, a semaphore its
  // token, a queue its item. Otherwise that unit would be lost with the thread.
  switch (o->kind) {
    case Kind::Mutex:
      returnMutex(static_cast<MutexCb*>(o), t);
      break;
    case Kind::Semaphore:
      (void)giveSemaphore(static_cast<SemCb*>(o));
      break;
    case Kind::Queue:
      returnQueueItem(static_cast<QueueCb*>(o), t);
      break;
    default:
      break;
  }
}

// Ends `t`, which is not the running thread. Mutexes it holds stay held, as
// on FreeRTOS.
void terminateOther(Tcb* t) {
  Kernel& k = K();
  if (t->state == TState::Ready) {
    // A poller stopped at the end of a run is Ready but parked in k.held without going through
    // setReady, so there is no ready entry to remove, only this pointer.
    if (k.held == t) {
      k.held = nullptr;
    } else {
      unready(t);
    }
    returnHandedOver(t);
  } else if (t->state == TState::Blocked) {
    // A thread still blocked has been handed nothing, so only its wait has to be undone. The Ready
    // branch differs because blockOn clears `handed` only once the woken thread runs again.
    detachWait(t);
  }
  t->state = TState::Terminated;
  t->waitingOn = "";
  (void)k.heap.free(t->charge);
  (void)k.heap.free(t->tcbCharge);
  t->charge = t->tcbCharge = nullptr;
  // A thread that never ran has no frames on its host stack, so nothing can point into it and it
  // can be freed now. A started thread keeps its stack.
  if (!t->started) {
    t->cancelled = true;
    rtos_ctx::freeStack(t->ctx);
  }
}

// Works from any call depth and never comes back, so the frames below it are not unwound and
// destructors of locals on this stack do not run.
[[noreturn]] void exitSelf(Tcb* self) {
  Kernel& k = K();
  self->exiting = true;
  self->state = TState::Terminated;
  (void)k.heap.free(self->charge);
  (void)k.heap.free(self->tcbCharge);
  self->charge = self->tcbCharge = nullptr;
  // Its stack stays, as a parked thread's does: what lives there may still
  // be pointed to.
  switchAway(self);
  std::abort();  // an ended thread is never switched to
}

}  // namespace

// The host stack is far larger than the target's: host code (the C library,
// the sanitizers) needs more than the firmware's figures allow for.
bool startHost(Tcb* t) {
  t->ctx.owner = t;
  // Points into the Tcb's own string, so the name must not be reassigned while the context is in
  // use.
  t->ctx.ownerName = t->name.c_str();
  return rtos_ctx::makeStack(t->ctx, kHostStack, threadMain, t);
}

// Only builds and registers the Tcb. The caller still has to attach heap charges, call startHost
// and make the thread ready; until then it cannot run.
Tcb* makeThread(const char* name, std::uint32_t stack, int prio, osThreadFunc_t func, void* arg,
                bool kernelTask) {
  Kernel& k = K();
  auto* t = new Tcb;
  t->name = name != nullptr ? name : "";
  t->hasName = true;
  t->stackBytes = stack;
  t->basePrio = t->prio = prio;
  t->func = func;
  t->arg = arg;
  t->kernelTask = kernelTask;
  adopt(t);
  std::lock_guard<std::mutex> g(k.listMu);
  k.threads.push_back(t);
  return t;
}

}  // namespace rtos_kernel

using namespace rtos_kernel;

extern "C" {

osThreadId_t osThreadNew(osThreadFunc_t func, void* argument, const osThreadAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr || func == nullptr) {
    return nullptr;
  }
  // This figure is what the heap is charged and what osThreadGetStackSize reports. A request for
  // 512 bytes charges 512, while the host stack is kHostStack whatever was asked.
  std::uint32_t stack = kDefaultStack;
  int prio = osPriorityNormal;
  const char* name = nullptr;
  if (attr != nullptr) {
    if (attr->stack_size != 0) {
      stack = attr->stack_size;
    }
    // osPriorityNone is zero, so attributes that were zero-filled keep the normal priority.
    if (attr->priority != osPriorityNone) {
      prio = attr->priority;
    }
    if (attr->attr_bits & osThreadJoinable) {
      return nullptr;
    }
    name = attr->name;
  }
  if (prio < osPriorityIdle || prio >= osPriorityISR) {
    return nullptr;
  }
  ensureInit();
  void* stackCharge = k.heap.alloc(stack);
  // Tried only if the first allocation succeeded, so a null here covers both failures, and the
  // stack charge is given back when just this one failed.
  void* tcbCharge = stackCharge ? k.heap.alloc(kTcbBytes) : nullptr;
  if (tcbCharge == nullptr) {
    if (stackCharge != nullptr) {
      (void)k.heap.free(stackCharge);
    }
    return nullptr;
  }
  Tcb* t = makeThread(name, stack, prio, func, argument, false);
  t->charge = stackCharge;
  t->tcbCharge = tcbCharge;
  // terminateOther releases the charges, so they must be attached to `t` before this point. The
  // pop_back below relies on makeThread having pushed `t` last.
  if (!startHost(t)) {
    terminateOther(t);
    forget(t);
    std::lock_guard<std::mutex> g(k.listMu);
    k.threads.pop_back();
    return nullptr;
  }
  setReady(t);
  leave(e);
  return t;
}

const char* osThreadGetName(osThreadId_t thread_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || thread_id == nullptr) {
    return nullptr;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadGetName");
  return t ? t->name.c_str() : nullptr;
}

osThreadId_t osThreadGetId(void) {
  return K().current;
}

osThreadState_t osThreadGetState(osThreadId_t thread_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || thread_id == nullptr) {
    return osThreadError;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadGetState");
  if (t == nullptr) {
    return osThreadError;
  }
  switch (t->state) {
    case TState::Running:
      // Between runs the idle thread is the current one although no simulated time is passing, so
      // it is reported as ready.
      return (t == K().idle && !K().inRun) ? osThreadReady : osThreadRunning;
    case TState::Ready:
      return osThreadReady;
    case TState::Blocked:
      return osThreadBlocked;
    case TState::Terminated:
      return osThreadTerminated;
  }
  return osThreadError;
}

uint32_t osThreadGetStackSize(osThreadId_t thread_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || thread_id == nullptr) {
    return 0;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadGetStackSize");
  return t ? t->stackBytes : 0;
}

osStatus_t osThreadSetPriority(osThreadId_t thread_id, osPriority_t priority) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (thread_id == nullptr || priority < osPriorityIdle || priority >= osPriorityISR) {
    return osErrorParameter;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadSetPriority");
  if (t == nullptr || t->kernelTask) {
    return osErrorParameter;
  }
  if (t->state == TState::Terminated) {
    return osErrorResource;
  }
  // The base is stored first because the effective priority is worked out afresh from it and may
  // differ through mutex inheritance. osThreadGetPriority returns the effective one.
  t->basePrio = priority;
  changePrio(t, inheritedPrio(t));
  // If `t` waits for a mutex, the owner's inherited priority depends on it and has to follow,
  // whether it went up or down.
  if (t->state == TState::Blocked && t->waitObj != nullptr && t->waitObj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(t->waitObj)->owner);
  }
  leave(e);
  return osOK;
}

osPriority_t osThreadGetPriority(osThreadId_t thread_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || thread_id == nullptr) {
    return osPriorityError;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadGetPriority");
  if (t == nullptr || t->state == TState::Terminated) {
    return osPriorityError;
  }
  return static_cast<osPriority_t>(t->prio);
}

osStatus_t osThreadYield(void) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  // Yields only to a ready thread of equal or higher priority: at 24 it switches if the best ready
  // thread is 24, but carries on if that is 16.
  if (e.ctx == Ctx::Thread && canSwitch(K()) && topReadyPrio() >= e.self->prio) {
    setReady(e.self);
    switchAway(e.self);
  }
  return osOK;
}

void osThreadExit(void) {
  Entry e = enter();
  // The call has no way to report an error and must not return to its caller, so misuse ends in
  // abort.
  if (e.ctx != Ctx::Thread) {
    fatal("osThreadExit outside a thread");
    std::abort();
  }
  if (e.self->kernelTask) {
    fatal("osThreadExit from a kernel task");
    std::abort();
  }
  exitSelf(e.self);
}

osStatus_t osThreadTerminate(osThreadId_t thread_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (thread_id == nullptr) {
    return osErrorParameter;
  }
  Tcb* t = lookup<Tcb>(thread_id, Kind::Thread, "osThreadTerminate");
  if (t == nullptr || t->kernelTask) {
    return osErrorParameter;
  }
  if (t->state == TState::Terminated) {
    return osErrorResource;
  }
  // exitSelf does not return, so terminateOther below never gets the running thread.
  if (t == e.self) {
    exitSelf(t);
  }
  terminateOther(t);
  leave(e);
  return osOK;
}

uint32_t osThreadGetCount(void) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return 0;
  }
  std::uint32_t n = 0;
  for (const Tcb* t : K().threads) {
    n += t->state != TState::Terminated ? 1 : 0;
  }
  return n;
}

uint32_t osThreadEnumerate(osThreadId_t* thread_array, uint32_t array_items) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || thread_array == nullptr || array_items == 0) {
    return 0;
  }
  std::uint32_t n = 0;
  for (Tcb* t : K().threads) {
    // With 5 live threads and room for 3, the first 3 in list order are stored and 3 is returned.
    if (t->state != TState::Terminated && n < array_items) {
      thread_array[n++] = t;
    }
  }
  return n;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
  return static_cast<TaskHandle_t>(osThreadGetId());
}

char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
  (void)enter();
  Tcb* t = xTaskToQuery == nullptr ? K().current
                                   : lookup<Tcb>(xTaskToQuery, Kind::Thread, "pcTaskGetName");
  return t ? t->name.data() : nullptr;
}

void vTaskDelete(TaskHandle_t xTaskToDelete) {
  osThreadId_t id = xTaskToDelete;
  // Null means the calling thread, as in pcTaskGetName.
  if (id == nullptr) {
    id = osThreadGetId();
  }
  (void)osThreadTerminate(id);
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
  return osThreadGetCount();
}

}  // extern "C"
