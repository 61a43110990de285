// Kernel stand-in: CMSIS-RTOS2 and the FreeRTOS calls the firmware uses, on
// host threads with virtual time.
//
// Every firmware thread is a coroutine on the host thread that calls
// runUntil(), which plays the idle task: it runs whenever no firmware thread
// is ready, runs due events and moves the clock. Only one of them runs at a
// time, so everything happens in one deterministic order, and a switch costs
// no system call.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "context.h"
#include "heap.h"
#include "rtos_sim.h"
#include "task.h"

namespace {

using rtos_sim::Time;

constexpr std::uint64_t kForever = ~std::uint64_t{0};
constexpr int kPrioCount = 57;
constexpr std::uint32_t kDefaultStack = configMINIMAL_STACK_SIZE * 4;
constexpr std::uint32_t kKernelTaskStack = 1024 * 4;
constexpr unsigned kDefaultPollLimit = 64;
constexpr std::uint32_t kTimerQueueLength = 10;
constexpr std::size_t kHostStack = 1024 * 1024;
constexpr std::uint32_t kThreadFlagsInvalid = 0x80000000u;
constexpr std::uint32_t kEventFlagsInvalid = 0xFF000000u;

// What each object costs on the target's heap (FreeRTOS control blocks on a
// Cortex-M4).
constexpr std::size_t kTcbBytes = 100;
constexpr std::size_t kQueueBytes = 80;  // queues, semaphores and mutexes
constexpr std::size_t kEventGroupBytes = 32;
constexpr std::size_t kTimerBytes = 48;

enum class Kind : std::uint8_t { Thread, Mutex, Semaphore, Queue, EventFlags, Timer };

enum class TState : std::uint8_t { Ready, Running, Blocked, Terminated };

enum class Wake : std::uint8_t { None, Signalled, Timeout, Deleted };

struct Tcb;

struct WaitList {
  std::vector<Tcb*> v;  // arrival order
};

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  std::string name;
  bool hasName = false;
  void* charge = nullptr;  // its block on the kernel heap
};

struct MutexCb;

struct Tcb : Object {
  Tcb() : Object(Kind::Thread) {}
  std::uint32_t stackBytes = 0;
  int basePrio = 0;
  int prio = 0;
  TState state = TState::Ready;
  bool kernelTask = false;
  bool started = false;
  bool cancelled = false;
  bool exiting = false;    // ending itself: hands over and never runs again
  bool stackDone = false;  // returned from its entry: nothing on its stack lives
  osThreadFunc_t func = nullptr;
  void* arg = nullptr;
  rtos_ctx::Context ctx;
  void* tcbCharge = nullptr;
  // Current wait.
  const char* waitingOn = "";
  Object* waitObj = nullptr;
  WaitList* waitList = nullptr;
  bool hasTimeout = false;
  std::pair<Time, std::uint64_t> timeoutKey{};
  Wake wake = Wake::None;
  void* xfer = nullptr;  // message being put or the buffer for a get
  // What a release passed to this thread when it woke it (a mutex, a
  // semaphore token, a queue item in xfer), until the thread runs again.
  Object* handed = nullptr;
  std::uint32_t waitMask = 0;
  std::uint32_t waitOpts = 0;
  std::uint32_t flagsResult = 0;
  // Thread flags.
  std::uint32_t flags = 0;
  unsigned polls = 0;
  std::vector<MutexCb*> owned;
};

struct MutexCb : Object {
  MutexCb() : Object(Kind::Mutex) {}
  Tcb* owner = nullptr;
  std::uint32_t count = 0;
  bool recursive = false;
  WaitList waiters;
};

struct SemCb : Object {
  SemCb() : Object(Kind::Semaphore) {}
  std::uint32_t count = 0;
  std::uint32_t max = 0;
  WaitList waiters;
};

struct QueueCb : Object {
  QueueCb() : Object(Kind::Queue) {}
  std::uint32_t capacity = 0;
  std::uint32_t itemSize = 0;
  std::vector<unsigned char> ring;
  std::uint32_t head = 0;
  std::uint32_t count = 0;
  WaitList getters;
  WaitList putters;
};

struct EventFlagsCb : Object {
  EventFlagsCb() : Object(Kind::EventFlags) {}
  std::uint32_t bits = 0;
  WaitList waiters;
};

struct TimerCb : Object {
  TimerCb() : Object(Kind::Timer) {}
  osTimerFunc_t func = nullptr;
  void* arg = nullptr;
  bool periodic = false;
  bool active = false;
  std::uint64_t expiry = 0;  // tick
  std::uint32_t period = 0;
  std::uint64_t order = 0;  // ties between timers due at the same tick
};

struct Event {
  enum Type : std::uint8_t { Isr, Timeout } type;
  std::function<void()> fn;
  Tcb* thread = nullptr;
};

extern "C" void timerServiceMain(void*);

struct Kernel {
  // Guards the thread list against listings from other host threads.
  std::mutex listMu;
  Time now = 0;
  std::uint32_t tickBase = 0;
  std::uint64_t seq = 0;
  bool initialized = false;
  osKernelState_t state = osKernelInactive;

  Tcb* current = nullptr;
  Tcb* idle = nullptr;
  Tcb* tmrSvc = nullptr;
  Tcb* held = nullptr;  // parked at the end of a run, resumes first

  std::array<std::deque<Tcb*>, kPrioCount> ready;
  std::uint64_t readyMask = 0;

  std::map<std::pair<Time, std::uint64_t>, Event> timeline;
  std::unordered_map<std::uint64_t, Time> isrTimes;

  bool inIsr = false;
  int critical = 0;
  int suspended = 0;

  bool inRun = false;
  Time limit = 0;
  bool stopReq = false;
  bool limitHit = false;
  unsigned pollLimit = kDefaultPollLimit;
  unsigned otherPolls = 0;  // polls outside threads (interrupts, the test side)

  void (*startHook)() = nullptr;
  void (*fatalHandler)(const char*) = nullptr;

  std::vector<Tcb*> threads;  // creation order, this generation
  std::unordered_map<const void*, Object*> live;
  // Threads are never freed (a parked host thread still uses its block);
  // other objects wait here after deletion, so that a stale handle is caught
  // rather than taken for a new object at the same address.
  std::vector<Tcb*> allThreads;
  std::deque<Object*> graveyard;
  std::vector<TimerCb*> timers;
  std::uint32_t tmrTokens = 0;
  WaitList tmrWait;

  rtos_heap::Heap heap;
  std::uint32_t failures = 0;
  std::uint32_t totalFailures = 0;
};

Kernel& K() {
  static Kernel* k = new Kernel;
  return *k;
}

// The thread whose stack the processor is on; null on the host thread's own
// stack (the idle side).
Tcb* onStack = nullptr;

// ---- diagnostics ----

void defaultFatal(const char* msg) {
  std::fprintf(stderr, "kernel: %s\n", msg);
  rtos_sim::dumpThreads(stderr);
  std::abort();
}

// Reports a broken rule; returns if the handler does.
void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char* fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  auto handler = K().fatalHandler ? K().fatalHandler : defaultFatal;
  handler(msg);
}

// ---- context ----

enum class Ctx : std::uint8_t { Thread, Isr, Outside };

Ctx ctxOf(const Kernel& k) {
  if (k.inIsr) {
    return Ctx::Isr;
  }
  if (onStack != nullptr && k.current == onStack) {
    return Ctx::Thread;
  }
  return Ctx::Outside;
}

bool canSwitch(const Kernel& k) {
  return !k.inIsr && k.critical == 0 && k.suspended == 0;
}

std::uint64_t tick64() {
  return K().now / rtos_sim::kUsPerTick;
}
std::uint32_t tick32() {
  return static_cast<std::uint32_t>(K().tickBase + tick64());
}

// ---- ready queues and hand-over ----

void setReady(Tcb* t, bool front = false) {
  Kernel& k = K();
  t->state = TState::Ready;
  auto& q = k.ready[t->prio];
  if (front) {
    q.push_front(t);
  } else {
    q.push_back(t);
  }
  k.readyMask |= std::uint64_t{1} << t->prio;
}

void unready(Tcb* t) {
  Kernel& k = K();
  auto& q = k.ready[t->prio];
  auto it = std::find(q.begin(), q.end(), t);
  if (it != q.end()) {
    q.erase(it);
  }
  if (q.empty()) {
    k.readyMask &= ~(std::uint64_t{1} << t->prio);
  }
}

int topReadyPrio() {
  const std::uint64_t m = K().readyMask;
  return m == 0 ? -1 : 63 - __builtin_clzll(m);
}

Tcb* popTopReady() {
  const int p = topReadyPrio();
  if (p < 0) {
    return nullptr;
  }
  Tcb* t = K().ready[p].front();
  unready(t);
  return t;
}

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

void processDue();
Time nextEventTime();
bool dueNow();

// The idle task's work when nothing is ready: the idle hook, then sleep
// until the next event. runUntil() does this, and so does a thread that has
// just blocked (on its own host thread, saving two host switches per wait).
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

void maybePreempt(Tcb* self) {
  if (canSwitch(K()) && topReadyPrio() > self->prio) {
    setReady(self, true);
    switchAway(self);
  }
}

// ---- priority inheritance ----

void changePrio(Tcb* t, int p) {
  if (t->prio == p) {
    return;
  }
  if (t->state == TState::Ready && t != K().held) {
    unready(t);
    t->prio = p;
    setReady(t);
  } else {
    t->prio = p;
  }
}

// A thread runs at the highest priority among its own and those of the
// threads waiting for mutexes it holds, through chains of owners.
// The idle side (a test or the idle hook holding a mutex) keeps its place;
// the timer task is raised like any other owner.
void recomputePrio(Tcb* t, int depth = 0) {
  if (t == nullptr || t == K().idle || t->state == TState::Terminated || depth > 64) {
    return;
  }
  int p = t->basePrio;
  for (MutexCb* m : t->owned) {
    for (Tcb* w : m->waiters.v) {
      p = std::max(p, w->prio);
    }
  }
  if (p == t->prio) {
    return;
  }
  changePrio(t, p);
  if (t->state == TState::Blocked && t->waitObj != nullptr && t->waitObj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(t->waitObj)->owner, depth + 1);
  }
}

// ---- waiting ----

Tcb* bestWaiter(const WaitList& wl) {
  Tcb* best = nullptr;
  for (Tcb* t : wl.v) {
    if (best == nullptr || t->prio > best->prio) {
      best = t;
    }
  }
  return best;
}

// Ends `t`'s wait (leaving its wait list and time-out) without readying it.
void detachWait(Tcb* t) {
  Kernel& k = K();
  Object* obj = t->waitObj;
  if (t->waitList != nullptr) {
    auto& v = t->waitList->v;
    v.erase(std::find(v.begin(), v.end(), t));
    t->waitList = nullptr;
  }
  if (t->hasTimeout) {
    k.timeline.erase(t->timeoutKey);
    t->hasTimeout = false;
  }
  t->waitObj = nullptr;
  if (obj != nullptr && obj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(obj)->owner);
  }
}

void wakeUp(Tcb* t, Wake why) {
  detachWait(t);
  t->wake = why;
  t->waitingOn = "";
  setReady(t);
}

// Blocks the calling thread until woken or `ticks` have passed.
Wake blockOn(Tcb* self, WaitList* wl, const char* what, Object* obj,
             std::uint64_t ticks) {
  Kernel& k = K();
  self->state = TState::Blocked;
  self->waitingOn = what;
  self->waitObj = obj;
  self->wake = Wake::None;
  self->polls = 0;
  if (wl != nullptr) {
    wl->v.push_back(self);
    self->waitList = wl;
  }
  if (ticks != kForever) {
    const Time at = (tick64() + ticks) * rtos_sim::kUsPerTick;
    self->timeoutKey = {at, ++k.seq};
    k.timeline.emplace(self->timeoutKey, Event{Event::Timeout, {}, self});
    self->hasTimeout = true;
  }
  if (obj != nullptr && obj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(obj)->owner);
  }
  switchAway(self);
  self->handed = nullptr;
  return self->wake;
}

std::uint64_t waitTicks(std::uint32_t timeout) {
  return timeout == osWaitForever ? kForever : timeout;
}

// ---- events ----

void runIsr(std::function<void()>& fn) {
  Kernel& k = K();
  k.inIsr = true;
  k.otherPolls = 0;
  fn();
  k.inIsr = false;
}

// Runs everything due by now: interrupt callbacks and time-outs, in time
// order, events of the same time in the order they were made.
void processDue() {
  Kernel& k = K();
  while (!k.timeline.empty()) {
    auto it = k.timeline.begin();
    if (it->first.first > k.now) {
      break;
    }
    if (it->second.type == Event::Isr) {
      std::function<void()> fn = std::move(it->second.fn);
      k.isrTimes.erase(it->first.second);
      k.timeline.erase(it);
      runIsr(fn);
    } else {
      Tcb* t = it->second.thread;
      k.timeline.erase(it);
      t->hasTimeout = false;
      wakeUp(t, Wake::Timeout);
    }
  }
}

Time nextEventTime() {
  const auto& tl = K().timeline;
  return tl.empty() ? rtos_sim::kNever : tl.begin()->first.first;
}

bool dueNow() {
  return nextEventTime() <= K().now;
}

Time nextEventAfter(Time t) {
  for (const auto& [key, ev] : K().timeline) {
    if (key.first > t) {
      return key.first;
    }
  }
  return rtos_sim::kNever;
}

// Entry of every kernel call from a thread: interrupts that came due run, and
// a thread they readied takes over if it outranks the caller.
void enterFromThread(Tcb* self) {
  if (K().critical == 0) {
    processDue();
  }
  maybePreempt(self);
}

struct Entry {
  Ctx ctx;
  Tcb* self;
};

Entry enter() {
  Kernel& k = K();
  const Ctx c = ctxOf(k);
  if (c == Ctx::Thread) {
    enterFromThread(onStack);
  }
  return Entry{c, c == Ctx::Thread ? onStack : nullptr};
}

void leave(Entry& e) {
  if (e.ctx == Ctx::Thread) {
    maybePreempt(e.self);
  }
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

void countPoll(Tcb* self) {
  if (++self->polls < K().pollLimit) {
    return;
  }
  self->polls = 0;
  advanceForPoller(self);
}

// ---- objects ----

template <class T>
T* lookup(const void* h, Kind kind, const char* fn) {
  Kernel& k = K();
  auto it = k.live.find(h);
  if (it == k.live.end() || it->second->kind != kind) {
    fatal("%s: bad handle %p", fn, h);
    return nullptr;
  }
  return static_cast<T*>(it->second);
}

void setName(Object* o, const char* name) {
  if (name != nullptr) {
    o->name = name;
    o->hasName = true;
  }
}

const char* nameOf(const Object* o) {
  return o->hasName ? o->name.c_str() : nullptr;
}

// The osXxxGetName calls of every object kind but threads: null from an ISR,
// for a null handle and for an object made without a name.
const char* objectName(const void* h, Kind kind, const char* fn) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || h == nullptr) {
    return nullptr;
  }
  const Object* o = lookup<Object>(h, kind, fn);
  return o ? nameOf(o) : nullptr;
}

constexpr std::size_t kGraveyardSize = 16384;

template <class T>
T* adopt(T* o) {
  Kernel& k = K();
  if constexpr (std::is_same_v<T, Tcb>) {
    k.allThreads.push_back(o);
  }
  k.live[o] = o;
  return o;
}

void bury(Object* o) {
  Kernel& k = K();
  k.graveyard.push_back(o);
  while (k.graveyard.size() > kGraveyardSize) {
    delete k.graveyard.front();
    k.graveyard.pop_front();
  }
}

void retire(Object* o) {
  Kernel& k = K();
  k.live.erase(o);
  if (o->charge != nullptr) {
    (void)k.heap.free(o->charge);
    o->charge = nullptr;
  }
  bury(o);
}

void wakeAll(WaitList& wl, Wake why) {
  while (!wl.v.empty()) {
    wakeUp(wl.v.front(), why);
  }
}

// ---- threads ----

[[noreturn]] void threadMain(void* p) {
  Tcb* t = static_cast<Tcb*>(p);
  Kernel& k = K();
  t->started = true;
  t->func(t->arg);
  // Returning from the entry function ends the thread.
  t->exiting = true;
  t->stackDone = true;
  t->state = TState::Terminated;
  (void)k.heap.free(t->charge);
  (void)k.heap.free(t->tcbCharge);
  t->charge = t->tcbCharge = nullptr;
  switchAway(t);
  std::abort();  // an ended thread is never switched to
}

// The host stack is far larger than the target's: host code (the C library,
// the sanitizers) needs more than the firmware's figures allow for.
bool startHost(Tcb* t) {
  t->ctx.owner = t;
  t->ctx.ownerName = t->name.c_str();
  return rtos_ctx::makeStack(t->ctx, kHostStack, threadMain, t);
}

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

void ensureInit() {
  Kernel& k = K();
  if (k.initialized) {
    return;
  }
  k.initialized = true;
  // The kernel's own tasks use static memory, as with the CMSIS port's
  // static idle and timer task buffers: they cost no heap.
  k.idle = makeThread("IDLE", kKernelTaskStack, 0, nullptr, nullptr, true);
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

void returnHandedOver(Tcb* t);

// Ends `t`, which is not the running thread. Mutexes it holds stay held, as
// on FreeRTOS.
void terminateOther(Tcb* t) {
  Kernel& k = K();
  if (t->state == TState::Ready) {
    if (k.held == t) {
      k.held = nullptr;
    } else {
      unready(t);
    }
    returnHandedOver(t);
  } else if (t->state == TState::Blocked) {
    detachWait(t);
  }
  t->state = TState::Terminated;
  t->waitingOn = "";
  (void)k.heap.free(t->charge);
  (void)k.heap.free(t->tcbCharge);
  t->charge = t->tcbCharge = nullptr;
  if (!t->started) {
    t->cancelled = true;
    rtos_ctx::freeStack(t->ctx);
  }
}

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

// ---- timer service ----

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

extern "C" void timerServiceMain(void*) {
  Kernel& k = K();
  Tcb* self = onStack;
  for (;;) {
    enterFromThread(self);
    k.tmrTokens = 0;
    TimerCb* due = earliestTimer();
    const std::uint64_t now = tick64();
    if (due != nullptr && due->expiry <= now) {
      if (due->periodic) {
        due->expiry += due->period;  // keeps the rhythm, catching up if late
      } else {
        due->active = false;
      }
      osTimerFunc_t fn = due->func;
      void* arg = due->arg;
      fn(arg);
      continue;
    }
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
  if (k.tmrSvc->state == TState::Blocked && k.tmrSvc->waitList == &k.tmrWait) {
    wakeUp(k.tmrSvc, Wake::Signalled);
  }
  return true;
}

// ---- flags ----

bool flagsSatisfied(std::uint32_t have, std::uint32_t mask, std::uint32_t opts) {
  return (opts & osFlagsWaitAll) ? (have & mask) == mask : (have & mask) != 0;
}

// ---- queue ring ----

void ringPush(QueueCb* q, const void* item) {
  const std::uint32_t slot = (q->head + q->count) % q->capacity;
  std::memcpy(q->ring.data() + std::size_t{slot} * q->itemSize, item, q->itemSize);
  ++q->count;
}

void ringPop(QueueCb* q, void* item) {
  std::memcpy(item, q->ring.data() + std::size_t{q->head} * q->itemSize, q->itemSize);
  q->head = (q->head + 1) % q->capacity;
  --q->count;
}

// A waiting sender's item moves into the space just made.
void admitPutter(QueueCb* q) {
  if (q->count < q->capacity) {
    if (Tcb* w = bestWaiter(q->putters)) {
      ringPush(q, w->xfer);
      wakeUp(w, Wake::Signalled);
    }
  }
}

// A free mutex goes straight to its highest waiter: a running thread cannot
// barge in ahead of it.
void handOverMutex(MutexCb* m) {
  if (Tcb* w = bestWaiter(m->waiters)) {
    m->owner = w;
    m->count = 1;
    w->owned.push_back(m);
    wakeUp(w, Wake::Signalled);
    w->handed = m;
  }
}

// One token to the highest waiter, or to the count; false when it is full.
bool giveSemaphore(SemCb* s) {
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

// `t` was woken with something it has not taken yet and is ending: the
// object keeps it for the others.
void returnHandedOver(Tcb* t) {
  Object* o = t->handed;
  t->handed = nullptr;
  if (o == nullptr || K().live.count(o) == 0) {  // deleted meanwhile
    return;
  }
  switch (o->kind) {
    case Kind::Mutex: {
      auto* m = static_cast<MutexCb*>(o);
      if (m->owner != t) {
        break;
      }
      t->owned.erase(std::find(t->owned.begin(), t->owned.end(), m));
      m->owner = nullptr;
      m->count = 0;
      handOverMutex(m);
      break;
    }
    case Kind::Semaphore:
      (void)giveSemaphore(static_cast<SemCb*>(o));
      break;
    case Kind::Queue: {
      auto* q = static_cast<QueueCb*>(o);
      if (Tcb* w = bestWaiter(q->getters)) {
        std::memcpy(w->xfer, t->xfer, q->itemSize);
        wakeUp(w, Wake::Signalled);
        w->handed = q;
      } else if (q->count < q->capacity) {
        // It was the oldest item: back to the head.
        q->head = (q->head + q->capacity - 1) % q->capacity;
        std::memcpy(q->ring.data() + std::size_t{q->head} * q->itemSize, t->xfer, q->itemSize);
        ++q->count;
      }
      break;
    }
    default:
      break;
  }
}

const char* stateName(const Tcb* t) {
  const Kernel& k = K();
  switch (t->state) {
    case TState::Running:
      return (t == k.idle && !k.inRun) ? "ready" : "running";
    case TState::Ready:
      return "ready";
    case TState::Blocked:
      return "blocked";
    case TState::Terminated:
      return "terminated";
  }
  return "?";
}

}  // namespace

// ======================================================================
// rtos_sim controls
// ======================================================================

namespace rtos_sim {

void reset() {
  Kernel& k = K();
  if (k.inRun || ctxOf(k) != Ctx::Outside) {
    fatal("rtos_sim::reset while the kernel runs");
    return;
  }
  // Threads that ran keep their stacks, parked for good.
  for (Tcb* t : k.threads) {
    if (!t->started && !t->cancelled) {
      t->cancelled = true;
      rtos_ctx::freeStack(t->ctx);
    }
  }
  for (auto& q : k.ready) {
    q.clear();
  }
  k.readyMask = 0;
  k.timeline.clear();
  k.isrTimes.clear();
  for (const auto& [handle, o] : k.live) {
    if (o->kind != Kind::Thread) {
      bury(o);
    }
  }
  k.live.clear();
  {
    std::lock_guard<std::mutex> g(k.listMu);
    k.threads.clear();
  }
  k.timers.clear();
  k.tmrTokens = 0;
  k.tmrWait.v.clear();
  k.current = k.idle = k.tmrSvc = k.held = nullptr;
  k.inIsr = false;
  k.critical = k.suspended = 0;
  k.stopReq = k.limitHit = false;
  k.pollLimit = kDefaultPollLimit;
  k.otherPolls = 0;
  k.now = 0;
  k.tickBase = 0;
  k.initialized = false;
  k.state = osKernelInactive;
  k.heap.reset();
  k.failures = k.totalFailures = 0;
}

Time now() {
  return K().now;
}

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

Time nextDeadline() {
  const auto& tl = K().timeline;
  return tl.empty() ? kNever : tl.begin()->first.first;
}

EventId scheduleIsr(Time t, std::function<void()> fn) {
  Kernel& k = K();
  const Time at = std::max(t, k.now);
  const EventId id = ++k.seq;
  k.timeline.emplace(std::make_pair(at, id), Event{Event::Isr, std::move(fn), nullptr});
  k.isrTimes.emplace(id, at);
  return id;
}

void cancelIsr(EventId id) {
  Kernel& k = K();
  auto it = k.isrTimes.find(id);
  if (it != k.isrTimes.end()) {
    k.timeline.erase(std::make_pair(it->second, id));
    k.isrTimes.erase(it);
  }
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

void setKernelStartHook(void (*hook)()) {
  K().startHook = hook;
}

void setFatalHandler(void (*handler)(const char* msg)) {
  K().fatalHandler = handler;
}

namespace {
ThreadInfo infoOf(const Tcb* t) {
  return ThreadInfo{t->name.c_str(), t->stackBytes, t->prio, stateName(t), t->waitingOn};
}
}  // namespace

namespace {
// For the diagnostics, which also run from a watchdog thread or a signal
// handler that may have interrupted the lock's holder: take the lock if it
// comes free soon, otherwise read without it.
std::unique_lock<std::mutex> bestEffortLock() {
  std::unique_lock<std::mutex> lk(K().listMu, std::defer_lock);
  for (int i = 0; i < 200 && !lk.try_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lk;
}
}  // namespace

std::size_t listThreads(ThreadInfo* out, std::size_t max) {
  Kernel& k = K();
  auto lk = bestEffortLock();
  if (out == nullptr) {
    return k.threads.size();
  }
  std::size_t n = 0;
  for (const Tcb* t : k.threads) {
    if (n == max) {
      break;
    }
    out[n++] = infoOf(t);
  }
  return n;
}

void dumpThreads(std::FILE* to) {
  Kernel& k = K();
  auto lk = bestEffortLock();
  std::fprintf(to, "threads at %llu us (tick %u):\n", static_cast<unsigned long long>(k.now),
               static_cast<unsigned>(k.tickBase + k.now / kUsPerTick));
  for (const Tcb* t : k.threads) {
    std::fprintf(to, "  %-20s prio %2d stack %5u %-10s %s%s%s\n", t->name.c_str(), t->prio,
                 static_cast<unsigned>(t->stackBytes), stateName(t), t->waitingOn,
                 (t->waitObj && t->waitObj->hasName) ? " " : "",
                 (t->waitObj && t->waitObj->hasName) ? t->waitObj->name.c_str() : "");
  }
}

HeapStats heapStats() {
  Kernel& k = K();
  return HeapStats{rtos_heap::Heap::kRegion, k.heap.freeBytes(), k.heap.minEverFree(), k.failures,
                   k.totalFailures};
}

void failNextAllocations(unsigned n) {
  K().heap.failNext(n);
}

}  // namespace rtos_sim

// ======================================================================
// CMSIS-RTOS2
// ======================================================================

extern "C" {

// ---- kernel ----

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

// ---- threads ----

osThreadId_t osThreadNew(osThreadFunc_t func, void* argument, const osThreadAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr || func == nullptr) {
    return nullptr;
  }
  std::uint32_t stack = kDefaultStack;
  int prio = osPriorityNormal;
  const char* name = nullptr;
  if (attr != nullptr) {
    if (attr->stack_size != 0) {
      stack = attr->stack_size;
    }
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
  if (!startHost(t)) {
    terminateOther(t);
    k.live.erase(t);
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
  t->basePrio = priority;
  int p = priority;
  for (MutexCb* m : t->owned) {
    for (Tcb* w : m->waiters.v) {
      p = std::max(p, w->prio);
    }
  }
  changePrio(t, p);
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
  if (e.ctx == Ctx::Thread && canSwitch(K()) && topReadyPrio() >= e.self->prio) {
    setReady(e.self);
    switchAway(e.self);
  }
  return osOK;
}

void osThreadExit(void) {
  Entry e = enter();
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
    if (t->state != TState::Terminated && n < array_items) {
      thread_array[n++] = t;
    }
  }
  return n;
}

// ---- thread flags ----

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
  if (t->state == TState::Blocked && std::strcmp(t->waitingOn, "thread flags") == 0 &&
      flagsSatisfied(t->flags, t->waitMask, t->waitOpts)) {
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
  self->waitMask = flags;
  self->waitOpts = options;
  const Wake w = blockOn(self, nullptr, "thread flags", nullptr, waitTicks(timeout));
  return w == Wake::Signalled ? self->flagsResult : osFlagsErrorTimeout;
}

// ---- delays ----

namespace {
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

osStatus_t osDelay(uint32_t ticks) {
  return delayTicks("osDelay", ticks, false);
}

osStatus_t osDelayUntil(uint32_t ticks) {
  return delayTicks("osDelayUntil", ticks, true);
}

// ---- software timers ----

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
  if (!postTimerCommand()) {
    return osErrorResource;
  }
  // The command takes effect as issued: expiry counts from the call, and a
  // stop or restart issued later always wins.
  t->active = true;
  t->period = ticks;
  t->expiry = tick64() + ticks;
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
  k.timers.erase(std::find(k.timers.begin(), k.timers.end(), t));
  retire(t);
  leave(e);
  return osOK;
}

// ---- event flags ----

osEventFlagsId_t osEventFlagsNew(const osEventFlagsAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return nullptr;
  }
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
  std::vector<Tcb*> woken;
  for (Tcb* w : ef->waiters.v) {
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
  ef->bits &= ~clear;
  leave(e);
  return result;
}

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
  if (e.ctx != Ctx::Thread || !canSwitch(K())) {
    fatal("osEventFlagsWait would block outside a thread or with the scheduler suspended");
    return osFlagsErrorUnknown;
  }
  e.self->waitMask = flags;
  e.self->waitOpts = options;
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
  wakeAll(ef->waiters, Wake::Deleted);
  retire(ef);
  leave(e);
  return osOK;
}

// ---- mutexes ----

osMutexId_t osMutexNew(const osMutexAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return nullptr;
  }
  if (attr != nullptr && (attr->attr_bits & osMutexRobust) != 0) {
    return nullptr;
  }
  void* charge = k.heap.alloc(kQueueBytes);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* m = adopt(new MutexCb);
  m->charge = charge;
  if (attr != nullptr) {
    setName(m, attr->name);
    m->recursive = (attr->attr_bits & osMutexRecursive) != 0;
  }
  return m;
}

const char* osMutexGetName(osMutexId_t mutex_id) {
  return objectName(mutex_id, Kind::Mutex, "osMutexGetName");
}

osStatus_t osMutexAcquire(osMutexId_t mutex_id, uint32_t timeout) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexAcquire");
  if (m == nullptr) {
    return osErrorParameter;
  }
  ensureInit();
  // Code outside the firmware threads (a test, the idle hook) holds mutexes
  // as the idle task; it may not wait for them.
  Tcb* self = e.ctx == Ctx::Thread ? e.self : k.idle;
  if (m->owner == nullptr) {
    m->owner = self;
    m->count = 1;
    self->owned.push_back(m);
    return osOK;
  }
  if (m->owner == self) {
    if (m->recursive) {
      ++m->count;
      return osOK;
    }
    if (timeout != 0) {
      fatal("mutex %s acquired again by its owner %s", m->name.c_str(), self->name.c_str());
    }
    return osErrorResource;
  }
  if (timeout == 0) {
    return osErrorResource;
  }
  if (e.ctx != Ctx::Thread || !canSwitch(k)) {
    fatal("osMutexAcquire would block outside a thread or with the scheduler suspended");
    return osError;
  }
  switch (blockOn(self, &m->waiters, "mutex", m, waitTicks(timeout))) {
    case Wake::Signalled:
      return osOK;  // ownership was handed over by the releaser
    case Wake::Deleted:
      return osErrorResource;
    default:
      return osErrorTimeout;
  }
}

osStatus_t osMutexRelease(osMutexId_t mutex_id) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexRelease");
  if (m == nullptr) {
    return osErrorParameter;
  }
  Tcb* self = e.ctx == Ctx::Thread ? e.self : k.idle;
  if (m->owner != self || self == nullptr) {
    return osErrorResource;
  }
  if (--m->count > 0) {
    return osOK;
  }
  self->owned.erase(std::find(self->owned.begin(), self->owned.end(), m));
  m->owner = nullptr;
  handOverMutex(m);
  recomputePrio(self);
  leave(e);
  return osOK;
}

osThreadId_t osMutexGetOwner(osMutexId_t mutex_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr || mutex_id == nullptr) {
    return nullptr;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexGetOwner");
  return m ? m->owner : nullptr;
}

osStatus_t osMutexDelete(osMutexId_t mutex_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  if (mutex_id == nullptr) {
    return osErrorParameter;
  }
  MutexCb* m = lookup<MutexCb>(mutex_id, Kind::Mutex, "osMutexDelete");
  if (m == nullptr) {
    return osErrorParameter;
  }
  wakeAll(m->waiters, Wake::Deleted);
  if (Tcb* o = m->owner) {
    o->owned.erase(std::find(o->owned.begin(), o->owned.end(), m));
    m->owner = nullptr;
    recomputePrio(o);
  }
  retire(m);
  leave(e);
  return osOK;
}

// ---- semaphores ----

osSemaphoreId_t osSemaphoreNew(uint32_t max_count, uint32_t initial_count,
                               const osSemaphoreAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr || max_count == 0 || initial_count > max_count) {
    return nullptr;
  }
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
  if (e.ctx == Ctx::Isr && timeout != 0) {
    return osErrorParameter;
  }
  SemCb* s = lookup<SemCb>(semaphore_id, Kind::Semaphore, "osSemaphoreAcquire");
  if (s == nullptr) {
    return osErrorParameter;
  }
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
  switch (blockOn(e.self, &s->waiters, "semaphore", s, waitTicks(timeout))) {
    case Wake::Signalled:
      return osOK;
    case Wake::Deleted:
      return osErrorResource;
    default:
      return osErrorTimeout;
  }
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
  wakeAll(s->waiters, Wake::Deleted);
  retire(s);
  leave(e);
  return osOK;
}

// ---- message queues ----

osMessageQueueId_t osMessageQueueNew(uint32_t msg_count, uint32_t msg_size,
                                     const osMessageQueueAttr_t* attr) {
  Entry e = enter();
  Kernel& k = K();
  if (e.ctx == Ctx::Isr || msg_count == 0 || msg_size == 0 ||
      std::uint64_t{msg_count} * msg_size > rtos_heap::Heap::kRegion) {
    return nullptr;
  }
  void* charge = k.heap.alloc(kQueueBytes + std::size_t{msg_count} * msg_size);
  if (charge == nullptr) {
    return nullptr;
  }
  auto* q = adopt(new QueueCb);
  q->charge = charge;
  q->capacity = msg_count;
  q->itemSize = msg_size;
  q->ring.resize(std::size_t{msg_count} * msg_size);
  if (attr != nullptr) {
    setName(q, attr->name);
  }
  return q;
}

const char* osMessageQueueGetName(osMessageQueueId_t mq_id) {
  return objectName(mq_id, Kind::Queue, "osMessageQueueGetName");
}

osStatus_t osMessageQueuePut(osMessageQueueId_t mq_id, const void* msg_ptr, uint8_t /*msg_prio*/,
                             uint32_t timeout) {
  Entry e = enter();
  if (mq_id == nullptr || msg_ptr == nullptr || (e.ctx == Ctx::Isr && timeout != 0)) {
    return osErrorParameter;
  }
  QueueCb* q = lookup<QueueCb>(mq_id, Kind::Queue, "osMessageQueuePut");
  if (q == nullptr) {
    return osErrorParameter;
  }
  if (Tcb* w = bestWaiter(q->getters)) {
    std::memcpy(w->xfer, msg_ptr, q->itemSize);
    wakeUp(w, Wake::Signalled);
    w->handed = q;
  } else if (q->count < q->capacity) {
    ringPush(q, msg_ptr);
  } else {
    if (timeout == 0) {
      return osErrorResource;
    }
    if (e.ctx != Ctx::Thread || !canSwitch(K())) {
      fatal("osMessageQueuePut would block outside a thread or with the scheduler suspended");
      return osError;
    }
    e.self->xfer = const_cast<void*>(msg_ptr);
    switch (blockOn(e.self, &q->putters, "queue put", q, waitTicks(timeout))) {
      case Wake::Signalled:
        return osOK;
      case Wake::Deleted:
        return osErrorResource;
      default:
        return osErrorTimeout;
    }
  }
  leave(e);
  return osOK;
}

osStatus_t osMessageQueueGet(osMessageQueueId_t mq_id, void* msg_ptr, uint8_t* msg_prio,
                             uint32_t timeout) {
  Entry e = enter();
  if (mq_id == nullptr || msg_ptr == nullptr || (e.ctx == Ctx::Isr && timeout != 0)) {
    return osErrorParameter;
  }
  QueueCb* q = lookup<QueueCb>(mq_id, Kind::Queue, "osMessageQueueGet");
  if (q == nullptr) {
    return osErrorParameter;
  }
  if (msg_prio != nullptr) {
    *msg_prio = 0;
  }
  if (q->count > 0) {
    ringPop(q, msg_ptr);
    admitPutter(q);
    leave(e);
    return osOK;
  }
  if (timeout == 0) {
    return osErrorResource;
  }
  if (e.ctx != Ctx::Thread || !canSwitch(K())) {
    fatal("osMessageQueueGet would block outside a thread or with the scheduler suspended");
    return osError;
  }
  e.self->xfer = msg_ptr;
  switch (blockOn(e.self, &q->getters, "queue get", q, waitTicks(timeout))) {
    case Wake::Signalled:
      return osOK;
    case Wake::Deleted:
      return osErrorResource;
    default:
      return osErrorTimeout;
  }
}

namespace {
QueueCb* queueFor(osMessageQueueId_t mq_id, const char* fn) {
  return mq_id == nullptr ? nullptr : lookup<QueueCb>(mq_id, Kind::Queue, fn);
}
}  // namespace

uint32_t osMessageQueueGetCapacity(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetCapacity");
  return q ? q->capacity : 0;
}

uint32_t osMessageQueueGetMsgSize(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetMsgSize");
  return q ? q->itemSize : 0;
}

uint32_t osMessageQueueGetCount(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetCount");
  return q ? q->count : 0;
}

uint32_t osMessageQueueGetSpace(osMessageQueueId_t mq_id) {
  (void)enter();
  QueueCb* q = queueFor(mq_id, "osMessageQueueGetSpace");
  return q ? q->capacity - q->count : 0;
}

osStatus_t osMessageQueueReset(osMessageQueueId_t mq_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  QueueCb* q = queueFor(mq_id, "osMessageQueueReset");
  if (q == nullptr) {
    return osErrorParameter;
  }
  q->head = 0;
  q->count = 0;
  while (!q->putters.v.empty() && q->count < q->capacity) {
    admitPutter(q);
  }
  leave(e);
  return osOK;
}

osStatus_t osMessageQueueDelete(osMessageQueueId_t mq_id) {
  Entry e = enter();
  if (e.ctx == Ctx::Isr) {
    return osErrorISR;
  }
  QueueCb* q = queueFor(mq_id, "osMessageQueueDelete");
  if (q == nullptr) {
    return osErrorParameter;
  }
  wakeAll(q->getters, Wake::Deleted);
  wakeAll(q->putters, Wake::Deleted);
  retire(q);
  leave(e);
  return osOK;
}

// ======================================================================
// FreeRTOS
// ======================================================================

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
  if (id == nullptr) {
    id = osThreadGetId();
  }
  (void)osThreadTerminate(id);
}

UBaseType_t uxTaskGetNumberOfTasks(void) {
  return osThreadGetCount();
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
  if (--k.critical == 0 && ctxOf(k) == Ctx::Thread) {
    // Interrupts held off by the critical section are taken now.
    enterFromThread(onStack);
  }
}

UBaseType_t ulPortSetInterruptMaskFromISR(void) {
  return static_cast<UBaseType_t>(K().critical++);
}

void vPortClearInterruptMaskFromISR(UBaseType_t uxSavedInterruptStatus) {
  K().critical = static_cast<int>(uxSavedInterruptStatus);
}

void vPortYield(void) {
  (void)osThreadYield();
}

// ---- heap ----

void* pvPortMalloc(size_t size) {
  // The supervisor's last measurement; 0 means not measured yet, when no
  // request is refused on its account.
  const std::uint32_t measured = currFreeHeap;
  const bool refuse = measured != 0 && (size > measured || measured - size <= 1024);
  std::uint32_t failures;
  bool mayWait;
  {
    Kernel& k = K();
    if (!refuse) {
      if (void* p = k.heap.alloc(size)) {
        if (k.failures > 0) {
          --k.failures;
        }
        return p;
      }
    }
    failures = ++k.failures;
    ++k.totalFailures;
    mayWait = ctxOf(k) == Ctx::Thread && canSwitch(k);
  }
  vApplicationMallocFailedHook();
  if (failures > 100) {
    if (mayWait) {
      (void)osDelay(1000);
    }
    reboot();
  }
  return nullptr;
}

void vPortFree(void* pv) {
  if (pv == nullptr) {
    return;
  }
  Kernel& k = K();
  if (!k.heap.free(pv)) {
    fatal("vPortFree(%p): not a live heap block", pv);
  }
}

size_t xPortGetFreeHeapSize(void) {
  return K().heap.freeBytes();
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
  return K().heap.minEverFree();
}

}  // extern "C"
