// Stack switching: a hand-written register swap on x86-64 (glibc's
// swapcontext makes a signal-mask system call per switch), swapcontext
// elsewhere; AddressSanitizer is told about every switch so that it checks
// the right stack, and LeakSanitizer scans the stacks of parked threads.
#include "context.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FreeRTOS.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORBITA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBITA_ASAN 1
#endif
#endif

#if ORBITA_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace rtos_ctx {
namespace {

// Deep enough that a large frame cannot step over it.
constexpr std::size_t kGuardBytes = 64 * 1024;

void arrived();

Context* running = nullptr;      // the context on the processor
Context* releaseNext = nullptr;  // a stack to unmap once off it

// A thread's first instructions, on its own stack.
void startThunk() {
  arrived();
  running->entry(running->arg);
  std::abort();  // entries leave through switchAway
}

std::size_t pageSize() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

#if defined(__x86_64__)
// rdi = where to save the old stack pointer, rsi = the new one. Saves the
// callee-saved registers only: the firmware never changes the floating-point
// control words, and reloading them would double the cost of a switch.
extern "C" void orbita_ctx_swap(void** save, void* next);
extern "C" void orbita_ctx_start();
asm(R"(
  .text
  .globl orbita_ctx_swap
  .type orbita_ctx_swap, @function
orbita_ctx_swap:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size orbita_ctx_swap, .-orbita_ctx_swap

  .globl orbita_ctx_start
  .type orbita_ctx_start, @function
orbita_ctx_start:
  callq *%r13
  ud2
  .size orbita_ctx_start, .-orbita_ctx_start
)");

// The frame orbita_ctx_swap pops on the first switch in: r15..rbp, and a
// return into orbita_ctx_start, which calls r13. The stack is 16-byte
// aligned at that call, as the ABI wants.
void* initialFrame(unsigned char* top) {
  auto* sp = reinterpret_cast<std::uint64_t*>(top) - 8;
  sp[0] = 0;                                             // padding
  sp[1] = 0;                                             // r15
  sp[2] = 0;                                             // r14
  sp[3] = reinterpret_cast<std::uint64_t>(&startThunk);  // r13
  sp[4] = 0;                                             // r12
  sp[5] = 0;                                             // rbx
  sp[6] = 0;                                             // rbp: ends frame walks here
  sp[7] = reinterpret_cast<std::uint64_t>(&orbita_ctx_start);
  return sp + 1;
}

void swapStacks(Context& from, Context& to) {
  orbita_ctx_swap(&from.sp, to.sp);
}
#else
struct Portable {
  ucontext_t uc;
};

void swapStacks(Context& from, Context& to) {
  if (from.sp == nullptr) {
    from.sp = new Portable;
  }
  swapcontext(&static_cast<Portable*>(from.sp)->uc, &static_cast<Portable*>(to.sp)->uc);
}
#endif

// Runs on the stack just switched to.
void arrived() {
#if ORBITA_ASAN
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(running->fakeStack, &bottom, &size);
#endif
  if (releaseNext != nullptr) {
    freeStack(*releaseNext);
    releaseNext = nullptr;
  }
}

void leaving(Context& from, Context& to, bool forGood) {
#if ORBITA_ASAN
  __sanitizer_start_switch_fiber(forGood ? nullptr : &from.fakeStack, to.sanitizerBottom,
                                 to.sanitizerSize);
#else
  (void)from;
  (void)forGood;
#endif
  running = &to;
}

#if ORBITA_ASAN
// The bounds of the host thread's own stack, which the sanitizer must be
// given when a switch returns to it: from the thread's attributes, once.
void learnHostStack(Context& c) {
  if (c.stackLo == nullptr && c.sanitizerBottom == nullptr) {
    pthread_attr_t attr;
    void* lo = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &lo, &size);
      pthread_attr_destroy(&attr);
    }
    c.sanitizerBottom = lo;
    c.sanitizerSize = size;
  }
}
#endif

void onFault(int sig, siginfo_t* info, void* uctx);
struct sigaction previousSegv;

void writeErr(const char* s) {
  ssize_t unused = ::write(2, s, std::strlen(s));
  (void)unused;
}

void onFault(int sig, siginfo_t* info, void* uctx) {
  const Context* c = running;
  auto* addr = static_cast<unsigned char*>(info->si_addr);
  if (c != nullptr && c->mapBase != nullptr && addr >= c->mapBase && addr < c->stackLo) {
    vApplicationStackOverflowHook(static_cast<TaskHandle_t>(c->owner),
                                  const_cast<char*>(c->ownerName));
    writeErr("kernel: stack overflow in thread ");
    writeErr(c->ownerName);
    writeErr("\n");
    signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  // Not ours: whoever handled it before (the sanitizer, the default).
  if (previousSegv.sa_flags & SA_SIGINFO) {
    if (previousSegv.sa_sigaction != nullptr) {
      previousSegv.sa_sigaction(sig, info, uctx);
      return;
    }
  } else if (previousSegv.sa_handler != SIG_DFL && previousSegv.sa_handler != SIG_IGN) {
    previousSegv.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool makeStack(Context& c, std::size_t bytes, void (*entry)(void*), void* arg) {
  const std::size_t page = pageSize();
  const std::size_t usable = (bytes + page - 1) / page * page;
  const std::size_t total = kGuardBytes + usable;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) {
    return false;
  }
  auto* base = static_cast<unsigned char*>(m);
  if (mprotect(base, kGuardBytes, PROT_NONE) != 0) {
    munmap(m, total);
    return false;
  }
  c.mapBase = base;
  c.mapBytes = total;
  c.stackLo = base + kGuardBytes;
  c.stackBytes = usable;
  c.sanitizerBottom = c.stackLo;
  c.sanitizerSize = usable;
  c.entry = entry;
  c.arg = arg;
#if ORBITA_ASAN
  // A new mapping may reuse the addresses of an old stack and its poison.
  __asan_unpoison_memory_region(c.stackLo, usable);
  __lsan_register_root_region(c.stackLo, usable);
#endif
#if defined(__x86_64__)
  c.sp = initialFrame(c.stackLo + usable);
#else
  auto* p = new Portable;
  getcontext(&p->uc);
  p->uc.uc_stack.ss_sp = c.stackLo;
  p->uc.uc_stack.ss_size = usable;
  p->uc.uc_link = nullptr;
  makecontext(&p->uc, startThunk, 0);
  c.sp = p;
#endif
  return true;
}

void freeStack(Context& c) {
  if (c.mapBase == nullptr) {
    return;
  }
#if ORBITA_ASAN
  __lsan_unregister_root_region(c.stackLo, c.stackBytes);
#endif
  munmap(c.mapBase, c.mapBytes);
#if !defined(__x86_64__)
  delete static_cast<Portable*>(c.sp);
#endif
  c = Context{};
}

void switchTo(Context& from, Context& to) {
#if ORBITA_ASAN
  learnHostStack(from);
#endif
  leaving(from, to, false);
  swapStacks(from, to);
  arrived();
}

void switchAway(Context& from, Context& to, bool release) {
  leaving(from, to, true);
  if (release) {
    releaseNext = &from;
  }
  swapStacks(from, to);
  std::abort();  // nothing switches back to a context left for good
}

void installOverflowGuard() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    static unsigned char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previousSegv);
}

}  // namespace rtos_ctx
