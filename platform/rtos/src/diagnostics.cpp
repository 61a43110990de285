// Diagnostics: the kernel's always-on checks and the thread listing used by
// the livelock guard and the tests.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernel_internal.h"

namespace rtos_kernel {
namespace {

void defaultFatal(const char* msg) {
  std::fprintf(stderr, "kernel: %s\n", msg);
  rtos_sim::dumpThreads(stderr);
  std::abort();
}

rtos_sim::ThreadInfo infoOf(const Tcb* t) {
  return rtos_sim::ThreadInfo{t->name.c_str(), t->stackBytes, t->prio, stateName(t), t->waitingOn};
}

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

void fatal(const char* fmt, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  auto handler = K().fatalHandler ? K().fatalHandler : defaultFatal;
  handler(msg);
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

}  // namespace rtos_kernel

using namespace rtos_kernel;

namespace rtos_sim {

void setFatalHandler(void (*handler)(const char* msg)) {
  K().fatalHandler = handler;
}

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

}  // namespace rtos_sim
