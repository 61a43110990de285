// Stack switching for the kernel's threads: every firmware thread is a
// coroutine on the one host thread that runs the kernel, so that a thread
// switch is a few register moves instead of a trip through the host's
// scheduler. Each stack sits above a guard region; running into it reports
// the thread to the stack-overflow hook and stops the board.
#pragma once

#include <cstddef>

namespace rtos_ctx {

struct Context {
  void* sp = nullptr;  // saved stack pointer while switched out
  // The stack's usable part (null for the host thread's own stack, whose
  // bounds the sanitizer learns at the first switch away from it).
  unsigned char* stackLo = nullptr;
  std::size_t stackBytes = 0;
  unsigned char* mapBase = nullptr;  // guard region and stack, as mapped
  std::size_t mapBytes = 0;
  const void* sanitizerBottom = nullptr;
  std::size_t sanitizerSize = 0;
  void* fakeStack = nullptr;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
  // Reported to the stack-overflow hook when the guard is hit.
  void* owner = nullptr;
  const char* ownerName = "";
};

// Maps a stack of `bytes` for `c`, whose first switch-in calls entry(arg);
// `entry` must never return. False when the host cannot map it.
[[nodiscard]] bool makeStack(Context& c, std::size_t bytes, void (*entry)(void*), void* arg);
// Unmaps the stack of a context that will never run again.
void freeStack(Context& c);

// Saves the running context in `from` and resumes `to`; returns when someone
// switches back to `from`.
void switchTo(Context& from, Context& to);
// Leaves `from` for good: its stack is unmapped once `to` runs, when
// `release` is set.
[[noreturn]] void switchAway(Context& from, Context& to, bool release);

// Installs the guard handler (once per process; on the calling host thread's
// alternate signal stack).
void installOverflowGuard();

}  // namespace rtos_ctx
