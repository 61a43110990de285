// Controls of the kernel stand-in for the board and the tests. Firmware never
// includes this header: it sees only cmsis_os2.h and the FreeRTOS headers.
//
// Model: firmware threads are coroutines on the host thread that calls
// runUntil(), which is the scheduler; one runs at a time, and every kernel
// call, interrupt callback and control here happens on that host thread (the
// listings excepted). A thread's stack overflowing its host stack calls
// vApplicationStackOverflowHook and stops the process. Virtual time is kept in
// microseconds; the kernel tick is 1 ms. Time moves only when no firmware
// thread is ready: it jumps to the next timed event (thread time-out, software
// timer, scheduled interrupt), or by one tick after pollLimit() consecutive
// poll points of a thread that never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace rtos_sim {

using Time = std::uint64_t;  // virtual microseconds since power-on
constexpr Time kNever = ~Time{0};
constexpr Time kUsPerTick = 1000;

// Forget every thread, timer, object and event, empty the heap and set the
// clock to 0. For in-process tests; threads left blocked are parked for good.
void reset();

// Virtual time now (microseconds); ticks = now() / kUsPerTick.
Time now();

// Run firmware threads and due events until virtual time reaches `limit`
// (the clock is then exactly `limit`) or until requestStop() was called, in
// which case it returns at the end of the current instant. Returns now().
Time runUntil(Time limit);
inline Time runFor(Time us) { return runUntil(now() + us); }

// Ask runUntil to return once the current instant has been worked off (no
// thread ready at this time). Used by device models when output leaves the
// board, so that the world can react at the exact time.
void requestStop();

// Move the limit of the run in progress (runUntil's `limit`) to `limit`; no
// effect outside a run. Lets the board stretch a run while its output needs
// no answer.
void setRunLimit(Time limit);

// Earliest pending timed event (thread time-out, timer expiry, scheduled
// interrupt), or kNever.
Time nextDeadline();

// Schedule `fn` to run in interrupt context at virtual time `t` (clamped to
// now()). Events at the same time run in the order they were scheduled.
// Returns an id for cancelIsr(). Safe to call from firmware threads, from
// interrupt context and from the scheduler side.
using EventId = std::uint64_t;
EventId scheduleIsr(Time t, std::function<void()> fn);
// The same for one of a source's events that it makes in time order (a
// UART's characters): `lane` (below kIsrLanes), one per such source, keeps
// them cheap to schedule and run. The order they run in is the same.
constexpr unsigned kIsrLanes = 12;
EventId scheduleIsr(Time t, std::function<void()> fn, unsigned lane);
void cancelIsr(EventId id);

// True while an interrupt callback runs (osKernel/ISR forms consult it).
bool inIsr();

// A thread polling hardware (HAL tick, GPIO, DMA counter) without blocking
// calls this; after pollLimit() polls in a row without a blocking kernel call
// the clock advances one tick and due events run. Also lets the scheduler
// switch to a higher-priority thread readied by an interrupt.
// Polls from an interrupt callback or from the scheduler side move the clock
// the same way, but nothing else runs until the callback returns (or until
// the next run): such a wait may carry the clock past a run's limit.
void pollPoint();
void setPollLimit(unsigned polls);  // default 64
unsigned pollLimit();

// The 32-bit kernel tick count reads `base` + elapsed ticks, so that a test
// can start just below the wrap. reset() sets it back to 0.
void setTickBase(std::uint32_t base);

// What osKernelStart() does once the kernel runs: on the board this is the
// loop that takes grants from the world; without a hook osKernelStart()
// returns osError (in-process tests drive runUntil themselves).
void setKernelStartHook(void (*hook)());

// Called when an always-on check fails inside the kernel (bad handle, call
// from the wrong context): default prints and aborts.
void setFatalHandler(void (*handler)(const char* msg));

// Thread listing for diagnostics (the livelock guard, the tests).
struct ThreadInfo {
  const char* name;
  std::uint32_t stackBytes;
  std::int32_t priority;
  const char* state;  // "running", "ready", "blocked", "terminated"
  const char* waitingOn;  // "delay", "semaphore", "mutex", ... or ""
};
// Fills up to `max` entries in creation order (the kernel's IDLE and "Tmr
// Svc" first) and returns how many; with `out` null, returns the count.
// Both listings may be called from another host thread or a signal handler:
// they wait at most 200 ms for the kernel's lock, then read without it.
std::size_t listThreads(ThreadInfo* out, std::size_t max);
// One line per thread, for a report on stderr.
void dumpThreads(std::FILE* to);

// Heap figures.
struct HeapStats {
  std::size_t regionBytes;   // 346760
  std::size_t freeBytes;     // xPortGetFreeHeapSize()
  std::size_t minEverFree;   // lowest free figure ever
  std::uint32_t failures;    // current failure count (refusals and failures)
  std::uint32_t totalFailures;
};
// May be called from another host thread (a report of the heap figures).
HeapStats heapStats();
// Fault injection: the next `n` allocations fail as if the heap were full.
void failNextAllocations(unsigned n);

}  // namespace rtos_sim
