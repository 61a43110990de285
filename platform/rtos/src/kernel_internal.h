// The kernel stand-in's shared state and the calls its parts make to each
// other. One host thread runs the kernel: the caller of runUntil() (the idle
// side) and the firmware threads, which are coroutines on it. Only the
// thread listing may be read from elsewhere.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "context.h"
#include "heap.h"
#include "rtos_sim.h"

namespace rtos_kernel {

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

// The threads waiting for one object, in arrival order, linked through
// their control blocks (a thread waits for one thing at a time).
struct WaitList {
  Tcb* head = nullptr;
  Tcb* tail = nullptr;

  bool empty() const { return head == nullptr; }
  Tcb* front() const { return head; }
  void push(Tcb* t);
  void remove(Tcb* t);

  struct Iter {
    Tcb* t;
    Tcb* operator*() const { return t; }
    Iter& operator++();
    bool operator!=(const Iter& o) const { return t != o.t; }
  };
  Iter begin() const { return {head}; }
  Iter end() const { return {nullptr}; }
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
  std::uint64_t timeoutId = 0;  // its entry in the timeline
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
  // Its place in the wait list it is on, and in the ready queue of its
  // priority.
  Tcb* waitPrev = nullptr;
  Tcb* waitNext = nullptr;
  Tcb* readyPrev = nullptr;
  Tcb* readyNext = nullptr;
  bool queued = false;
};

inline void WaitList::push(Tcb* t) {
  t->waitNext = nullptr;
  t->waitPrev = tail;
  (tail != nullptr ? tail->waitNext : head) = t;
  tail = t;
}

inline void WaitList::remove(Tcb* t) {
  (t->waitPrev != nullptr ? t->waitPrev->waitNext : head) = t->waitNext;
  (t->waitNext != nullptr ? t->waitNext->waitPrev : tail) = t->waitPrev;
  t->waitPrev = t->waitNext = nullptr;
}

inline WaitList::Iter& WaitList::Iter::operator++() {
  t = t->waitNext;
  return *this;
}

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

// Interrupt callbacks and time-outs in time order, ties in the order they
// were made (`seq`). A streaming UART schedules an event per character, in
// time order on each of its lanes (a UART's receiver, its transmitter): such
// an event joins its lane's time-ordered tail when it is not earlier than the
// tail's last, any other event a binary heap. The first event is at the front
// of one of them. All hold small nodes over reused slots; a cancelled event
// is only marked (its slot freed) and its node dropped when it comes to the
// front, or when such nodes pile up.
class Timeline {
 public:
  // Slot index in the low bits, the event's `seq` above: a stale id (the
  // event ran or was cancelled, the slot reused) matches nothing.
  using Id = std::uint64_t;
  static constexpr unsigned kSlotBits = 24;

  static constexpr unsigned kLanes = rtos_sim::kIsrLanes;

  Id add(Time t, std::uint64_t seq, Event ev, unsigned lane = kLanes) {
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    slots_[slot].seq = seq;
    slots_[slot].ev = std::move(ev);
    const Node n{t, seq, slot};
    if (lane < kLanes && (tails_[lane].empty() || !later(tails_[lane].back(), n))) {
      tails_[lane].push_back(n);
      lanesUsed_ |= 1u << lane;
    } else {
      heap_.push_back(n);
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
    if (t < first_) first_ = t;
    return seq << kSlotBits | slot;
  }

  void cancel(Id id) {
    const auto slot = static_cast<std::uint32_t>(id & ((Id{1} << kSlotBits) - 1));
    const std::uint64_t seq = id >> kSlotBits;
    if (seq == 0 || slot >= slots_.size() || slots_[slot].seq != seq) {
      return;
    }
    release(slot);
    ++dead_;
    dropDeadFronts();
    if (dead_ > 64 && dead_ > size() / 2) {
      std::erase_if(heap_, [this](const Node& n) { return !live(n); });
      std::make_heap(heap_.begin(), heap_.end(), later);
      for (unsigned i = 0; i < kLanes; ++i) {
        std::erase_if(tails_[i], [this](const Node& n) { return !live(n); });
        if (tails_[i].empty()) lanesUsed_ &= ~(1u << i);
      }
      dead_ = 0;
    }
    first_ = earliest();
  }

  bool empty() const { return size() == 0; }
  // Time of the first event; kNever when none.
  Time first() const { return first_; }
  // The first event, taken off.
  Event take() {
    int from = -1;
    const Node* front = heap_.empty() ? nullptr : &heap_.front();
    for (std::uint32_t m = lanesUsed_; m != 0; m &= m - 1) {
      const int i = __builtin_ctz(m);
      if (front == nullptr || later(*front, tails_[i].front())) {
        front = &tails_[i].front();
        from = i;
      }
    }
    const std::uint32_t slot = front->slot;
    Event ev = std::move(slots_[slot].ev);
    release(slot);
    if (from >= 0) {
      popTail(static_cast<unsigned>(from));
    } else {
      popHeap();
    }
    dropDeadFronts();
    first_ = earliest();
    return ev;
  }
  // The earliest time of an event later than `t`; kNever when none.
  Time firstAfter(Time t) const {
    Time best = rtos_sim::kNever;
    for (const Node& n : heap_) {
      if (n.t > t && n.t < best && live(n)) {
        best = n.t;
      }
    }
    for (std::uint32_t m = lanesUsed_; m != 0; m &= m - 1) {
      const auto& tail = tails_[__builtin_ctz(m)];
      auto it = std::partition_point(tail.begin(), tail.end(),
                                     [t](const Node& n) { return n.t <= t; });
      for (; it != tail.end() && it->t < best; ++it) {
        if (live(*it)) {
          best = it->t;
          break;
        }
      }
    }
    return best;
  }
  void clear() {
    heap_.clear();
    for (auto& tail : tails_) tail.clear();
    lanesUsed_ = 0;
    slots_.clear();
    free_.clear();
    dead_ = 0;
    first_ = rtos_sim::kNever;
  }

 private:
  struct Node {
    Time t;
    std::uint64_t seq;
    std::uint32_t slot;
  };
  struct Slot {
    std::uint64_t seq = 0;  // 0: free
    Event ev{Event::Isr, {}, nullptr};
  };
  // A function object, not a function: the heap algorithms inline it.
  struct Later {
    bool operator()(const Node& a, const Node& b) const {
      return a.t != b.t ? a.t > b.t : a.seq > b.seq;
    }
  };
  static constexpr Later later{};
  bool live(const Node& n) const { return slots_[n.slot].seq == n.seq; }
  std::size_t size() const {
    std::size_t n = heap_.size();
    for (const auto& tail : tails_) n += tail.size();
    return n;
  }
  Time earliest() const {
    Time t = heap_.empty() ? rtos_sim::kNever : heap_.front().t;
    for (std::uint32_t m = lanesUsed_; m != 0; m &= m - 1) {
      const Time lt = tails_[__builtin_ctz(m)].front().t;
      if (lt < t) t = lt;
    }
    return t;
  }
  void release(std::uint32_t slot) {
    slots_[slot].seq = 0;
    slots_[slot].ev.fn = nullptr;
    free_.push_back(slot);
  }
  void popTail(unsigned lane) {
    tails_[lane].pop_front();
    if (tails_[lane].empty()) lanesUsed_ &= ~(1u << lane);
  }
  void popHeap() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
  void dropDeadFronts() {
    while (!heap_.empty() && !live(heap_.front())) {
      popHeap();
      --dead_;
    }
    for (std::uint32_t m = lanesUsed_; m != 0; m &= m - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(m));
      while (!tails_[i].empty() && !live(tails_[i].front())) {
        popTail(i);
        --dead_;
      }
    }
  }

  std::vector<Node> heap_;
  std::array<std::deque<Node>, kLanes> tails_;  // each in time order
  std::uint32_t lanesUsed_ = 0;                 // a bit for each tail that holds nodes
  static_assert(kLanes <= 32);
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  std::size_t dead_ = 0;  // nodes whose event was cancelled
  Time first_ = rtos_sim::kNever;
};

// Threads of one priority in the order they became ready.
struct ReadyQueue {
  Tcb* head = nullptr;
  Tcb* tail = nullptr;
};

struct HandleCache {
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    const void* handle = nullptr;
    Object* object = nullptr;
  };
  std::array<Slot, kSlots> slots{};

  Slot& slotOf(const void* h) {
    const auto bits = reinterpret_cast<std::uintptr_t>(h);
    return slots[(bits >> 4 ^ bits >> 10) % kSlots];
  }
};

// The kernel heap as the kernel uses it: its figures are also read from
// host threads outside the kernel (the board's heap report), so every use
// takes a lock of its own, never held across a switch.
class KernelHeap {
 public:
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    heap_.reset();
  }
  void* alloc(std::size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    return heap_.alloc(n);
  }
  [[nodiscard]] bool free(void* p) {
    std::lock_guard<std::mutex> g(mu_);
    return heap_.free(p);
  }
  std::size_t freeBytes() const {
    std::lock_guard<std::mutex> g(mu_);
    return heap_.freeBytes();
  }
  std::size_t minEverFree() const {
    std::lock_guard<std::mutex> g(mu_);
    return heap_.minEverFree();
  }
  void failNext(unsigned n) {
    std::lock_guard<std::mutex> g(mu_);
    heap_.failNext(n);
  }

 private:
  mutable std::mutex mu_;
  rtos_heap::Heap heap_;
};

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

  std::array<ReadyQueue, kPrioCount> ready;
  std::uint64_t readyMask = 0;

  Timeline timeline;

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
  HandleCache handleCache;  // in front of `live`: most calls reuse a few handles
  // Threads are never freed (a parked thread's stack may point into its
  // block);
  // other objects wait here after deletion, so that a stale handle is caught
  // rather than taken for a new object at the same address.
  std::vector<Tcb*> allThreads;
  std::deque<Object*> graveyard;
  std::vector<TimerCb*> timers;
  std::uint32_t tmrTokens = 0;
  WaitList tmrWait;

  KernelHeap heap;
  // Refusals and failures in a row, and in all; read by the heap report too.
  std::atomic<std::uint32_t> failures{0};
  std::atomic<std::uint32_t> totalFailures{0};
};

// The one kernel, made before any ordinary static constructor runs (one may
// call the kernel) and never destroyed, as parked threads may still point
// into it. Every call reaches it, so it costs no first-use check.
alignas(Kernel) extern unsigned char kernelStorage[sizeof(Kernel)];
[[gnu::always_inline]] inline Kernel& K() {
  return *std::launder(reinterpret_cast<Kernel*>(kernelStorage));
}

// The thread whose stack the processor is on; null on the host thread's own
// stack (the idle side).
extern Tcb* onStack;

// ---- context of a call ----

enum class Ctx : std::uint8_t { Thread, Isr, Outside };

inline Ctx ctxOf(const Kernel& k) {
  if (k.inIsr) {
    return Ctx::Isr;
  }
  if (onStack != nullptr && k.current == onStack) {
    return Ctx::Thread;
  }
  return Ctx::Outside;
}

inline bool canSwitch(const Kernel& k) {
  return !k.inIsr && k.critical == 0 && k.suspended == 0;
}

inline std::uint64_t tick64() {
  return K().now / rtos_sim::kUsPerTick;
}
inline std::uint32_t tick32() {
  return static_cast<std::uint32_t>(K().tickBase + tick64());
}

// Reports a broken rule (bad handle, call from the wrong context) to the
// fatal handler; returns if the handler does.
void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The idle and timer tasks exist once anything asks for the kernel.
void ensureInit();

inline Time nextEventTime() {
  return K().timeline.first();
}
inline bool dueNow() {
  return nextEventTime() <= K().now;
}
// Runs every interrupt callback and time-out due by now, in time order
// (waiting.cpp).
void processDue();

// ---- scheduler (scheduler.cpp) ----

inline int topReadyPrio() {
  const std::uint64_t m = K().readyMask;
  return m == 0 ? -1 : 63 - __builtin_clzll(m);
}

// Queues `t` behind the threads of its priority, or ahead of them.
inline void setReady(Tcb* t, bool front = false) {
  Kernel& k = K();
  t->state = TState::Ready;
  ReadyQueue& q = k.ready[t->prio];
  t->queued = true;
  if (q.head == nullptr) {
    t->readyPrev = t->readyNext = nullptr;
    q.head = q.tail = t;
  } else if (front) {
    t->readyPrev = nullptr;
    t->readyNext = q.head;
    q.head->readyPrev = t;
    q.head = t;
  } else {
    t->readyNext = nullptr;
    t->readyPrev = q.tail;
    q.tail->readyNext = t;
    q.tail = t;
  }
  k.readyMask |= std::uint64_t{1} << t->prio;
}

inline void unready(Tcb* t) {
  if (!t->queued) {
    return;
  }
  Kernel& k = K();
  ReadyQueue& q = k.ready[t->prio];
  (t->readyPrev ? t->readyPrev->readyNext : q.head) = t->readyNext;
  (t->readyNext ? t->readyNext->readyPrev : q.tail) = t->readyPrev;
  t->readyPrev = t->readyNext = nullptr;
  t->queued = false;
  if (q.head == nullptr) {
    k.readyMask &= ~(std::uint64_t{1} << t->prio);
  }
}

// Gives the processor to `to`; returns when `from` (the owner of the stack
// the processor is on) has it again.
void transfer(Tcb* from, Tcb* to);
// `self` has stopped running (blocked, yielded, ended): the highest ready
// thread goes next, or the idle side.
void switchAway(Tcb* self);
void preempt(Tcb* self);
// A thread readied by the caller or an interrupt takes over if it outranks
// `self`.
inline void maybePreempt(Tcb* self) {
  if (topReadyPrio() > self->prio && canSwitch(K())) {
    preempt(self);
  }
}

// Every kernel call starts with enter(): interrupts that came due run, and a
// thread they readied takes over if it outranks the caller. Calls that may
// ready a thread end with leave().
struct Entry {
  Ctx ctx;
  Tcb* self;
};
inline void enterFromThread(Tcb* self) {
  if (K().critical == 0 && dueNow()) {
    processDue();
  }
  maybePreempt(self);
}
inline Entry enter() {
  const Ctx c = ctxOf(K());
  if (c == Ctx::Thread) {
    enterFromThread(onStack);
    return Entry{c, onStack};
  }
  return Entry{c, nullptr};
}
inline void leave(const Entry& e) {
  if (e.ctx == Ctx::Thread) {
    maybePreempt(e.self);
  }
}

// ---- waiting and time (waiting.cpp) ----

inline std::uint64_t waitTicks(std::uint32_t timeout) {
  return timeout == osWaitForever ? kForever : timeout;
}
void recomputePrio(Tcb* t, int depth = 0);
// The highest-priority waiter, the first of equals; null when none waits.
inline Tcb* bestWaiter(const WaitList& wl) {
  Tcb* best = nullptr;
  for (Tcb* t : wl) {
    if (best == nullptr || t->prio > best->prio) {
      best = t;
    }
  }
  return best;
}

// Ends `t`'s wait (leaving its wait list and time-out) without readying it.
inline void detachWait(Tcb* t) {
  Kernel& k = K();
  Object* obj = t->waitObj;
  if (t->waitList != nullptr) {
    t->waitList->remove(t);
    t->waitList = nullptr;
  }
  if (t->hasTimeout) {
    k.timeline.cancel(t->timeoutId);
    t->hasTimeout = false;
  }
  t->waitObj = nullptr;
  if (obj != nullptr && obj->kind == Kind::Mutex) {
    recomputePrio(static_cast<MutexCb*>(obj)->owner);
  }
}

inline void wakeUp(Tcb* t, Wake why) {
  detachWait(t);
  t->wake = why;
  t->waitingOn = "";
  setReady(t);
}

void wakeAll(WaitList& wl, Wake why);
// Blocks the calling thread until woken or `ticks` have passed.
Wake blockOn(Tcb* self, WaitList* wl, const char* what, Object* obj, std::uint64_t ticks);
// What a wait for an object returns: taken, the object deleted, or timed out.
inline osStatus_t statusOf(Wake w) {
  return w == Wake::Signalled ? osOK : w == Wake::Deleted ? osErrorResource : osErrorTimeout;
}
// A poll point of a thread that never blocks.
void countPoll(Tcb* self);

// ---- handles (objects.cpp) ----

Object* findLiveInTable(const void* h);
// The live object at `h`, or null.
inline Object* findLive(const void* h) {
  const HandleCache::Slot& c = K().handleCache.slotOf(h);
  if (c.handle == h && h != nullptr) {
    return c.object;
  }
  return findLiveInTable(h);
}
void forget(Object* o);

// Trips the check for a bad handle given to `fn`.
[[gnu::cold]] void badHandle(const void* h, const char* fn);

// A handle that is not a live object of its kind trips the check.
template <class T>
[[gnu::always_inline]] inline T* lookup(const void* h, Kind kind, const char* fn) {
  Object* o = findLive(h);
  if (o == nullptr || o->kind != kind) [[unlikely]] {
    badHandle(h, fn);
    return nullptr;
  }
  return static_cast<T*>(o);
}

template <class T>
T* adopt(T* o) {
  Kernel& k = K();
  if constexpr (std::is_same_v<T, Tcb>) {
    k.allThreads.push_back(o);
  }
  k.live[o] = o;
  return o;
}

void setName(Object* o, const char* name);
// The osXxxGetName calls of every object kind but threads: null from an ISR,
// for a null handle and for an object made without a name.
const char* objectName(const void* h, Kind kind, const char* fn);
// A deleted object gives back its heap charge and is kept a while, so that a
// stale handle is caught.
void retire(Object* o);
void bury(Object* o);

// ---- object families ----

// threads.cpp
bool startHost(Tcb* t);
Tcb* makeThread(const char* name, std::uint32_t stack, int prio, osThreadFunc_t func, void* arg,
                bool kernelTask);
const char* stateName(const Tcb* t);

// mutexes.cpp: priority inheritance and hand-over.
void changePrio(Tcb* t, int p);
// The priority `t` runs at for its own and its mutexes' waiters.
int inheritedPrio(const Tcb* t);
void handOverMutex(MutexCb* m);
// `t` was handed `m` but ends before taking it: the next waiter gets it.
void returnMutex(MutexCb* m, Tcb* t);

// semaphores.cpp: one token to the highest waiter, or to the count; false
// when it is full.
bool giveSemaphore(SemCb* s);

// queues.cpp: an item handed to `t`, which ends before taking it, goes back
// to the front of the queue or to the next getter.
void returnQueueItem(QueueCb* q, Tcb* t);

// event_flags.cpp and thread_flags.cpp
inline bool flagsSatisfied(std::uint32_t have, std::uint32_t mask, std::uint32_t opts) {
  return (opts & osFlagsWaitAll) ? (have & mask) == mask : (have & mask) != 0;
}

// timers.cpp
extern "C" void timerServiceMain(void*);
// Posts one command to the timer service's queue; false when it is full.
bool postTimerCommand();

}  // namespace rtos_kernel
