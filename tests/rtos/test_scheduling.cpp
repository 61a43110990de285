// Scheduling, virtual time, interrupts and thread life cycle.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "task.h"

// The firmware's stack-overflow hook does nothing; here it names the thread,
// from the signal handler that reports the overflow.
extern "C" void vApplicationStackOverflowHook(TaskHandle_t task, char* name) {
  const char* said = task != nullptr ? "overflow hook: " : "overflow hook without a task: ";
  ssize_t unused = ::write(2, said, std::strlen(said));
  unused = ::write(2, name, std::strlen(name));
  (void)unused;
}

// Lets free functions below use the fixture's spawn helper.
struct KernelTestAccess : KernelTest {
  using KernelTest::spawn;
  void TestBody() override {}
};

namespace {

using Trace = std::vector<std::string>;

int g_idleCalls = 0;
int g_idlePolls = 0;  // hardware polls the hook makes (watchdog, tick)
osThreadId_t g_idleVictim = nullptr;  // a thread the hook terminates
std::string g_idleThreadName;

}  // namespace

// The firmware's idle hook feeds the watchdog; here it counts idle entries.
extern "C" void vApplicationIdleHook(void) {
  ++g_idleCalls;
  g_idleThreadName = osThreadGetName(osThreadGetId());
  for (int i = 0; i < g_idlePolls; ++i) {
    rtos_sim::pollPoint();
  }
  if (g_idleVictim != nullptr) {
    osThreadTerminate(g_idleVictim);
    g_idleVictim = nullptr;
  }
}

namespace {

std::string at(const char* what) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s@%llu", what, static_cast<unsigned long long>(rtos_sim::now()));
  return buf;
}

class Scheduling : public KernelTest {};
using SchedulingDeathTest = Scheduling;

// Deep enough per call that the guard region is reached soon, and not a
// tail call; `limit` is never reached.
int recurse(int depth, int limit) {
  volatile char frame[2048];
  frame[0] = static_cast<char>(depth);
  return depth == limit ? 0 : recurse(depth + 1, limit) + frame[0];
}

TEST_F(Scheduling, ReleaseThatReadiesHigherPriorityThreadSwitchesAtOnce) {
  Trace trace;
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  spawn("high", osPriorityNormal, [&] {
    ASSERT_EQ(osSemaphoreAcquire(sem, osWaitForever), osOK);
    trace.push_back("high got it");
  });
  spawn("low", osPriorityLow, [&] {
    trace.push_back("low releases");
    osSemaphoreRelease(sem);
    trace.push_back("low goes on");
  });
  runMs(1);
  EXPECT_EQ(trace, (Trace{"low releases", "high got it", "low goes on"}));
}

TEST_F(Scheduling, NewHigherPriorityThreadRunsBeforeCreatorContinues) {
  Trace trace;
  spawn("creator", osPriorityLow, [&] {
    spawn("child", osPriorityHigh, [&] { trace.push_back("child"); });
    trace.push_back("creator");
  });
  runMs(1);
  EXPECT_EQ(trace, (Trace{"child", "creator"}));
}

TEST_F(Scheduling, EqualPrioritiesTakeTurnsAtYieldAndBlocking) {
  Trace trace;
  for (const char* name : {"a", "b"}) {
    spawn(name, osPriorityNormal, [&trace, name] {
      trace.push_back(std::string(name) + "1");
      osThreadYield();
      trace.push_back(std::string(name) + "2");
      osDelay(5);
      trace.push_back(std::string(name) + "3");
    });
  }
  runMs(10);
  EXPECT_EQ(trace, (Trace{"a1", "b1", "a2", "b2", "a3", "b3"}));
}

TEST_F(Scheduling, EqualPriorityPollersShareTheProcessorTickByTick) {
  // Two threads that never block: each poll loop must let the other one run
  // at tick boundaries, or one of them would never see its deadline.
  std::vector<char> order;
  for (char name : {'a', 'b'}) {
    spawn(name == 'a' ? "a" : "b", osPriorityNormal, [&order, name] {
      std::uint32_t last = osKernelGetTickCount();
      while (osKernelGetTickCount() < 6) {
        rtos_sim::pollPoint();
        if (osKernelGetTickCount() != last) {
          last = osKernelGetTickCount();
          order.push_back(name);
        }
      }
    });
  }
  runMs(20);
  ASSERT_GE(order.size(), 4u);
  EXPECT_NE(std::count(order.begin(), order.end(), 'a'), 0);
  EXPECT_NE(std::count(order.begin(), order.end(), 'b'), 0);
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_NE(order[i], order[i - 1]) << "no turn at tick " << i;
  }
}

TEST_F(Scheduling, IsrReleaseWakesThreadAtTheInterruptTime) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  rtos_sim::Time woke = 0;
  spawn("waiter", osPriorityNormal, [&] {
    osSemaphoreAcquire(sem, osWaitForever);
    woke = rtos_sim::now();
  });
  rtos_sim::scheduleIsr(12345, [&] {
    EXPECT_TRUE(rtos_sim::inIsr());
    EXPECT_EQ(osSemaphoreRelease(sem), osOK);
  });
  runMs(20);
  EXPECT_EQ(woke, 12345u);
  EXPECT_EQ(rtos_sim::now(), 20000u);
}

TEST_F(Scheduling, InterruptDuringBusyLowThreadSwitchesToReadiedHighThread) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  rtos_sim::Time highRan = 0;
  std::uint32_t lowPollsAfterIsr = 0;
  bool isrDone = false;
  spawn("high", osPriorityHigh, [&] {
    osSemaphoreAcquire(sem, osWaitForever);
    highRan = rtos_sim::now();
  });
  spawn("low", osPriorityLow, [&] {
    while (rtos_sim::now() < 5000) {
      rtos_sim::pollPoint();
      if (isrDone && highRan == 0) {
        ++lowPollsAfterIsr;
      }
    }
  });
  rtos_sim::scheduleIsr(2500, [&] {
    osSemaphoreRelease(sem);
    isrDone = true;
  });
  runMs(10);
  EXPECT_EQ(highRan, 2500u);
  EXPECT_EQ(lowPollsAfterIsr, 0u);
}

TEST_F(Scheduling, CancelledInterruptNeverRuns) {
  bool ran = false;
  rtos_sim::EventId id = rtos_sim::scheduleIsr(3000, [&] { ran = true; });
  EXPECT_EQ(rtos_sim::nextDeadline(), 3000u);
  rtos_sim::cancelIsr(id);
  EXPECT_EQ(rtos_sim::nextDeadline(), rtos_sim::kNever);
  runMs(5);
  EXPECT_FALSE(ran);
}

// Events made out of time order, in runs in time order, on lanes and not,
// with ties and cancellations (some of ids whose slot is reused),
// interleaved with thread time-outs: they run in time order, ties in the
// order they were made, the cancelled never, and the clock stops at each.
TEST_F(Scheduling, InterruptsRunInTimeOrderWhateverTheOrderTheyWereMade) {
  std::vector<std::pair<std::uint64_t, int>> ran;
  std::vector<std::pair<std::uint64_t, int>> expected;
  std::vector<rtos_sim::EventId> ids;
  std::uint32_t r = 12345;
  for (int k = 0; k < 400; ++k) {
    r = r * 1103515245u + 12345u;
    // Runs of rising times (a line), then a jump back; ties every so often.
    const std::uint64_t t = 1000 + (k % 50) * 87 + (r >> 16) % 3 * 1000;
    auto fn = [&ran, k] { ran.emplace_back(rtos_sim::now(), k); };
    // Some on lanes (their own order kept where they come in order), some not.
    ids.push_back(k % 3 == 0 ? rtos_sim::scheduleIsr(t, fn)
                             : rtos_sim::scheduleIsr(t, fn, static_cast<unsigned>(k % 2)));
    expected.emplace_back(t, k);
  }
  for (int k = 0; k < 400; k += 7) rtos_sim::cancelIsr(ids[k]);
  std::erase_if(expected, [](const auto& e) { return e.second % 7 == 0; });
  // An id cancelled again, or whose event already ran, cancels nothing later.
  rtos_sim::cancelIsr(ids[0]);
  std::vector<std::uint64_t> woke;
  spawn("sleeper", osPriorityNormal, [&] {
    for (int i = 0; i < 3; ++i) {
      osDelay(2);
      woke.push_back(rtos_sim::now());
    }
  });
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  runMs(2);
  ASSERT_FALSE(ran.empty());
  const rtos_sim::EventId spent = ids[static_cast<std::size_t>(ran.front().second)];
  for (int k = 0; k < 64; ++k) rtos_sim::scheduleIsr(6000 + k, [] {});  // reuses freed slots
  rtos_sim::cancelIsr(spent);
  runMs(10);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(woke, (std::vector<std::uint64_t>{2000, 4000, 6000}));
  EXPECT_EQ(rtos_sim::nextDeadline(), rtos_sim::kNever);
}

TEST_F(Scheduling, DelayUntilKeepsItsRhythmDespiteWork) {
  std::vector<std::uint32_t> passes;
  spawn("periodic", osPriorityNormal, [&] {
    std::uint32_t next = osKernelGetTickCount();
    for (int i = 0; i < 4; ++i) {
      passes.push_back(osKernelGetTickCount());
      osDelay(7 * (i + 1));  // work of varying length
      next += 100;
      ASSERT_EQ(osDelayUntil(next), osOK);
    }
    // A tick already reached is refused, not waited for for 49 days.
    EXPECT_EQ(osDelayUntil(osKernelGetTickCount()), osErrorParameter);
    EXPECT_EQ(osDelayUntil(osKernelGetTickCount() - 5), osErrorParameter);
  });
  runMs(1000);
  EXPECT_EQ(passes, (std::vector<std::uint32_t>{0, 100, 200, 300}));
}

TEST_F(Scheduling, TickCountWrapsAndDelaysSpanTheWrap) {
  rtos_sim::setTickBase(0xFFFFFFF0u);
  std::uint32_t start = 0, afterDelay = 0, afterUntil = 0;
  spawn("wrap", osPriorityNormal, [&] {
    start = osKernelGetTickCount();
    osDelay(10);
    afterDelay = osKernelGetTickCount();
    ASSERT_EQ(osDelayUntil(start + 40), osOK);  // target lies past the wrap
    afterUntil = osKernelGetTickCount();
  });
  runMs(100);
  EXPECT_EQ(start, 0xFFFFFFF0u);
  EXPECT_EQ(afterDelay, 0xFFFFFFFAu);
  EXPECT_EQ(afterUntil, 24u);
  EXPECT_EQ(osKernelGetTickCount(), 84u);
  EXPECT_EQ(osKernelGetTickFreq(), 1000u);
}

TEST_F(Scheduling, PollingLoopOnTheTickFinishesAndRunEndsExactlyAtLimit) {
  std::uint32_t polls = 0;
  bool done = false;
  spawn("poller", osPriorityNormal, [&] {
    const std::uint32_t t0 = osKernelGetTickCount();
    while (osKernelGetTickCount() - t0 < 25) {  // HAL_GetTick()-style wait
      ++polls;
    }
    done = true;
  });
  runMs(10);  // the poller is still busy at the end of this run
  EXPECT_EQ(rtos_sim::now(), 10000u);
  EXPECT_FALSE(done);
  runMs(20);
  EXPECT_TRUE(done);
  EXPECT_EQ(rtos_sim::now(), 30000u);
  EXPECT_GE(polls, 25u * rtos_sim::pollLimit() - rtos_sim::pollLimit());
}

TEST_F(Scheduling, InterruptAtTheStartOfARunPreemptsAPollerCarriedOverFromTheLastRun) {
  // The board's grants end while a low thread busy-waits; the world then
  // delivers input at the grant's start. The readied high thread must run
  // then, not after the poller's next tick.
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  rtos_sim::Time highRan = 0;
  spawn("high", osPriorityHigh, [&] {
    osSemaphoreAcquire(sem, osWaitForever);
    highRan = rtos_sim::now();
  });
  spawn("low", osPriorityLow, [] {
    while (rtos_sim::now() < 50000) {
      rtos_sim::pollPoint();
    }
  });
  runMs(10);
  rtos_sim::scheduleIsr(rtos_sim::now(), [sem] { osSemaphoreRelease(sem); });
  runMs(10);
  EXPECT_EQ(highRan, 10000u);
}

TEST_F(Scheduling, BusyWaitInAnInterruptLetsTimePassButNothingElseRun) {
  rtos_sim::Time threadWoke = 0, isrDone = 0;
  spawn("sleeper", osPriorityHigh, [&] {
    osDelay(2);
    threadWoke = rtos_sim::now();
  });
  isrAtMs(1, [&] {
    // A flash erase polled from the USB interrupt.
    while (rtos_sim::now() < 6000) {
      rtos_sim::pollPoint();
    }
    isrDone = rtos_sim::now();
  });
  runMs(10);
  EXPECT_EQ(isrDone, 6000u);
  EXPECT_EQ(threadWoke, 6000u);  // due at 2 ms, but the interrupt held the processor
  // The test side waiting on hardware moves the clock as well.
  const rtos_sim::Time before = rtos_sim::now();
  while (rtos_sim::now() < before + 3000) {
    rtos_sim::pollPoint();
  }
  EXPECT_EQ(rtos_sim::now(), before + 3000);
}

TEST_F(Scheduling, SuspendAllDefersSwitchButNotInterrupts) {
  Trace trace;
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  spawn("high", osPriorityHigh, [&] {
    osSemaphoreAcquire(sem, osWaitForever);
    trace.push_back("high");
    osSemaphoreAcquire(sem, osWaitForever);
    trace.push_back(at("high again"));
  });
  spawn("low", osPriorityLow, [&] {
    EXPECT_EQ(osKernelGetState(), osKernelRunning);
    vTaskSuspendAll();
    EXPECT_EQ(osKernelGetState(), osKernelLocked);
    osSemaphoreRelease(sem);
    trace.push_back("low still runs");
    rtos_sim::scheduleIsr(rtos_sim::now(), [&] { trace.push_back("isr"); });
    rtos_sim::pollPoint();
    EXPECT_EQ(xTaskResumeAll(), pdTRUE);
    trace.push_back("low resumed");
    // A critical section holds interrupts off until it ends.
    taskENTER_CRITICAL();
    rtos_sim::scheduleIsr(rtos_sim::now(), [&] { osSemaphoreRelease(sem); });
    rtos_sim::pollPoint();
    trace.push_back("in critical");
    taskEXIT_CRITICAL();
    trace.push_back("low end");
  });
  runMs(1);
  EXPECT_EQ(trace, (Trace{"low still runs", "isr", "high", "low resumed", "in critical",
                          "high again@0", "low end"}));
}

TEST_F(Scheduling, TerminatedThreadNeverRunsAgainAndGivesBackItsHeap) {
  const std::size_t freeBefore = xPortGetFreeHeapSize();
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  const std::size_t freeWithSem = xPortGetFreeHeapSize();
  bool ranOn = false;
  osThreadId_t victim = spawn(
      "victim", osPriorityHigh,
      [&] {
        osSemaphoreAcquire(sem, osWaitForever);
        ranOn = true;
      },
      4096);
  EXPECT_LE(xPortGetFreeHeapSize(), freeWithSem - 4096 - 100);
  const std::uint32_t count = osThreadGetCount();
  runMs(1);
  EXPECT_EQ(osThreadGetState(victim), osThreadBlocked);
  EXPECT_EQ(osThreadTerminate(victim), osOK);
  EXPECT_EQ(osThreadGetState(victim), osThreadTerminated);
  EXPECT_EQ(osThreadTerminate(victim), osErrorResource);
  EXPECT_EQ(osThreadFlagsSet(victim, 1), osFlagsErrorParameter);
  EXPECT_EQ(osThreadGetCount(), count - 1);
  EXPECT_EQ(xPortGetFreeHeapSize(), freeWithSem);
  osSemaphoreRelease(sem);
  runMs(5);
  EXPECT_FALSE(ranOn);
  EXPECT_EQ(osSemaphoreGetCount(sem), 1u);  // nobody took it
  EXPECT_EQ(osSemaphoreDelete(sem), osOK);
  EXPECT_EQ(xPortGetFreeHeapSize(), freeBefore);
}

TEST_F(Scheduling, ThreadTerminatedByTheIdleHookStaysEnded) {
  // The idle work may run on the stack of the thread that has just blocked;
  // terminating that very thread there must not let it run on.
  runMs(1);  // the timer task has blocked: nothing else is ready then
  bool ranOn = false;
  osThreadId_t victim = spawn("victim", osPriorityNormal, [&] {
    osDelay(5);
    ranOn = true;
  });
  g_idleVictim = victim;
  runMs(10);
  EXPECT_EQ(g_idleVictim, nullptr);
  EXPECT_EQ(osThreadGetState(victim), osThreadTerminated);
  spawn("later", osPriorityNormal, [] { osDelay(1); });
  runMs(10);
  EXPECT_FALSE(ranOn);
}

TEST_F(Scheduling, ThreadEndsByExitOrReturnAndReadyThreadCanBeTerminated) {
  Trace trace;
  osThreadId_t exiting = spawn("exits", osPriorityNormal, [&] {
    trace.push_back("exits");
    osThreadExit();
  });
  osThreadId_t returning = spawn("returns", osPriorityNormal, [&] { trace.push_back("returns"); });
  osThreadId_t never = spawn("never", osPriorityNormal, [&] { trace.push_back("never"); });
  EXPECT_EQ(osThreadTerminate(never), osOK);  // still ready, never started
  runMs(1);
  EXPECT_EQ(trace, (Trace{"exits", "returns"}));
  EXPECT_EQ(osThreadGetState(exiting), osThreadTerminated);
  EXPECT_EQ(osThreadGetState(returning), osThreadTerminated);
}

TEST_F(Scheduling, ThreadListShowsKernelTasksNamesStacksAndWaits) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  osThreadId_t worker = spawn(
      "worker", osPriorityBelowNormal, [&] { osSemaphoreAcquire(sem, osWaitForever); }, 3072);
  spawn(
      "sleeper", osPriorityLow, [] { osDelay(1000); }, 512);
  runMs(1);
  rtos_sim::ThreadInfo info[8];
  const std::size_t n = rtos_sim::listThreads(info, 8);
  ASSERT_EQ(n, 4u);
  auto find = [&](const std::string& name) -> const rtos_sim::ThreadInfo* {
    for (std::size_t i = 0; i < n; ++i) {
      if (name == info[i].name) {
        return &info[i];
      }
    }
    return nullptr;
  };
  struct Expect {
    const char* name;
    std::uint32_t stack;
    std::int32_t prio;
    const char* state;
    const char* waitingOn;
  };
  constexpr Expect kExpected[] = {
      {"IDLE", 4096, 0, "ready", ""},
      {"Tmr Svc", 4096, 2, "blocked", "TmrQ"},
      {"worker", 3072, osPriorityBelowNormal, "blocked", "semaphore"},
      {"sleeper", 512, osPriorityLow, "blocked", "delay"},
  };
  for (const Expect& e : kExpected) {
    const rtos_sim::ThreadInfo* t = find(e.name);
    ASSERT_NE(t, nullptr) << e.name;
    EXPECT_EQ(t->stackBytes, e.stack) << e.name;
    EXPECT_EQ(t->priority, e.prio) << e.name;
    EXPECT_STREQ(t->state, e.state) << e.name;
    EXPECT_STREQ(t->waitingOn, e.waitingOn) << e.name;
  }
  EXPECT_STREQ(osThreadGetName(worker), "worker");
  EXPECT_EQ(osThreadGetStackSize(worker), 3072u);
  osThreadId_t ids[8];
  EXPECT_EQ(osThreadEnumerate(ids, 8), 4u);
  EXPECT_EQ(ids[2], worker);

  char* text = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&text, &len);
  rtos_sim::dumpThreads(f);
  std::fclose(f);
  EXPECT_NE(std::string(text).find("worker"), std::string::npos);
  EXPECT_NE(std::string(text).find("semaphore"), std::string::npos);
  std::free(text);
}

TEST_F(Scheduling, ListingWorksFromAnotherHostThreadDuringARun) {
  // The livelock guard lists the threads from a watchdog thread or a signal
  // handler while the kernel is busy.
  std::atomic<bool> done{false};
  std::atomic<int> listings{0};
  // Busy until the guard has seen it: virtual time runs far faster than
  // wall time, so a fixed span may be over before the guard starts.
  spawn("poller", osPriorityNormal, [&] {
    while (listings.load() == 0 && rtos_sim::now() < 3'600'000'000ull) {
      rtos_sim::pollPoint();
    }
  });
  std::thread guard([&] {
    while (!done) {
      rtos_sim::ThreadInfo info[8];
      if (rtos_sim::listThreads(info, 8) == 3 && std::string(info[2].name) == "poller" &&
          std::string(info[2].state) == "running") {
        ++listings;
      }
    }
  });
  runMs(3'600'000);
  done = true;
  guard.join();
  EXPECT_GT(listings.load(), 0);
}

TEST_F(Scheduling, RequestStopEndsRunAfterTheCurrentInstant) {
  Trace trace;
  spawn("a", osPriorityNormal, [&] {
    osDelay(3);
    rtos_sim::requestStop();
    trace.push_back(at("a"));
    osDelay(1);
    trace.push_back(at("a late"));
  });
  spawn("b", osPriorityLow, [&] {
    osDelay(3);
    trace.push_back(at("b same instant"));
  });
  EXPECT_EQ(rtos_sim::runFor(100000), 3000u);
  EXPECT_EQ(trace, (Trace{"a@3000", "b same instant@3000"}));
  runUntilMs(10);
  EXPECT_EQ(trace.back(), "a late@4000");
}

TEST_F(Scheduling, IdleHookRunsOnceEachTimeTheKernelGoesIdle) {
  std::vector<std::uint32_t> wakes;
  spawn("sleeper", osPriorityNormal, [&] {
    for (int i = 0; i < 4; ++i) {
      osDelay(5);
      wakes.push_back(osKernelGetTickCount());
    }
  });
  std::vector<rtos_sim::Time> interrupts;
  for (rtos_sim::Time t : {5500u, 10500u, 15500u}) {
    rtos_sim::scheduleIsr(t, [&interrupts] { interrupts.push_back(rtos_sim::now()); });
  }
  g_idleCalls = 0;
  g_idlePolls = 40;  // a few polls per idle entry never add up to a tick
  runMs(30);
  g_idlePolls = 0;
  // Idle before each wake-up and interrupt, and once more after the last.
  EXPECT_EQ(g_idleCalls, 8);
  EXPECT_EQ(wakes, (std::vector<std::uint32_t>{5, 10, 15, 20}));
  EXPECT_EQ(interrupts, (std::vector<rtos_sim::Time>{5500, 10500, 15500}));
  EXPECT_EQ(g_idleThreadName, "IDLE");
  EXPECT_EQ(rtos_sim::now(), 30000u);
}

// Same inputs, same order of everything: two runs of a busy mix of threads,
// interrupts, timers and polls give the same trace.
Trace runMixedScenario() {
  rtos_sim::reset();
  osKernelInitialize();
  static Trace trace;
  trace.clear();
  static osSemaphoreId_t sem;
  static osMessageQueueId_t q;
  sem = osSemaphoreNew(1, 0, nullptr);
  q = osMessageQueueNew(4, sizeof(int), nullptr);
  static osTimerId_t tmr;
  tmr = osTimerNew(
      [](void*) {
        trace.push_back(at("timer"));
        osSemaphoreRelease(sem);
      },
      osTimerPeriodic, nullptr, nullptr);
  osTimerStart(tmr, 7);
  struct Plan {
    const char* name;
    osPriority_t prio;
  };
  static constexpr Plan kThreads[] = {{"p1", osPriorityNormal},
                                      {"p2", osPriorityNormal},
                                      {"c", osPriorityHigh},
                                      {"poll", osPriorityLow}};
  for (const Plan& s : kThreads) {
    KernelTestAccess::spawn(s.name, s.prio, [name = std::string(s.name)] {
      for (int i = 0; i < 6; ++i) {
        if (name == "c") {
          int v = 0;
          if (osMessageQueueGet(q, &v, nullptr, 5) == osOK) {
            trace.push_back(at(("c got " + std::to_string(v)).c_str()));
          } else {
            trace.push_back(at("c timeout"));
          }
        } else if (name == "poll") {
          for (int k = 0; k < 200; ++k) {
            rtos_sim::pollPoint();
          }
          trace.push_back(at("poll"));
        } else {
          osSemaphoreAcquire(sem, 20);
          int v = i * 10 + (name == "p1" ? 1 : 2);
          osMessageQueuePut(q, &v, 0, 3);
          trace.push_back(at(name.c_str()));
        }
      }
    });
  }
  for (int i = 1; i <= 5; ++i) {
    rtos_sim::scheduleIsr(i * 3100, [] {
      int v = 99;
      osMessageQueuePut(q, &v, 0, 0);
      trace.push_back(at("isr"));
    });
  }
  rtos_sim::runFor(80000);
  return trace;
}

TEST_F(Scheduling, IdenticalRunsProduceIdenticalTraces) {
  const Trace first = runMixedScenario();
  const Trace second = runMixedScenario();
  EXPECT_GT(first.size(), 30u);
  EXPECT_EQ(first, second);
}

TEST_F(Scheduling, KernelStartCallsTheHookOrFailsWithoutOne) {
  EXPECT_EQ(osKernelGetState(), osKernelReady);
  EXPECT_EQ(osKernelStart(), osError);  // no hook: tests drive runUntil
  EXPECT_EQ(osKernelGetState(), osKernelRunning);
  rtos_sim::reset();
  static bool hookRan = false;
  rtos_sim::setKernelStartHook([] { hookRan = true; });
  osKernelInitialize();
  osKernelStart();
  rtos_sim::setKernelStartHook(nullptr);
  EXPECT_TRUE(hookRan);
}

TEST_F(Scheduling, ResetForgetsEverythingAndRefillsTheHeap) {
  spawn("t", osPriorityNormal, [] { osDelay(100000); });
  void* p = pvPortMalloc(1000);
  ASSERT_NE(p, nullptr);
  runMs(50);
  rtos_sim::reset();
  EXPECT_EQ(rtos_sim::now(), 0u);
  EXPECT_EQ(xPortGetFreeHeapSize(), 346760u);
  rtos_sim::ThreadInfo info[4];
  EXPECT_EQ(rtos_sim::listThreads(info, 4), 0u);
  EXPECT_EQ(rtos_sim::nextDeadline(), rtos_sim::kNever);
  EXPECT_EQ(osKernelInitialize(), osOK);
  EXPECT_EQ(osKernelInitialize(), osError);
}

}  // namespace

TEST_F(SchedulingDeathTest, StackOverflowCallsTheHookWithTheThreadAndStops) {
  EXPECT_DEATH(
      {
        spawn("deep", osPriorityNormal, [] { (void)recurse(0, 1 << 30); });
        runMs(1);
      },
      "overflow hook: deep.*kernel: stack overflow in thread deep");
}
