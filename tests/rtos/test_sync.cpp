// Mutexes, semaphores, message queues, thread and event flags, interrupt
// forms of the calls, and the kernel's own checks.
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "task.h"

namespace {

using Trace = std::vector<std::string>;

class Sync : public KernelTest {};

// The owner is busy when both rivals wake, at 5 and 6 ms. "high" blocks on the mutex, so "low"
// rises from 8 to 40 and outranks "medium" until it releases. The release switches to "high"
// inside the call, which is why "low" logs its return last, after "medium".
TEST_F(Sync, MutexOwnerInheritsPriorityOfWaiterAndDropsBackOnRelease) {
  Trace trace;
  osMutexAttr_t attr{};
  attr.name = "shared";
  attr.attr_bits = osMutexPrioInherit;
  osMutexId_t m = osMutexNew(&attr);
  osThreadId_t low = nullptr;
  low = spawn("low", osPriorityLow, [&] {
    osMutexAcquire(m, osWaitForever);
    // Simulated time is in microseconds, so this spins until 10 ms. The owner has to stay ready:
    // if it slept, "medium" would run whatever the owner's priority, and the inheritance would not
    // show.
    while (rtos_sim::now() < 10000) {
      rtos_sim::pollPoint();  // busy while the others wake
    }
    trace.push_back("low works at " + std::to_string(osThreadGetPriority(low)));
    osMutexRelease(m);
    trace.push_back("low after release at " + std::to_string(osThreadGetPriority(low)));
  });
  spawn("high", osPriorityHigh, [&] {
    osDelay(5);
    trace.push_back("high waits");
    EXPECT_EQ(osMutexAcquire(m, osWaitForever), osOK);
    EXPECT_EQ(osMutexGetOwner(m), osThreadGetId());
    trace.push_back("high owns");
    osMutexRelease(m);
  });
  spawn("medium", osPriorityNormal, [&] {
    osDelay(6);
    trace.push_back("medium runs");  // must not cut in while low holds for high
  });
  runMs(50);
  EXPECT_EQ(trace, (Trace{"high waits", "low works at 40", "high owns", "medium runs",
                          "low after release at 8"}));
}

// A null attribute gives priority inheritance as well. The waiter blocks at 1 ms for 30 ticks and
// gives up at 31 ms while the owner still holds the mutex, so the raised priority has to end with
// the wait, not with a release.
TEST_F(Sync, MutexWaitTimesOutAndOwnerLosesTheInheritedPriority) {
  osMutexId_t m = osMutexNew(nullptr);
  osThreadId_t owner = spawn("owner", osPriorityLow, [&] {
    osMutexAcquire(m, osWaitForever);
    osDelay(1000);
  });
  osStatus_t result = osOK;
  rtos_sim::Time gaveUp = 0;
  spawn("waiter", osPriorityHigh, [&] {
    osDelay(1);
    result = osMutexAcquire(m, 30);
    gaveUp = rtos_sim::now();
  });
  runMs(10);
  EXPECT_EQ(osThreadGetPriority(owner), osPriorityHigh);
  runMs(40);
  EXPECT_EQ(result, osErrorTimeout);
  EXPECT_EQ(gaveUp, 31000u);
  EXPECT_EQ(osThreadGetPriority(owner), osPriorityLow);
}

// After two acquires and one release the owner keeps one hold while it sleeps until 10. The other
// thread tries at 5, inside that span, and can neither release nor take the mutex. A third release
// finds no hold left and fails.
TEST_F(Sync, RecursiveMutexCountsAndOnlyTheOwnerReleases) {
  osMutexAttr_t rattr{};
  rattr.attr_bits = osMutexRecursive | osMutexPrioInherit;
  osMutexId_t rec = osMutexNew(&rattr);
  osMutexId_t plain = osMutexNew(nullptr);
  osStatus_t otherRelease = osOK, otherTry = osOK;
  spawn("owner", osPriorityNormal, [&] {
    EXPECT_EQ(osMutexAcquire(rec, 0), osOK);
    EXPECT_EQ(osMutexAcquire(rec, 0), osOK);
    EXPECT_EQ(osMutexAcquire(plain, 0), osOK);
    EXPECT_EQ(osMutexAcquire(plain, 0), osErrorResource);  // not recursive
    EXPECT_EQ(osMutexRelease(rec), osOK);
    osDelay(10);  // still held once
    EXPECT_EQ(osMutexRelease(rec), osOK);
    EXPECT_EQ(osMutexRelease(rec), osErrorResource);
  });
  spawn("other", osPriorityNormal, [&] {
    osDelay(5);
    otherRelease = osMutexRelease(rec);
    otherTry = osMutexAcquire(rec, 0);
  });
  runMs(20);
  EXPECT_EQ(otherRelease, osErrorResource);
  EXPECT_EQ(otherTry, osErrorResource);
  EXPECT_EQ(osMutexGetOwner(rec), nullptr);
}

// A wait of 30 begun at tick 5 must end at 5 + 30 = 35 ms, read as 35000 microseconds. A zero
// timeout is a poll and reports osErrorResource; a wait that runs out reports osErrorTimeout.
TEST_F(Sync, SemaphoreTimesOutAtExactlyTheVirtualTime) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  osStatus_t polled = osOK, waited = osOK;
  rtos_sim::Time gaveUp = 0;
  spawn("waiter", osPriorityNormal, [&] {
    osDelay(5);
    polled = osSemaphoreAcquire(sem, 0);
    waited = osSemaphoreAcquire(sem, 30);
    gaveUp = rtos_sim::now();
  });
  runUntilMs(34);
  EXPECT_EQ(gaveUp, 0u);  // still waiting one tick before
  runUntilMs(40);
  EXPECT_EQ(polled, osErrorResource);
  EXPECT_EQ(waited, osErrorTimeout);
  EXPECT_EQ(gaveUp, 35000u);
}

TEST_F(Sync, SemaphoreCreationAndBinaryRelease) {
  struct Case {
    std::uint32_t max, initial;
    bool created;
    std::uint32_t count;
  };
  constexpr Case kCases[] = {
      {1, 0, true, 0}, {1, 1, true, 1}, {0, 0, false, 0}, {1, 2, false, 0}, {3, 2, true, 2}};
  for (const Case& c : kCases) {
    osSemaphoreId_t s = osSemaphoreNew(c.max, c.initial, nullptr);
    EXPECT_EQ(s != nullptr, c.created) << c.max << "/" << c.initial;
    if (s != nullptr) {
      EXPECT_EQ(osSemaphoreGetCount(s), c.count);
    }
  }
  // Releasing an available binary semaphore changes nothing.
  osSemaphoreId_t bin = osSemaphoreNew(1, 1, nullptr);
  EXPECT_EQ(osSemaphoreRelease(bin), osErrorResource);
  EXPECT_EQ(osSemaphoreGetCount(bin), 1u);
  EXPECT_EQ(osSemaphoreAcquire(bin, 0), osOK);
  EXPECT_EQ(osSemaphoreAcquire(bin, 0), osErrorResource);
}

// With 1 and 2 filling both slots, putting 3 fails at once, then gives up at 10, then succeeds
// when the consumer wakes at 20. The consumer's empty get lasts from 20 to 35, and its last one
// from 35 to the interrupt at 40.
TEST_F(Sync, QueuePassesItemsInOrderAndTimesOutBothWays) {
  osMessageQueueId_t q = osMessageQueueNew(2, sizeof(int), nullptr);
  Trace trace;
  spawn("producer", osPriorityNormal, [&] {
    for (int v : {1, 2}) {
      EXPECT_EQ(osMessageQueuePut(q, &v, 0, 0), osOK);
    }
    const int three = 3;
    EXPECT_EQ(osMessageQueuePut(q, &three, 0, 0), osErrorResource);
    EXPECT_EQ(osMessageQueuePut(q, &three, 0, 10), osErrorTimeout);
    trace.push_back("full put gave up at " + std::to_string(osKernelGetTickCount()));
    EXPECT_EQ(osMessageQueuePut(q, &three, 0, 100), osOK);  // space comes at 20
    trace.push_back("put 3 at " + std::to_string(osKernelGetTickCount()));
  });
  spawn("consumer", osPriorityLow, [&] {
    osDelay(20);
    int v = 0;
    for (int i = 0; i < 3; ++i) {
      // The first get frees a slot and readies the producer, which outranks this thread and runs
      // before the get returns. That puts "put 3 at 20" ahead of "got 1", and 3 is queued in time
      // for the third get.
      EXPECT_EQ(osMessageQueueGet(q, &v, nullptr, 0), osOK);
      trace.push_back("got " + std::to_string(v));
    }
    EXPECT_EQ(osMessageQueueGetCount(q), 0u);
    EXPECT_EQ(osMessageQueueGetSpace(q), 2u);
    std::uint32_t t0 = osKernelGetTickCount();
    EXPECT_EQ(osMessageQueueGet(q, &v, nullptr, 15), osErrorTimeout);
    trace.push_back("empty get waited " + std::to_string(osKernelGetTickCount() - t0));
    t0 = osKernelGetTickCount();
    EXPECT_EQ(osMessageQueueGet(q, &v, nullptr, osWaitForever), osOK);  // filled by an interrupt
    trace.push_back("got " + std::to_string(v) + " after " +
                    std::to_string(osKernelGetTickCount() - t0));
  });
  isrAtMs(40, [q] {
    const int seven = 7;
    EXPECT_EQ(osMessageQueuePut(q, &seven, 0, 0), osOK);
  });
  runMs(100);
  EXPECT_EQ(trace, (Trace{"full put gave up at 10", "put 3 at 20", "got 1", "got 2", "got 3",
                          "empty get waited 15", "got 7 after 5"}));
}

// Both threads wait without a timeout, so here it is the deletion that ends their waits. The
// results start as osOK, so the change to osErrorResource proves that both calls returned.
TEST_F(Sync, DeletingAnObjectWakesItsWaitersWithAnError) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  osMessageQueueId_t q = osMessageQueueNew(1, 4, nullptr);
  osStatus_t semResult = osOK, qResult = osOK;
  spawn("a", osPriorityNormal, [&] { semResult = osSemaphoreAcquire(sem, osWaitForever); });
  spawn("b", osPriorityNormal, [&] {
    char buf[4];
    qResult = osMessageQueueGet(q, buf, nullptr, osWaitForever);
  });
  runMs(1);
  EXPECT_EQ(osSemaphoreDelete(sem), osOK);
  EXPECT_EQ(osMessageQueueDelete(q), osOK);
  runMs(1);
  EXPECT_EQ(semResult, osErrorResource);
  EXPECT_EQ(qResult, osErrorResource);
}

// A waiter readied by a release has not taken anything yet when it is
// terminated before it runs: the mutex, the token or the item stays for the
// others.
TEST_F(Sync, WaiterTerminatedBeforeItRunsLeavesTheReleasedObjectToOthers) {
  enum class Obj { Mutex, Semaphore, Queue };
  for (Obj kind : {Obj::Mutex, Obj::Semaphore, Obj::Queue}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Every pass starts a fresh kernel, so the objects below have to be created after this reset
    // and the initialisation, not once before the loop.
    rtos_sim::reset();
    ASSERT_EQ(osKernelInitialize(), osOK);
    osMutexId_t m = osMutexNew(nullptr);
    osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
    osMessageQueueId_t q = osMessageQueueNew(2, sizeof(int), nullptr);
    bool waiterRan = false;
    osStatus_t after = osError, second = osError;
    int item = 0;
    osThreadId_t waiter = spawn("waiter", osPriorityNormal, [&] {
      int v = 0;
      switch (kind) {
        case Obj::Mutex:
          osMutexAcquire(m, osWaitForever);
          break;
        case Obj::Semaphore:
          osSemaphoreAcquire(sem, osWaitForever);
          break;
        case Obj::Queue:
          osMessageQueueGet(q, &v, nullptr, osWaitForever);
          break;
      }
      waiterRan = true;
    });
    spawn("killer", osPriorityHigh, [&] {
      // The killer outranks the waiter and runs first, so it owns the mutex before the waiter
      // asks. The semaphore starts at 0 and the queue empty, so those waits block by themselves.
      if (kind == Obj::Mutex) {
        osMutexAcquire(m, 0);
      }
      osDelay(1);  // the waiter blocks
      const int v = 42;
      // The waiter becomes ready here but, at lower priority, cannot run before the terminate
      // below. A delay between the two would let it take the object and void the test.
      switch (kind) {
        case Obj::Mutex:
          osMutexRelease(m);
          break;
        case Obj::Semaphore:
          osSemaphoreRelease(sem);
          break;
        case Obj::Queue:
          osMessageQueuePut(q, &v, 0, 0);
          break;
      }
      EXPECT_EQ(osThreadTerminate(waiter), osOK);
      // The first call shows that the object was left available, the second that its state is
      // right afterwards: the killer can release the mutex, the semaphore has no second token, and
      // the queue holds no further item.
      switch (kind) {
        case Obj::Mutex:
          after = osMutexAcquire(m, 0);
          second = osMutexRelease(m);
          break;
        case Obj::Semaphore:
          after = osSemaphoreAcquire(sem, 0);
          second = osSemaphoreAcquire(sem, 0) == osErrorResource ? osOK : osError;
          break;
        case Obj::Queue:
          after = osMessageQueueGet(q, &item, nullptr, 0);
          second = osMessageQueueGetCount(q) == 0 ? osOK : osError;
          break;
      }
    });
    runMs(5);
    EXPECT_FALSE(waiterRan);
    EXPECT_EQ(after, osOK);
    EXPECT_EQ(second, osOK);
    if (kind == Obj::Queue) {
      EXPECT_EQ(item, 42);
    }
  }
}

// A wait returns the flags as they were before it clears the bits it waited for. Setting 0x6 ends
// the wait on 0x2 with 0x6 and leaves 0x4. The no-clear wait returns 0x4 and leaves it set.
TEST_F(Sync, ThreadFlagsWaitConsumesWaitedBitsUnlessNoClear) {
  std::vector<std::uint32_t> got;
  std::uint32_t left = 0, leftNoClear = 0;
  osThreadId_t t = spawn("waiter", osPriorityNormal, [&] {
    got.push_back(osThreadFlagsWait(0x0002, osFlagsWaitAny, osWaitForever));
    left = osThreadFlagsGet();
    got.push_back(osThreadFlagsWait(0x0004, osFlagsWaitAny | osFlagsNoClear, 0));
    leftNoClear = osThreadFlagsGet();
    osThreadFlagsClear(0xFFFF);
    // Bit 0 arrives but bit 1 does not. The timeout must not consume the partial match, which is
    // why the following poll for 0x1 succeeds.
    got.push_back(osThreadFlagsWait(0x0003, osFlagsWaitAll, 50));  // only one of two arrives
    got.push_back(osThreadFlagsWait(0x0001, osFlagsWaitAny, 0));
    got.push_back(osThreadFlagsWait(0x0100, osFlagsWaitAny, osWaitForever));
  });
  runMs(1);
  EXPECT_EQ(osThreadFlagsSet(t, 0x0006), 0x0006u);
  runMs(1);
  EXPECT_EQ(left, 0x0004u);
  EXPECT_EQ(leftNoClear, 0x0004u);
  EXPECT_EQ(osThreadFlagsSet(t, 0x0001), 0x0001u);
  runMs(60);
  isrAtMs(nowMs() + 3, [t] { EXPECT_EQ(osThreadFlagsSet(t, 0x0100), 0x0100u); });
  runMs(10);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0x0006, 0x0004, osFlagsErrorTimeout, 0x0001, 0x0100}));
  EXPECT_EQ(osThreadFlagsSet(t, 0x80000000u), osFlagsErrorParameter);
}

// Setting 0x3 must release both w0 and w1 before bit 0 is cleared, each seeing 0x3, while bit 1
// stays for w2, which needs bits 1 and 2 together. Setting 0x4 completes that pair: setter and
// waiter both get 0x6, and the flags end at 0.
TEST_F(Sync, EventFlagsWakeEveryWaiterOfABitAndClearOnExit) {
  osEventFlagsId_t ef = osEventFlagsNew(nullptr);
  std::vector<std::uint32_t> got(3, 0);
  spawn("w0", osPriorityNormal,
        [&] { got[0] = osEventFlagsWait(ef, 0x1, osFlagsWaitAny, osWaitForever); });
  spawn("w1", osPriorityNormal,
        [&] { got[1] = osEventFlagsWait(ef, 0x1, osFlagsWaitAny, osWaitForever); });
  spawn("w2", osPriorityNormal,
        [&] { got[2] = osEventFlagsWait(ef, 0x6, osFlagsWaitAll, osWaitForever); });
  runMs(1);
  isrAtMs(2, [ef] { osEventFlagsSet(ef, 0x1 | 0x2); });
  runMs(5);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0x3, 0x3, 0}));
  EXPECT_EQ(osEventFlagsGet(ef), 0x2u);  // the waiters took bit 0 only
  EXPECT_EQ(osEventFlagsSet(ef, 0x4), 0x6u);
  runMs(1);
  EXPECT_EQ(got[2], 0x6u);
  EXPECT_EQ(osEventFlagsGet(ef), 0u);
  EXPECT_EQ(osEventFlagsWait(ef, 0x1, osFlagsWaitAny, 0), osFlagsErrorResource);
  EXPECT_EQ(osEventFlagsSet(ef, 0x01000000u), osFlagsErrorParameter);
}

// The single slot holds 1, so the sender blocks with 2. The reset discards 1 and must also wake
// the sender, whose item then takes the slot; getting 2 shows both.
TEST_F(Sync, QueueResetEmptiesItAndAdmitsAWaitingSender) {
  osMessageQueueId_t q = osMessageQueueNew(1, sizeof(int), nullptr);
  const int first = 1;
  ASSERT_EQ(osMessageQueuePut(q, &first, 0, 0), osOK);
  osStatus_t sent = osError;
  spawn("sender", osPriorityNormal, [&] {
    const int second = 2;
    sent = osMessageQueuePut(q, &second, 0, osWaitForever);
  });
  runMs(1);
  EXPECT_EQ(osMessageQueueReset(q), osOK);
  runMs(1);
  EXPECT_EQ(sent, osOK);
  int v = 0;
  EXPECT_EQ(osMessageQueueGet(q, &v, nullptr, 0), osOK);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(osMessageQueueGetCapacity(q), 1u);
  EXPECT_EQ(osMessageQueueGetMsgSize(q), sizeof(int));
}

// Lowering its own priority puts the changer below "other", but the lock holds back the switch.
// "other" then runs inside osKernelUnlock, before that call returns.
TEST_F(Sync, PriorityChangesAndKernelLockSwitchWhenTheyShould) {
  Trace trace;
  osThreadId_t self = nullptr;
  self = spawn("changer", osPriorityHigh, [&] {
    EXPECT_EQ(osKernelLock(), 0);
    // The return value is the previous state, not a nesting depth: the single unlock below undoes
    // both locks.
    EXPECT_EQ(osKernelLock(), 1);  // already locked
    EXPECT_EQ(osThreadSetPriority(self, osPriorityLow), osOK);
    trace.push_back("still first while locked");
    EXPECT_EQ(osKernelUnlock(), 1);  // the other thread now outranks us
    trace.push_back("changer after unlock");
    // Unlike lock and unlock, the restore returns the state it has just set.
    EXPECT_EQ(osKernelRestoreLock(1), 1);
    EXPECT_EQ(osKernelRestoreLock(0), 0);
  });
  osThreadId_t other = spawn("other", osPriorityNormal, [&] { trace.push_back("other"); });
  runMs(1);
  EXPECT_EQ(trace, (Trace{"still first while locked", "other", "changer after unlock"}));
  EXPECT_EQ(osThreadGetPriority(self), osPriorityError);  // ended
  EXPECT_EQ(osThreadSetPriority(other, osPriorityLow), osErrorResource);
  // The same ended thread gives a different error here, so the priority is checked before the
  // state of the thread.
  EXPECT_EQ(osThreadSetPriority(other, osPriorityISR), osErrorParameter);
}

TEST_F(Sync, FreeRtosTaskCallsNameCountAndDeleteThreads) {
  std::string ownName;
  spawn("named task", osPriorityNormal, [&] {
    ownName = pcTaskGetName(nullptr);
    EXPECT_EQ(xTaskGetCurrentTaskHandle(), static_cast<TaskHandle_t>(osThreadGetId()));
    vTaskDelay(3);
    EXPECT_EQ(xTaskGetTickCount(), 3u);
    vTaskDelete(nullptr);
    ADD_FAILURE() << "ran on after deleting itself";
  });
  osThreadId_t doomed = spawn("doomed", osPriorityLow, [] { vTaskDelay(portMAX_DELAY); });
  const UBaseType_t tasks = uxTaskGetNumberOfTasks();
  EXPECT_EQ(tasks, 4u);  // with IDLE and Tmr Svc
  runMs(5);
  EXPECT_EQ(ownName, "named task");
  EXPECT_STREQ(pcTaskGetName(static_cast<TaskHandle_t>(doomed)), "doomed");
  vTaskDelete(static_cast<TaskHandle_t>(doomed));
  // One thread deleted itself and the other was deleted just above, so 4 - 2 leaves the two kernel
  // tasks.
  EXPECT_EQ(uxTaskGetNumberOfTasks(), 2u);
}

// Calls that have an interrupt form reject a non-zero timeout as a bad parameter. Those without
// one return an interrupt error even with a zero timeout, and osThreadNew returns null.
TEST_F(Sync, InterruptContextAllowsOnlyNonBlockingForms) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 0, nullptr);
  osMutexId_t m = osMutexNew(nullptr);
  osMessageQueueId_t q = osMessageQueueNew(1, 4, nullptr);
  osEventFlagsId_t ef = osEventFlagsNew(nullptr);
  osTimerId_t tmr = osTimerNew([](void*) {}, osTimerOnce, nullptr, nullptr);
  bool ran = false;
  isrAtMs(1, [&] {
    ran = true;
    const char msg[4] = {1, 2, 3, 4};
    char buf[4];
    struct Case {
      const char* call;
      std::int32_t got, want;
    };
    // Initialisers in braces are evaluated from first to last, so the rows share state and their
    // order matters. The release supplies the token for the next acquire. "queue get 10" is
    // refused although an item is there, so it is the timeout that is rejected.
    const Case cases[] = {
        {"sem release", osSemaphoreRelease(sem), osOK},
        {"sem acquire 0", osSemaphoreAcquire(sem, 0), osOK},
        {"sem acquire 10", osSemaphoreAcquire(sem, 10), osErrorParameter},
        {"queue put 0", osMessageQueuePut(q, msg, 0, 0), osOK},
        {"queue put 10", osMessageQueuePut(q, msg, 0, 10), osErrorParameter},
        {"queue get 10", osMessageQueueGet(q, buf, nullptr, 10), osErrorParameter},
        {"queue get 0", osMessageQueueGet(q, buf, nullptr, 0), osOK},
        {"delay", osDelay(5), osErrorISR},
        {"mutex acquire", osMutexAcquire(m, 0), osErrorISR},
        {"mutex release", osMutexRelease(m), osErrorISR},
        {"timer start", osTimerStart(tmr, 5), osErrorISR},
        {"thread new", osThreadNew([](void*) {}, nullptr, nullptr) == nullptr ? 0 : 1, 0},
        {"flags wait", static_cast<std::int32_t>(osThreadFlagsWait(1, osFlagsWaitAny, 0)),
         static_cast<std::int32_t>(osFlagsErrorISR)},
        {"event set", static_cast<std::int32_t>(osEventFlagsSet(ef, 1)), 1},
        {"event wait 10", static_cast<std::int32_t>(osEventFlagsWait(ef, 1, osFlagsWaitAny, 10)),
         static_cast<std::int32_t>(osFlagsErrorParameter)},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.got, c.want) << c.call;
    }
  });
  runMs(2);
  // The checks sit inside the handler, so without this flag a handler that never ran would pass.
  EXPECT_TRUE(ran);
}

// Misuse is recorded as a fatal message as well as returned as an error. Three bad calls leave two
// records, because a null handle adds none. Taking the records empties the list, so the second
// batch is counted afresh.
TEST_F(Sync, MisuseTripsTheKernelChecks) {
  osSemaphoreId_t sem = osSemaphoreNew(1, 1, nullptr);
  ASSERT_EQ(osSemaphoreDelete(sem), osOK);
  EXPECT_EQ(osSemaphoreRelease(sem), osErrorParameter);  // stale handle
  int notAnObject = 0;
  EXPECT_EQ(osMutexAcquire(&notAnObject, 0), osErrorParameter);
  EXPECT_EQ(osSemaphoreRelease(nullptr), osErrorParameter);  // null is a plain parameter error
  std::vector<std::string> fatals = takeFatals();
  ASSERT_EQ(fatals.size(), 2u);
  EXPECT_NE(fatals[0].find("osSemaphoreRelease: bad handle"), std::string::npos);
  EXPECT_NE(fatals[1].find("osMutexAcquire: bad handle"), std::string::npos);

  osSemaphoreId_t other = osSemaphoreNew(1, 0, nullptr);
  osMutexId_t m = osMutexNew(nullptr);
  spawn("misuser", osPriorityNormal, [&] {
    vTaskSuspendAll();
    EXPECT_NE(osSemaphoreAcquire(other, 10), osOK);  // cannot block while suspended
    xTaskResumeAll();
    osMutexAcquire(m, 0);
    // The caller already owns this non-recursive mutex, so an endless wait could never end; the
    // call returns an error and leaves the second record.
    EXPECT_EQ(osMutexAcquire(m, osWaitForever), osErrorResource);  // would wait for itself
  });
  runMs(1);
  fatals = takeFatals();
  ASSERT_EQ(fatals.size(), 2u);
  EXPECT_NE(fatals[0].find("suspended"), std::string::npos);
  EXPECT_NE(fatals[1].find("acquired again by its owner"), std::string::npos);
}

}  // namespace
