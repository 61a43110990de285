// Software timers on the timer service thread.
#include <string>
#include <vector>

#include "kernel_fixture.h"

namespace {

using Trace = std::vector<std::string>;

// The timer callbacks are plain functions without captures, so they reach the fixture's trace
// through this pointer, which is set for the span of one test.
Trace* g_trace = nullptr;

// Joins event, tick and current thread name, as in "tick@100 in Tmr Svc", so one string pins both
// when and where a callback ran.
std::string stamp(const char* what) {
  return std::string(what) + "@" + std::to_string(osKernelGetTickCount()) + " in " +
         osThreadGetName(osThreadGetId());
}

class Timers : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_trace = &trace;
  }
  void TearDown() override {
    g_trace = nullptr;
    KernelTest::TearDown();
  }
  Trace trace;
};

// Logs its entry, takes 3 ms and logs its exit.
void slowCallback(void* arg) {
  const char* name = static_cast<const char*>(arg);
  g_trace->push_back(stamp((std::string("enter ") + name).c_str()));
  osDelay(3);
  g_trace->push_back(stamp((std::string("exit ") + name).c_str()));
}

// Both timers fall due at 10, but a callback that sleeps holds up the whole timer task: A runs
// from 10 to 13 and B, although due, from 13 to 16.
TEST_F(Timers, CallbacksRunOneAtATimeOnTheTimerTask) {
  static char a[] = "A", b[] = "B";
  osTimerId_t ta = osTimerNew(slowCallback, osTimerOnce, a, nullptr);
  osTimerId_t tb = osTimerNew(slowCallback, osTimerOnce, b, nullptr);
  ASSERT_EQ(osTimerStart(ta, 10), osOK);
  ASSERT_EQ(osTimerStart(tb, 10), osOK);  // due at the same tick
  EXPECT_EQ(osTimerIsRunning(ta), 1u);
  runMs(30);
  EXPECT_EQ(trace, (Trace{"enter A@10 in Tmr Svc", "exit A@13 in Tmr Svc", "enter B@13 in Tmr Svc",
                          "exit B@16 in Tmr Svc"}));
  EXPECT_EQ(osTimerIsRunning(ta), 0u);
}

// The next expiry is counted from the previous due time, not from when the callback ran. The one
// due at 200 is held off until 250, yet the next comes at 300, not 350.
TEST_F(Timers, PeriodicTimerKeepsItsRhythmWhenCallbacksRunLate) {
  osTimerId_t t = osTimerNew(
      [](void*) {
        g_trace->push_back(stamp("tick"));
        osDelay(30);
      },
      osTimerPeriodic, nullptr, nullptr);
  ASSERT_EQ(osTimerStart(t, 100), osOK);
  // A low-priority application thread busy from 190 to 250 holds off the
  // timer task, whose priority is below every application task.
  spawn("busy", osPriorityLow, [] {
    osDelay(190);
    while (osKernelGetTickCount() < 250) {
      rtos_sim::pollPoint();
    }
  });
  runMs(450);
  EXPECT_EQ(trace, (Trace{"tick@100 in Tmr Svc", "tick@250 in Tmr Svc", "tick@300 in Tmr Svc",
                          "tick@400 in Tmr Svc"}));
}

// Restarting at 60 replaces the due time of 100 with 60 + 100 = 160, so "once" fires a single
// time. "stopped" was due at 50 and is cancelled at 20.
TEST_F(Timers, StartRestartsARunningTimerAndStopCancelsIt) {
  osTimerId_t once =
      osTimerNew([](void*) { g_trace->push_back(stamp("once")); }, osTimerOnce, nullptr, nullptr);
  osTimerId_t stopped = osTimerNew([](void*) { g_trace->push_back(stamp("stopped")); }, osTimerOnce,
                                   nullptr, nullptr);
  spawn("driver", osPriorityNormal, [&] {
    EXPECT_EQ(osTimerStart(once, 0), osErrorParameter);
    EXPECT_EQ(osTimerStop(once), osErrorResource);  // not running
    EXPECT_EQ(osTimerStart(once, 100), osOK);
    EXPECT_EQ(osTimerStart(stopped, 50), osOK);
    osDelay(20);
    EXPECT_EQ(osTimerStop(stopped), osOK);
    EXPECT_EQ(osTimerIsRunning(stopped), 0u);
    EXPECT_EQ(osTimerStop(stopped), osErrorResource);
    osDelay(40);
    EXPECT_EQ(osTimerStart(once, 100), osOK);  // restart at 60
    EXPECT_EQ(osTimerIsRunning(once), 1u);
  });
  runMs(300);
  EXPECT_EQ(trace, (Trace{"once@160 in Tmr Svc"}));
}

// The callback holds the mutex from 10 to 15 and the waiter asks at 12, lifting the timer task
// above "busy". When its delay ends at 15 it preempts the loop and releases, and the waiter gets
// the mutex in the same tick.
TEST_F(Timers, CallbackHoldingAMutexInheritsTheWaitersPriority) {
  // A lambda passed as a plain function pointer cannot capture, so the mutex handle has to be
  // static.
  static osMutexId_t m;
  m = osMutexNew(nullptr);
  osTimerId_t t = osTimerNew(
      [](void*) {
        osMutexAcquire(m, osWaitForever);
        osDelay(5);
        osMutexRelease(m);
      },
      osTimerOnce, nullptr, nullptr);
  ASSERT_EQ(osTimerStart(t, 10), osOK);
  std::uint32_t gotAt = 0;
  spawn("waiter", osPriorityNormal, [&] {
    osDelay(12);
    osMutexAcquire(m, osWaitForever);
    gotAt = osKernelGetTickCount();
    osMutexRelease(m);
  });
  // Busy from 14 to 100: without inheritance it would hold off the timer
  // task, and with it the waiter, for all that time.
  spawn("busy", osPriorityLow, [] {
    osDelay(14);
    while (osKernelGetTickCount() < 100) {
      rtos_sim::pollPoint();
    }
  });
  runMs(200);
  EXPECT_EQ(gotAt, 15u);
}

// A start only queues a command for the timer task, which "burst" outranks. Ten commands fit, the
// eleventh is refused at once, and after one tick of sleep the twelfth is accepted.
TEST_F(Timers, FullCommandQueueRefusesWithoutWaiting) {
  osTimerId_t t = osTimerNew([](void*) {}, osTimerOnce, nullptr, nullptr);
  std::vector<osStatus_t> results;
  spawn("burst", osPriorityNormal, [&] {
    // The timer task cannot run in between: its queue of 10 fills up.
    for (int i = 0; i < 11; ++i) {
      results.push_back(osTimerStart(t, 100));
    }
    osDelay(1);  // the timer task drains its queue
    results.push_back(osTimerStart(t, 100));
  });
  runMs(5);
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(results[i], osOK) << i;
  }
  EXPECT_EQ(results[10], osErrorResource);
  EXPECT_EQ(results[11], osOK);
}

TEST_F(Timers, TimerDeletedInItsOwnCallbackStopsAndFreesItsCharge) {
  const std::size_t before = xPortGetFreeHeapSize();
  static osTimerId_t self;
  static int calls;
  calls = 0;
  self = osTimerNew(
      [](void*) {
        // The third call comes at 30, well before the run ends at 100, so a timer that survived
        // its deletion would push the count past 3. The final heap check shows that the whole
        // charge came back.
        if (++calls == 3) {
          EXPECT_EQ(osTimerDelete(self), osOK);
        }
      },
      osTimerPeriodic, nullptr, nullptr);
  EXPECT_LT(xPortGetFreeHeapSize(), before);
  osTimerStart(self, 10);
  runMs(100);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(xPortGetFreeHeapSize(), before);
}

}  // namespace
