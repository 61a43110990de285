// Message store in-process on the virtual clock: making records against the
// pool's reserve, the queues' order and bookkeeping, the move to the history
// and its purge, payload bounds and the checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "main.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "store_fixture.h"

using namespace msgstore_test;

namespace {

// A plausible clock reading. The tests use a UTC of 0 for a clock that is not set yet, so this
// value must not be 0.
constexpr std::uint32_t kUtc = 1700000000;

// CRC-16/XMODEM bit by bit, the oracle for the CRC unit.
std::uint16_t xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : data) {
    // The byte enters at the top of the register and the bits leave from the left. With a start of
    // 0 and no final inversion, data followed by its own CRC, high byte first, gives 0.
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The i >> 8 term keeps the pattern from repeating every 256 bytes, so a piece copied from the
    // wrong offset shows up. With seed 3, index 0 gives 3, index 256 gives 4 and index 512 gives
    // 5.
    v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  }
  return v;
}

// The topic also seeds the payload, so messages of different topics differ in content. makeMessage
// adds two CRC bytes, so the default 40 bytes become a record of length 42.
MsgRecord* make(std::uint32_t topic, std::uint8_t priority = 0, std::size_t bytes = 40) {
  return makeMessage(pattern(bytes, static_cast<std::uint8_t>(topic)), priority, topic);
}

// ---------------------------------------------------------------- making

TEST_F(Store, PoolReserveIsKeptForPriorityMessages) {
  struct Case {
    std::uint32_t poolFree;
    std::uint32_t length;
    std::uint8_t priority;
    bool made;
  };
  // For the first rows the limit is 100352 - 100002 = 350, so a length of 349 is made and 350 is
  // refused. In the last row 1022 + 2 bytes need the whole 1024 that are free.
  constexpr Case kCases[] = {
      {100352, 100, 0, true},                           // 350 bytes above the reserve
      {100352, 349, 0, true}, {100352, 350, 0, false},  // length must stay below F - 100002
      {99840, 0, 0, false},    // F at or below the reserve: no normal message
      {99840, 1000, 1, true},  // ... while a priority one still fits
      {1024, 500, 1, true},   {1024, 1022, 1, false},  // passes the check, but no region is larger
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "free " << c.poolFree << " length " << c.length
                                    << " priority " << int(c.priority));
    onTask([&] {
      // The filler brings the pool down to the wanted free size. The sizes in the table are
      // multiples of 512, the step in which blocks are rounded, so the exact comparison below can
      // hold.
      QspiRamBlock* filler = qspiRamBlockAlloc(kQspiRamPoolSize - c.poolFree);
      ASSERT_NE(filler, nullptr);
      ASSERT_EQ(poolFree(), c.poolFree);
      const std::size_t heapBefore = heapFree();
      MsgRecord* r = msgUtil_createMsg(c.length, c.priority, 0);
      EXPECT_EQ(r != nullptr, c.made);
      if (r != nullptr) {
        EXPECT_GE(r->psramBlock->size, c.length + 2);
        // Taking a record apart has two steps: discard returns the PSRAM block and the work buffer
        // but leaves the record itself, which the caller then frees. The other order would read
        // freed memory.
        msgUtil_discard(r);
        vPortFree(r);
      }
      // The heap is compared while the filler still exists, because heapBefore was measured with
      // the filler's descriptor already allocated.
      EXPECT_EQ(heapFree(), heapBefore);
      qspiRamBlockFree(filler);
    });
  }
}

TEST_F(Store, NewRecordIsFilledAndZeroedElsewhere) {
  doubles().utc = kUtc;
  doubles().ttl = 3600;
  onTask([] {
    // The two records differ in priority and work buffer, so the checks show that a buffer is made
    // just when a size is asked for. Ids count from 1 in a fresh store.
    MsgRecord* a = msgUtil_createMsg(1000, 1, 64);
    MsgRecord* b = msgUtil_createMsg(10, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    // A new record starts at -1, while the move to the history sets 0. The two values must stay
    // distinct from each other.
    EXPECT_EQ(a->modemMsgId, -1);
    EXPECT_EQ(a->length, 1000u);
    EXPECT_EQ(a->priority, 1);
    EXPECT_EQ(a->statusTime, kUtc);
    EXPECT_EQ(a->expiry, kUtc + 3600);
    EXPECT_NE(a->workBuffer, nullptr);
    EXPECT_EQ(b->workBuffer, nullptr);
    EXPECT_GE(a->psramBlock->size, 1002u);
    EXPECT_EQ(a->status, 0u);
    EXPECT_EQ(a->requestRef, 0u);
    EXPECT_EQ(a->callback, nullptr);
    EXPECT_EQ(a->inProgress, 0);
    EXPECT_EQ(a->queue, nullptr);
    EXPECT_EQ(a->next, nullptr);
    for (MsgRecord* r : {a, b}) {
      msgUtil_discard(r);
      EXPECT_EQ(r->psramBlock, nullptr);
      EXPECT_EQ(r->workBuffer, nullptr);
      vPortFree(r);
    }
  });
}

TEST_F(Store, FailureHalfWayThroughMakingLeavesNothing) {
  struct Case {
    const char* what;
    unsigned failAllocations;
    std::uint32_t length;
    std::uint8_t priority;
    std::uint32_t workBuffer;
    std::uint32_t fillPoolTo;  // 0 = leave the pool alone
  };
  // The rows fail one step later each time: at the record, then at the PSRAM block with the record
  // already made, then at the work buffer with both made. The 400000 bytes of the last row are
  // more than the heap can give.
  constexpr Case kCases[] = {
      {"heap refuses the record", 1, 100, 0, 0, 0},
      {"no PSRAM region large enough", 0, 1022, 1, 64, 1024},
      {"heap refuses the work buffer", 0, 100, 0, 400000, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    onTask([&] {
      QspiRamBlock* filler =
          c.fillPoolTo != 0 ? qspiRamBlockAlloc(kQspiRamPoolSize - c.fillPoolTo) : nullptr;
      // Both baselines are taken after the filler, so that they count its block and descriptor and
      // a difference can come from msgUtil_createMsg alone.
      const std::size_t heapBefore = heapFree();
      const std::uint32_t poolBefore = poolFree();
      rtos_sim::failNextAllocations(c.failAllocations);
      EXPECT_EQ(msgUtil_createMsg(c.length, c.priority, c.workBuffer), nullptr);
      EXPECT_EQ(heapFree(), heapBefore);
      EXPECT_EQ(poolFree(), poolBefore);
      // The filler is null in the rows that leave the pool alone, so this call relies on the free
      // accepting null.
      qspiRamBlockFree(filler);
    });
  }
}

// With the heap squeezed a few bytes at a time, the shortage falls on the
// record, then the pool's descriptor, then the work buffer.
TEST_F(Store, HeapRunningOutAtAnyStepOfMakingLeavesNothing) {
  onTask([] {
    unsigned made = 0;
    unsigned refused = 0;
    // The loop makes 256 passes, from 2048 down to 8. The counter is unsigned, but it stops at 0
    // and does not wrap, because 0 already fails the condition.
    for (std::size_t leave = 2048; leave >= 8; leave -= 8) {
      void* filler = pvPortMalloc(heapFree() - leave);
      ASSERT_NE(filler, nullptr);
      const std::size_t heapBefore = heapFree();
      const std::uint32_t poolBefore = poolFree();
      MsgRecord* r = msgUtil_createMsg(100, 0, 256);
      if (r == nullptr) {
        ++refused;
        // A refusal has to undo whatever steps went before it, whichever allocation was the one to
        // fail.
        EXPECT_EQ(heapFree(), heapBefore) << "leave " << leave;
        EXPECT_EQ(poolFree(), poolBefore) << "leave " << leave;
      } else {
        ++made;
        msgUtil_discard(r);
        vPortFree(r);
      }
      vPortFree(filler);
    }
    // Without these two counts the loop could pass while seeing just one outcome. More than 20
    // refusals at 8-byte steps spread the shortage over different steps of the making.
    EXPECT_GT(made, 0u);
    EXPECT_GT(refused, 20u);
  });
}

TEST_F(Store, IdsWrapFrom65535To1) {
  onTask([] {
    std::uint32_t last = 0;
    // Creation number i gets id i up to 65535, and creation 65536 gets 1, so 0 is skipped. Each
    // record is freed at once, which keeps the heap from filling.
    for (std::uint32_t i = 1; i <= 65536; ++i) {
      MsgRecord* r = msgUtil_createMsg(1, 0, 0);
      ASSERT_NE(r, nullptr);
      ASSERT_NE(r->id, 0u);
      last = r->id;
      if (i == 65535) {
        EXPECT_EQ(r->id, 65535u);
      }
      msgUtil_discard(r);
      vPortFree(r);
    }
    EXPECT_EQ(last, 1u);
  });
}

TEST_F(Store, RequestReferencesRunFrom2To100ThenFrom1) {
  onTask([] {
    std::vector<std::uint32_t> refs;
    // The first lap is short, since it starts at 2: indexes 0 to 98 hold 2 to 100. From index 99 a
    // lap has 100 values, so 1 comes back at index 199.
    for (int i = 0; i < 201; ++i) {
      refs.push_back(msgUtil_getRefId());
    }
    EXPECT_EQ(refs[0], 2u);
    EXPECT_EQ(refs[98], 100u);
    EXPECT_EQ(refs[99], 1u);  // 100th call
    EXPECT_EQ(refs[100], 2u);
    EXPECT_EQ(refs[199], 1u);  // 200th call
  });
}

// ------------------------------------------------------- every queue alike

struct QueueOps {
  const char* name;
  MsgQueueHeader* header;
  std::uint8_t (*add)(MsgRecord*);
  std::uint8_t (*remove)(MsgRecord*);  // leaves this queue (MO: to the history)
  // For the MO queue this is more than a look: it also marks the record as in progress.
  MsgRecord* (*head)();
  std::uint8_t (*removeAll)();
  // Set where the queue behaves differently: adding stamps status and time, reading the head marks
  // it, and removal keeps the record in the history.
  bool mo;
};

std::uint8_t moRemove(MsgRecord* r) {
  return msgUtil_deleteMoMsg(r, kMsgStatusDeleted);
}
// With 0 nothing is spared, so the queue ends up empty whatever the topic of its head.
std::uint8_t moRemoveAll() {
  return msgUtil_deleteMoLst(0);
}

// RecordOfAnotherQueueIsNotRemoved picks its foreign queue by index, so MO must stay at 0 and
// another queue at 1.
const QueueOps kQueues[] = {
    {"mo", &moMsgLst, msgUtil_addMoMsg, moRemove, msgUtil_getMoMsgHead, moRemoveAll, true},
    {"mt", &mtMsgLst, msgUtil_addMtMsg, msgUtil_deleteMtMsg, msgUtil_getMtMsgHead,
     msgUtil_deleteMtLst, false},
    {"cdm", &cdmMsgLst, msgUtil_addCdmMsg, msgUtil_deleteCdmMsg, msgUtil_getCdmMsgHead,
     msgUtil_deleteCdmLst, false},
    {"bleMo", &bleMoMsgLst, msgUtil_addMoBleMsg, msgUtil_deleteMoBleMsg, msgUtil_getMoBleMsgHead,
     msgUtil_deleteMoBleLst, false},
    {"bleMt", &bleMtMsgLst, msgUtil_addMtBleMsg, msgUtil_deleteMtBleMsg, msgUtil_getMtBleMsgHead,
     msgUtil_deleteMtBleLst, false},
};

// Joins the store fixture with the table above, so each TEST_P below runs once for every queue.
class EveryQueue : public Store, public ::testing::WithParamInterface<QueueOps> {};

TEST_P(EveryQueue, PriorityGoesToTheHeadAndTheRestQueueInOrder) {
  const QueueOps& q = GetParam();
  doubles().utc = kUtc;
  onTask([&] {
    MsgRecord* a = msgUtil_createMsg(30, 0, 64);
    MsgRecord* b = msgUtil_createMsg(50, 0, 0);
    MsgRecord* p = msgUtil_createMsg(70, 1, 0);
    ASSERT_TRUE(a && b && p);
    // Values that queueing would not produce, so the checks below can tell whether add wrote to
    // these fields. The MO queue must replace them and the others must leave them.
    a->status = 7;
    a->statusTime = 0;
    EXPECT_EQ(q.add(a), 1);
    EXPECT_EQ(a->workBuffer, nullptr) << "queued record keeps its work buffer";
    EXPECT_EQ(q.add(b), 1);
    EXPECT_EQ(q.add(p), 1);
    EXPECT_EQ(idsOf(*q.header), (std::vector<std::uint32_t>{p->id, a->id, b->id}));
    EXPECT_EQ(q.header->count, 3u);
    // The byte count is the sum of the record lengths, 30 + 50 + 70, not of the larger PSRAM
    // blocks. Removing the first record later leaves 120.
    EXPECT_EQ(q.header->bytes, 150u);
    if (q.mo) {
      EXPECT_EQ(a->status, kMsgStatusQueued);
      EXPECT_EQ(a->statusTime, kUtc);
    } else {
      EXPECT_EQ(a->status, 7u);
      EXPECT_EQ(a->statusTime, 0u);
    }

    MsgRecord* h = q.head();
    EXPECT_EQ(h, p);
    EXPECT_EQ(p->inProgress, q.mo ? 1 : 0);

    // Queued twice, or a null record: refused, nothing moves.
    EXPECT_EQ(q.add(a), 0);
    EXPECT_EQ(q.add(nullptr), 0);
    EXPECT_EQ(idsOf(*q.header), (std::vector<std::uint32_t>{p->id, a->id, b->id}));
    EXPECT_EQ(checkAllQueues(), "");

    // The three removals take a record from the middle, then the tail, then the last one left,
    // which are the different cases of unlinking. Outside the MO queue a removed record is freed,
    // so it must not be read afterwards.
    EXPECT_EQ(q.remove(a), 1);
    EXPECT_EQ(idsOf(*q.header), (std::vector<std::uint32_t>{p->id, b->id}));
    EXPECT_EQ(q.header->bytes, 120u);
    EXPECT_EQ(q.remove(b), 1);
    EXPECT_EQ(q.remove(p), 1);
    EXPECT_EQ(q.header->head, nullptr);
    EXPECT_EQ(q.header->tail, nullptr);
    EXPECT_EQ(q.header->bytes, 0u);
    EXPECT_EQ(q.header->count, 0u);
  });
}

TEST_P(EveryQueue, RecordOfAnotherQueueIsNotRemoved) {
  const QueueOps& q = GetParam();
  onTask([&] {
    // The foreign queue is MT when MO is tested and MO otherwise, so the two always differ.
    const QueueOps& other = q.mo ? kQueues[1] : kQueues[0];
    MsgRecord* r = make(5);
    MsgRecord* loose = make(6);
    ASSERT_TRUE(r && loose);
    ASSERT_EQ(other.add(r), 1);
    const std::uint32_t poolBefore = poolFree();
    // Three refusals are covered: a record in another queue, one in no queue and a null pointer. A
    // removal that trusted the pointer would unlink the record from the wrong header and spoil
    // both counts.
    EXPECT_EQ(q.remove(r), 0);
    EXPECT_EQ(q.remove(loose), 0);
    EXPECT_EQ(q.remove(nullptr), 0);
    EXPECT_EQ(r->queue, other.header);
    EXPECT_NE(r->psramBlock, nullptr);
    EXPECT_EQ(poolFree(), poolBefore);
    EXPECT_EQ(checkAllQueues(), "");
    // The loose record was not queued, so it still belongs to the test.
    msgUtil_discard(loose);
    vPortFree(loose);
  });
}

TEST_P(EveryQueue, DeleteAllEmptiesAQueueOfThousands) {
  const QueueOps& q = GetParam();
  onTask([&] {
    for (int i = 0; i < 2000; ++i) {
      // Lengths run from 10 to 709 and every fifth record has priority, so the chain is built from
      // both ends.
      MsgRecord* r = msgUtil_createMsg(static_cast<std::uint32_t>(10 + i % 700),
                                       static_cast<std::uint8_t>(i % 5 == 0), 0);
      ASSERT_NE(r, nullptr) << i;
      ASSERT_EQ(q.add(r), 1);
    }
    EXPECT_EQ(checkAllQueues(), "");
    const std::uint64_t reloads = doubles().watchdogReloads;
    EXPECT_EQ(q.removeAll(), 1);
    // A long delete must keep reloading the watchdog as it goes. The count is taken just before
    // the call, and at least one reload per record is expected.
    EXPECT_GE(doubles().watchdogReloads - reloads, 2000u);
    EXPECT_EQ(q.header->count, 0u);
    EXPECT_EQ(q.header->head, nullptr);
  });
}

// The queue names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Queues, EveryQueue, ::testing::ValuesIn(kQueues),
                         [](const auto& info) { return std::string(info.param.name); });

// A store before msgUtil_init: nothing is queued, nothing crashes.
class StoreNotStarted : public ::testing::Test {
 protected:
  // Brings up the kernel without msgUtil_init, which is the state these tests need.
  void SetUp() override { freshKernel(); }
  void TearDown() override { EXPECT_TRUE(doubles().kernelChecks.empty()); }
};

TEST_F(StoreNotStarted, RefusesEveryQueueOperation) {
  onTask([] {
    // Making a record works before the store is started, since it needs the heap and the PSRAM but
    // no queue. The refused calls below must leave it with the test, complete with its work
    // buffer.
    MsgRecord* r = msgUtil_createMsg(10, 0, 16);
    ASSERT_NE(r, nullptr);
    for (const QueueOps& q : kQueues) {
      SCOPED_TRACE(q.name);
      EXPECT_EQ(q.add(r), 0);
      EXPECT_EQ(q.remove(r), 0);
      EXPECT_EQ(q.head(), nullptr);
      EXPECT_EQ(q.removeAll(), 0);
    }
    EXPECT_EQ(msgUtil_getMoMsg(r->id), nullptr);
    EXPECT_EQ(msgUtil_getSntMsg(r->id), nullptr);
    // An empty queue in a started store returns 1 here, so the 0 tells a store that is not started
    // from one with nothing to delete.
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(0), 0);
    EXPECT_EQ(msgUtil_deleteMtMsgsTopic(0), 0);
    EXPECT_EQ(msgUtil_deleteSntLst(), 0);
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    // The two 0xEE bytes show that the CRC places are written with zeros and not just left alone.
    // The returned length still counts them: 3 + 2 = 5.
    std::uint8_t buf[5] = {'a', 'b', 'c', 0xEE, 0xEE};
    EXPECT_EQ(msgUtil_AppendCrc(buf, 3), 5u);
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(msgUtil_TsCrcCalculate(&hcrc, buf, 3), 0u);
    EXPECT_EQ(msgUtil_TsCrcAccumulate(&hcrc, buf, 3), 0u);
    EXPECT_EQ(r->queue, nullptr);
    EXPECT_NE(r->workBuffer, nullptr);
    msgUtil_discard(r);
    vPortFree(r);
  });
}

// ------------------------------------------------ mobile-originated queue

TEST_F(Store, PriorityMessageBecomesHeadWhileTheMessageInProgressStays) {
  onTask([] {
    MsgRecord* a = make(10);
    MsgRecord* b = make(11);
    ASSERT_TRUE(a && b);
    msgUtil_addMoMsg(a);
    msgUtil_addMoMsg(b);
    // Reading the head marks a as in progress. The priority message added next goes in front of
    // it, so from then on the record in progress is not the head and must still be found by its
    // id.
    ASSERT_EQ(msgUtil_getMoMsgHead(), a);
    EXPECT_EQ(a->inProgress, 1);
    EXPECT_EQ(b->inProgress, 0);

    MsgRecord* p = make(12, 1);
    ASSERT_NE(p, nullptr);
    msgUtil_addMoMsg(p);
    EXPECT_EQ(idsOf(moMsgLst), (std::vector<std::uint32_t>{p->id, a->id, b->id}));
    EXPECT_EQ(a->inProgress, 1);
    EXPECT_EQ(msgUtil_getMoMsg(a->id), a);
    EXPECT_EQ(msgUtil_getMoCount(), 3u);
    // Each record is 40 payload bytes and 2 CRC bytes long.
    EXPECT_EQ(msgUtil_getMoSize(), 3u * 42);
  });
}

TEST_F(Store, MovingToTheHistoryDropsThePayloadAndKeepsTheOutcome) {
  doubles().utc = kUtc;
  doubles().ttl = 500;
  onTask([] {
    MsgRecord* n = make(20);
    MsgRecord* r = make(21);
    MsgRecord* p = make(22, 1);
    ASSERT_TRUE(n && r && p);
    for (MsgRecord* m : {n, r, p}) {
      msgUtil_addMoMsg(m);
    }
    // Measured with the three payloads still in PSRAM, so the later comparison proves that the
    // move gives their blocks back.
    const std::uint32_t poolQueued = poolFree();
    // What the satellite pump leaves on a record it is sending.
    r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(1792));
    r->modemMsgId = 55;
    r->requestRef = 7;
    r->inProgress = 1;
    // The clock moves on before the delete, so the test can tell a fresh stamp from the old one.
    // The expiry becomes kUtc + 30 + 500, counted from the move and not from the making of the
    // record.
    doubles().utc = kUtc + 30;

    ASSERT_EQ(msgUtil_deleteMoMsg(n, kMsgStatusFinal), 1);
    ASSERT_EQ(msgUtil_deleteMoMsg(r, kMsgStatusFinal), 1);
    ASSERT_EQ(msgUtil_deleteMoMsg(p, kMsgStatusExpired), 1);

    EXPECT_EQ(r->queue, &sntMsgLst);
    EXPECT_EQ(r->status, kMsgStatusFinal);
    EXPECT_EQ(r->statusTime, kUtc + 30);
    EXPECT_EQ(r->expiry, kUtc + 530);
    EXPECT_EQ(r->length, 0u);
    // The move sets this to 0, not back to the -1 of a new record.
    // PurgeStopsAtARecordThatDoesNotLookLikeHistory shows what another value does to the purge.
    EXPECT_EQ(r->modemMsgId, 0);
    EXPECT_EQ(r->requestRef, 0u);
    EXPECT_EQ(r->inProgress, 0);
    EXPECT_EQ(r->psramBlock, nullptr);
    EXPECT_EQ(r->workBuffer, nullptr);
    EXPECT_EQ(r->topic, 21u);
    EXPECT_GT(poolFree(), poolQueued);
    EXPECT_EQ(msgUtil_getMoCount(), 0u);
    EXPECT_EQ(msgUtil_getMoSize(), 0u);
    // The history follows the same order as the queues: the record with priority goes to the head
    // although it was moved last.
    EXPECT_EQ(idsOf(sntMsgLst), (std::vector<std::uint32_t>{p->id, n->id, r->id}));
    EXPECT_EQ(msgUtil_getSntMsg(r->id), r);
    EXPECT_EQ(msgUtil_getMoMsg(r->id), nullptr);

    // A second move of a record already in the history changes nothing.
    EXPECT_EQ(msgUtil_deleteMoMsg(r, kMsgStatusDeleted), 0);
    EXPECT_EQ(r->status, kMsgStatusFinal);
    EXPECT_EQ(sntMsgLst.count, 3u);
  });
}

TEST_F(Store, DeleteByTopicMovesOnlyThatTopic) {
  onTask([] {
    std::vector<MsgRecord*> rs;
    for (std::uint32_t topic : {5u, 6u, 5u, 7u, 5u}) {
      rs.push_back(make(topic));
      ASSERT_NE(rs.back(), nullptr);
      msgUtil_addMoMsg(rs.back());
    }
    // The result is not a success flag. It is 1 when no record of another topic was met, so
    // deleting topic 5 gives 0, and so does topic 6 while 7 is left. Topic 7 then gives 1, and so
    // does the empty queue.
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(5), 0);  // others were met
    EXPECT_EQ(idsOf(moMsgLst), (std::vector<std::uint32_t>{rs[1]->id, rs[3]->id}));
    EXPECT_EQ(idsOf(sntMsgLst), (std::vector<std::uint32_t>{rs[0]->id, rs[2]->id, rs[4]->id}));
    for (int i : {0, 2, 4}) {
      EXPECT_EQ(rs[i]->status, kMsgStatusDeleted);
    }
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(6), 0);
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(7), 1);  // queue now empty
    EXPECT_EQ(msgUtil_getMoCount(), 0u);
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(7), 1);
    EXPECT_EQ(sntMsgLst.count, 5u);
  });
}

TEST_F(Store, DeleteMtByTopicFreesTheMessages) {
  onTask([] {
    std::vector<MsgRecord*> rs;
    for (std::uint32_t topic : {8u, 9u, 8u, 8u}) {
      rs.push_back(make(topic, 0, 300));
      ASSERT_NE(rs.back(), nullptr);
      msgUtil_addMtMsg(rs.back());
    }
    const std::uint32_t poolBefore = poolFree();
    EXPECT_EQ(msgUtil_deleteMtMsgsTopic(8), 0);
    EXPECT_EQ(idsOf(mtMsgLst), (std::vector<std::uint32_t>{rs[1]->id}));
    // Each payload is 300 + 2 bytes and takes a 512-byte block, so three deleted messages return
    // 1536 bytes. The records are freed as well, so the pointers to them in rs must not be used
    // again.
    EXPECT_EQ(poolFree(), poolBefore + 3 * 512);
    EXPECT_EQ(msgUtil_getMtCount(), 1u);
    EXPECT_EQ(msgUtil_getMtSize(), 302u);
    EXPECT_EQ(msgUtil_deleteMtMsgsTopic(9), 1);
    // Received messages do not pass through the history; their delete frees them directly.
    EXPECT_EQ(sntMsgLst.count, 0u);
  });
}

TEST_F(Store, ClearingTheMoQueueCanSpareTheManagementMessageInProgress) {
  struct Case {
    std::uint8_t keep;
    std::uint32_t headTopic;
    bool headTaken;
    bool spared;
  };
  // Three conditions must hold together for the head to be spared: the flag is set, the topic is
  // 247 and the record is in progress. Each later row drops one of them.
  constexpr Case kCases[] = {
      {1, 247, true, true},
      {0, 247, true, false},
      {1, 247, false, false},  // queued but not being sent
      {1, 100, true, false},   // being sent, but not management
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "keep " << int(c.keep) << " topic " << c.headTopic << " taken " << c.headTaken);
    onTask([&] {
      MsgRecord* h = make(c.headTopic);
      ASSERT_NE(h, nullptr);
      msgUtil_addMoMsg(h);
      // The added record of topic 247 is not in progress, so it must go even when the head is
      // spared. That leaves one record queued and two in the history.
      for (std::uint32_t t : {247u, 100u}) {
        MsgRecord* r = make(t);
        ASSERT_NE(r, nullptr);
        msgUtil_addMoMsg(r);
      }
      if (c.headTaken) {
        ASSERT_EQ(msgUtil_getMoMsgHead(), h);
      }
      EXPECT_EQ(msgUtil_deleteMoLst(c.keep), 1);
      if (c.spared) {
        EXPECT_EQ(idsOf(moMsgLst), (std::vector<std::uint32_t>{h->id}));
        EXPECT_EQ(sntMsgLst.count, 2u);
      } else {
        EXPECT_EQ(msgUtil_getMoCount(), 0u);
        EXPECT_EQ(sntMsgLst.count, 3u);
      }
      EXPECT_EQ(checkAllQueues(), "");
      // The cases share one store, so each has to leave it empty for the counts of the next.
      emptyEverything();
    });
  }
}

// The record the satellite pump holds is never freed or moved under it by a
// delete: each delete marks it cancelled, and the pump's letting go settles
// it, into the history with status 4, or with its own final status.
TEST_F(Store, DeletesMarkThePumpsRecordAndItsReleaseSettlesIt) {
  enum class Delete { One, Topic, All, AllKeepingManagement };
  struct Case {
    Delete how;
    std::uint32_t topic;
    bool cancelled;  // false: the delete leaves it alone
  };
  constexpr Case kCases[] = {
      {Delete::One, 100, true},
      {Delete::Topic, 100, true},
      {Delete::All, 100, true},
      {Delete::All, 247, true},
      {Delete::AllKeepingManagement, 247, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - kCases));
    onTask([&] {
      MsgRecord* held = make(c.topic);
      MsgRecord* other = make(c.topic);
      ASSERT_NE(other, nullptr);
      msgUtil_addMoMsg(held);
      msgUtil_addMoMsg(other);
      // Unlike msgUtil_getMoMsgHead, taking the head gives it a holder: a second take returns null
      // until the first record is released or finished.
      ASSERT_EQ(msgUtil_takeMoMsgHead(), held);
      EXPECT_EQ(msgUtil_takeMoMsgHead(), nullptr) << "one record is held at a time";
      switch (c.how) {
        case Delete::One:
          // Both deletes return 1 although they do different things: the held record is just
          // marked and stays queued, while the other moves to the history at once.
          EXPECT_EQ(msgUtil_deleteMoMsg(held, kMsgStatusDeleted), 1);
          EXPECT_EQ(msgUtil_deleteMoMsg(other, kMsgStatusDeleted), 1);
          break;
        case Delete::Topic:
          msgUtil_deleteMoMsgsTopic(c.topic);
          break;
        case Delete::All:
          EXPECT_EQ(msgUtil_deleteMoLst(0), 1);
          break;
        case Delete::AllKeepingManagement:
          EXPECT_EQ(msgUtil_deleteMoLst(1), 1);
          break;
      }
      // Whatever the delete, the held record is the one left in the queue. In the last case the
      // other message has topic 247 too, but it is not in progress and so is not spared.
      EXPECT_EQ(idsOf(moMsgLst), (std::vector<std::uint32_t>{held->id}));
      EXPECT_NE(held->psramBlock, nullptr) << "the payload the pump reads stays";
      EXPECT_EQ(held->cancelled, c.cancelled ? 1 : 0);
      const std::uint32_t id = held->id;
      // The result tells the pump whether the record is still queued: 0 means the pending delete
      // has now moved it to the history, 1 means it stays at the head for another try.
      EXPECT_EQ(msgUtil_releaseMoMsg(held), c.cancelled ? 0 : 1);
      if (c.cancelled) {
        ASSERT_NE(msgUtil_getSntMsg(id), nullptr);
        EXPECT_EQ(msgUtil_getSntMsg(id)->status, kMsgStatusDeleted);
        EXPECT_EQ(msgUtil_getMoCount(), 0u);
      } else {
        EXPECT_EQ(held->inProgress, 0);
        EXPECT_EQ(msgUtil_getMoMsgHead(), held);
      }
      EXPECT_EQ(checkAllQueues(), "");
      emptyEverything();
    });
  }
  // A final status from the pump moves the held record at once, and the next
  // head can be taken.
  onTask([] {
    MsgRecord* held = make(100);
    MsgRecord* next = make(100);
    msgUtil_addMoMsg(held);
    msgUtil_addMoMsg(next);
    ASSERT_EQ(msgUtil_takeMoMsgHead(), held);
    // Cancels the held record and moves the other one to the history. The final status given next
    // then wins over the mark, and no release is needed.
    msgUtil_deleteMoLst(0);
    EXPECT_EQ(msgUtil_deleteMoMsg(held, kMsgStatusFinal), 1);
    EXPECT_EQ(msgUtil_getMoCount(), 0u);
    EXPECT_EQ(sntMsgLst.count, 2u);
    EXPECT_EQ(checkAllQueues(), "");
    emptyEverything();
  });
}

TEST_F(Store, QueuedExpiriesCountFromTheClocksFirstValidReading) {
  doubles().ttl = 100;
  onTask([] {
    MsgRecord* early = make(100);  // UTC 0: expiry 100
    msgUtil_addMoMsg(early);
    EXPECT_EQ(msgUtil_isMoExpired(early), 0) << "nothing expires before the clock is set";
    doubles().utc = kUtc;
    MsgRecord* late = make(100);
    // This expiry is already a real time, so the rebase must leave it alone, and the message
    // counts as expired at once.
    late->expiry = kUtc - 1;  // made with the clock set, already past
    msgUtil_addMoMsg(late);
    MsgRecord* unqueued = make(100);
    // A rebase of the queued records cannot reach a record that is not queued yet. Its small
    // expiry must therefore be corrected when it is added, from 50 to kUtc + 50.
    unqueued->expiry = 50;  // made at 0, queued after the clock was first seen
    // The stored 100 lies far below the clock and would count as expired if compared as it stands.
    // It has to become kUtc + 100 first.
    EXPECT_EQ(msgUtil_isMoExpired(early), 0);
    EXPECT_EQ(early->expiry, kUtc + 100);
    EXPECT_EQ(msgUtil_isMoExpired(late), 1);
    msgUtil_addMoMsg(unqueued);
    EXPECT_EQ(msgUtil_isMoExpired(unqueued), 0);
    EXPECT_EQ(unqueued->expiry, kUtc + 50);
    doubles().utc = kUtc + 101;
    EXPECT_EQ(msgUtil_isMoExpired(early), 1);
    emptyEverything();
  });
}

TEST_F(Store, HousekeepingRebasesQueuedExpiriesBeforeAnyPumpLooks) {
  doubles().ttl = 100;
  onTask([] { msgUtil_addMoMsg(make(100)); });
  doubles().utc = kUtc;
  // No call in this test asks whether the message has expired, so the changed expiry can come from
  // the housekeeping task alone.
  advanceMs(11000);  // one housekeeping pass
  EXPECT_EQ(moMsgLst.head->expiry, kUtc + 100);
  onTask([] { emptyEverything(); });
}

TEST_F(Store, SearchesWalkThousandsAndFeedTheWatchdog) {
  onTask([] {
    constexpr int kCount = 2000;  // about what the kernel heap holds
    std::uint32_t lastId = 0;
    for (int i = 0; i < kCount; ++i) {
      MsgRecord* r = msgUtil_createMsg(20, 0, 0);
      ASSERT_NE(r, nullptr);
      // Topics alternate, so the delete by topic further down has to unlink every second record,
      // 1000 of 2000.
      r->topic = i % 2 == 0 ? 1 : 2;
      lastId = r->id;
      msgUtil_addMoMsg(r);
    }
    std::uint64_t reloads = doubles().watchdogReloads;
    MsgRecord* last = msgUtil_getMoMsg(lastId);
    ASSERT_NE(last, nullptr);
    // The last record made is the tail, so finding it means passing the whole queue, and the
    // watchdog has to be reloaded for each record on the way.
    EXPECT_EQ(last, moMsgLst.tail);
    EXPECT_GE(doubles().watchdogReloads - reloads, std::uint64_t{kCount});
    // Ids run from 1 to 2000 in this test, so this search walks to the end and finds nothing.
    EXPECT_EQ(msgUtil_getMoMsg(65000), nullptr);

    reloads = doubles().watchdogReloads;
    EXPECT_EQ(msgUtil_deleteMoMsgsTopic(1), 0);
    EXPECT_GE(doubles().watchdogReloads - reloads, std::uint64_t{kCount});
    EXPECT_EQ(msgUtil_getMoCount(), kCount / 2u);
    EXPECT_EQ(sntMsgLst.count, kCount / 2u);
    // The record with id 1 has topic 1 and was the first to be moved, so it leads the history.
    EXPECT_EQ(msgUtil_getSntMsg(1), sntMsgLst.head);
    EXPECT_EQ(checkAllQueues(), "");
  });
}

// --------------------------------------------------------------- payloads

TEST_F(Store, PayloadRoundTripsAcrossPieceBoundaries) {
  onTask([] {
    MsgRecord* r = msgUtil_createMsg(1500, 0, 0);
    ASSERT_NE(r, nullptr);
    const auto data = pattern(1502, 3);
    // The writes meet at byte 700 and the reads at byte 511, so neither read matches a write and
    // an error at a joint would show. The 1502 bytes fit because a block has room for two bytes
    // beyond the record's length.
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, data.data(), 700), 700);
    EXPECT_EQ(msgUtil_writeRamLargeBlock(r->psramBlock, 700, data.data() + 700, 802), 802);
    std::vector<std::uint8_t> back(1502, 0);
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, 0, back.data(), 511), 511);
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, 511, back.data() + 511, 991), 991);
    EXPECT_EQ(back, data);
    // A length of 0 is a valid request that copies nothing; it returns 0 and not the -1 of a
    // refusal.
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, 5, back.data(), 0), 0);
    msgUtil_discard(r);
    vPortFree(r);
  });
}

TEST_F(Store, PayloadAccessOutsideTheBlockIsRefusedAndTouchesNothing) {
  onTask([] {
    MsgRecord* r = msgUtil_createMsg(1000, 0, 0);  // a 1024-byte block
    // A write running past the first block would land in this payload, where comparing the memory
    // reveals it.
    MsgRecord* next = make(1, 0, 100);             // its neighbour in PSRAM
    ASSERT_TRUE(r && next);
    const std::uint32_t size = r->psramBlock->size;
    ASSERT_EQ(size, 1024u);
    struct Case {
      std::uint32_t offset;
      std::uint32_t length;
    };
    // The first three cases go one byte too far. The last two wrap in 32 bits: 0xFFFFFFF0 + 0x20
    // gives 0x10 and 1 + 0xFFFFFFFF gives 0, so a check on the plain sum would let them through.
    const Case kCases[] = {
        {size, 1}, {0, size + 1}, {size - 10, 11}, {0xFFFFFFF0u, 0x20}, {1, 0xFFFFFFFFu}};
    std::vector<std::uint8_t> big(size + 64, 0x5A);
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
      // A copy of the whole simulated PSRAM, because a wrong write could land anywhere and not
      // just next to the block.
      const auto before = doubles().psram.mem;
      EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, c.offset, big.data(), c.length), -1);
      EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, c.offset, big.data(), c.length), -1);
      EXPECT_TRUE(doubles().psram.mem == before);
      EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](std::uint8_t b) { return b == 0x5A; }));
    }
    // The last byte of the block is still in reach.
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, size - 1, big.data(), 1), 1);
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, size - 1, big.data(), 1), 1);
    EXPECT_EQ(msgUtil_writeRamBlock(nullptr, 0, big.data(), 1), -1);
    EXPECT_EQ(msgUtil_readRamBlock(nullptr, 0, big.data(), 1), -1);

    // Armed again before each call, since one failure is used up by one copy. A failed copy
    // returns the same -1 as a refused range.
    doubles().psram.failNext = 1;
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, big.data(), 10), -1);
    doubles().psram.failNext = 1;
    EXPECT_EQ(msgUtil_readRamBlock(r->psramBlock, 0, big.data(), 10), -1);
    for (MsgRecord* m : {r, next}) {
      msgUtil_discard(m);
      vPortFree(m);
    }
  });
}

// --------------------------------------------------------------- checksum

TEST_F(Store, AbcCarriesItsCrcAndAnIntactMessageChecksToZero) {
  onTask([] {
    std::uint8_t buf[5] = {'a', 'b', 'c', 0, 0};
    EXPECT_EQ(msgUtil_AppendCrc(buf, 3), 5u);
    // The CRC is stored high byte first. This order is what makes the check over payload and CRC
    // together come out as 0.
    EXPECT_EQ(buf[3], 0x9D);
    EXPECT_EQ(buf[4], 0xD6);
    EXPECT_EQ(msgUtil_TsCrcCalculate(&hcrc, buf, 3) & 0xFFFF, 0x9DD6u);

    // The length of 5 includes the two CRC bytes, so the check runs over all of them.
    MsgRecord* r = msgUtil_createMsg(5, 0, 5);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, buf, 5), 5);
    EXPECT_EQ(msgUtil_getCrc(r), 0);
    // A CRC detects any change of a single bit, so the result is certain to differ from 0.
    buf[1] ^= 0x01;
    ASSERT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, buf, 5), 5);
    EXPECT_NE(msgUtil_getCrc(r), 0);
    msgUtil_discard(r);
    vPortFree(r);
  });
}

TEST_F(Store, LongPayloadIsCheckedInPiecesThroughASmallWorkBuffer) {
  onTask([] {
    // The sizes lie just below, at and above the 512-byte piece, then at several pieces with a
    // shorter last one: 1300 is 512 + 512 + 276.
    for (std::uint32_t n : {511u, 512u, 513u, 1300u, 5000u}) {
      SCOPED_TRACE(n);
      const auto data = pattern(n, static_cast<std::uint8_t>(n));
      // For 511 bytes the work buffer is 511 bytes long as well, so a piece must not be read
      // longer than the rest of the message.
      MsgRecord* r = msgUtil_createMsg(n, 0, std::min(n, 512u));
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, data.data(), n), static_cast<int>(n));
      // Reset after the write, so that the limit is tested on the copies made by the CRC check
      // alone.
      doubles().psram.largestCopy = 0;
      // These payloads carry no CRC of their own, so the result is the plain checksum and not 0.
      EXPECT_EQ(msgUtil_getCrc(r), xmodem(data));
      EXPECT_LE(doubles().psram.largestCopy, 512u);
      // The same CRC continued on the unit piece by piece.
      std::uint32_t crc = msgUtil_TsCrcCalculate(&hcrc, data.data(), 100);
      crc = msgUtil_TsCrcAccumulate(&hcrc, data.data() + 100, n - 100);
      EXPECT_EQ(crc & 0xFFFF, xmodem(data));
      msgUtil_discard(r);
      vPortFree(r);
    }
  });
}

TEST_F(Store, CrcIsRefusedWithoutWorkBufferOrWhenPsramFails) {
  onTask([] {
    MsgRecord* r = make(1, 0, 600);
    ASSERT_NE(r, nullptr);
    // A queued or plainly made record has no work buffer, so a caller has to provide one first.
    // The -1 cannot be mistaken for a checksum, which lies between 0 and 65535.
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    EXPECT_EQ(msgUtil_getCrc(nullptr), -1);
    r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
    doubles().psram.failNext = 1;
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    EXPECT_EQ(msgUtil_getCrc(r), 0);
    msgUtil_discard(r);
    vPortFree(r);
  });
}

// Another task's CRC between two pieces of a message's CRC would restart the
// unit under it.
TEST_F(Store, MessageCrcIsNotDisturbedByAnotherTasksCrc) {
  // The thread function has to be a lambda without captures to convert to a function pointer.
  // Static variables can be used in it all the same, and they are set again below in case the test
  // is repeated in one process.
  static bool stop;
  static bool checking;
  static unsigned callsDuringCheck;
  stop = false;
  checking = false;
  callsDuringCheck = 0;
  const osThreadAttr_t attr = {.name = "otherCrcUser",
                               .attr_bits = 0,
                               .cb_mem = nullptr,
                               .cb_size = 0,
                               .stack_mem = nullptr,
                               .stack_size = 2048,
                               .priority = osPriorityNormal,
                               .tz_module = 0,
                               .reserved = 0};
  ASSERT_NE(osThreadNew(
                [](void*) {
                  static const std::uint8_t other[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
                  while (!stop) {
                    // Counted before the call, so that an attempt which then has to wait for the
                    // unit is counted too.
                    callsDuringCheck += checking ? 1 : 0;
                    EXPECT_EQ(msgUtil_TsCrcCalculate(&hcrc, other, sizeof other) & 0xFFFF,
                              xmodem(other));
                    osDelay(1);
                  }
                  // A task function must not return to the kernel, so it ends itself here.
                  osThreadExit();
                },
                nullptr, &attr),
            nullptr);
  onTask([] {
    const auto data = pattern(3000, 9);
    MsgRecord* r = makeMessage(data, 0, 1);
    ASSERT_NE(r, nullptr);
    r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
    // Each PSRAM piece takes a little bus time, during which the other task
    // runs.
    doubles().psram.onCopy = [] { osDelay(2); };
    checking = true;
    EXPECT_EQ(msgUtil_getCrc(r), 0);
    checking = false;
    doubles().psram.onCopy = nullptr;
    msgUtil_discard(r);
    vPortFree(r);
    stop = true;
  });
  // Lets the other task see the stop flag and end before the test does.
  advanceMs(10);
  EXPECT_GE(callsDuringCheck, 1u) << "the other task never tried to use the unit";
}

// ------------------------------------------------------- history purge

// Moves `n` fresh messages through moMsgLst into the history.
void fillHistory(int n) {
  for (int i = 0; i < n; ++i) {
    // Ids are given out in order, so in a fresh store the history holds 1 to n, which the purge
    // tests use to tell which records went.
    MsgRecord* r = msgUtil_createMsg(10, 0, 0);
    ASSERT_NE(r, nullptr);
    msgUtil_addMoMsg(r);
    ASSERT_EQ(msgUtil_deleteMoMsg(r, kMsgStatusFinal), 1);
  }
}

// Long enough for a purge pass over `records` to have started and finished.
constexpr std::uint64_t purgeMs(std::uint64_t records) {
  // Adds 10000 ms until a pass starts, 10 ms for each record and 1000 ms to spare. For 1003
  // records that is 21030 ms.
  return 10000 + records * 10 + 1000;
}

TEST_F(Store, HistoryAbove1000LosesItsOldestRecords) {
  doubles().utc = kUtc;
  onTask([] { fillHistory(1003); }, 120000);
  advanceMs(purgeMs(1003));
  EXPECT_EQ(sntMsgLst.count, 1000u);
  const auto ids = idsOf(sntMsgLst);
  // Three records are over the limit, so ids 1 to 3 are dropped from the head and 4 becomes the
  // first.
  EXPECT_EQ(ids.front(), 4u);
  EXPECT_EQ(ids.back(), 1003u);
  advanceMs(purgeMs(1000));
  EXPECT_EQ(sntMsgLst.count, 1000u) << "unexpired records within the limit stay";
}

TEST_F(Store, ExpiredRecordsArePurgedWhereverTheyStand) {
  doubles().utc = kUtc;
  onTask([] {
    // Ids 1 and 3 get the short life and 2 and 4 the long one. The purge therefore has to remove
    // the head, pass a live record and still find the expired one behind it.
    for (std::uint32_t ttl : {100u, 10000u, 100u, 10000u}) {
      doubles().ttl = ttl;
      fillHistory(1);
    }
  });
  doubles().utc = kUtc + 500;
  advanceMs(purgeMs(4));
  EXPECT_EQ(idsOf(sntMsgLst), (std::vector<std::uint32_t>{2, 4}));
}

// Without a clock nothing expires, but the history still keeps to its limit.
TEST_F(Store, BeforeTheClockIsSetOnlyTheRecordLimitApplies) {
  doubles().ttl = 100;
  onTask([] { fillHistory(1003); }, 120000);
  advanceMs(60000);
  EXPECT_EQ(sntMsgLst.count, 1000u);
  EXPECT_EQ(sntMsgLst.head->id, 4u);
  // The expiry still counts from 0. Rebasing it has to wait for a valid clock, and until then it
  // is not used to drop records.
  EXPECT_EQ(sntMsgLst.head->expiry, 100u);
  // The first purge with the clock still counts the early expiries from it.
  doubles().utc = kUtc;
  advanceMs(purgeMs(1000));
  // Compared as it stands, 100 would lie far in the past and the whole history would go at this
  // pass.
  EXPECT_EQ(sntMsgLst.count, 1000u);
  EXPECT_EQ(sntMsgLst.head->expiry, kUtc + 100);
}

TEST_F(Store, FirstPurgeCountsEarlyExpiriesFromTheClock) {
  doubles().ttl = 100;
  onTask([] { fillHistory(1); });  // while UTC reads 0: expiry 100
  doubles().utc = kUtc;
  onTask([] { fillHistory(1); });  // clock set, no pass yet: expiry kUtc + 100
  // The pass meets both kinds of expiry. It has to raise the first from 100 to kUtc + 100 and
  // leave the second, which already has that value, as it is.
  advanceMs(purgeMs(2));
  ASSERT_EQ(sntMsgLst.count, 2u);
  EXPECT_EQ(msgUtil_getSntMsg(1)->expiry, kUtc + 100);
  EXPECT_EQ(msgUtil_getSntMsg(2)->expiry, kUtc + 100);
  // Adding the clock a second time would push the expiry far into the future, so another pass must
  // not change it.
  advanceMs(purgeMs(2));
  EXPECT_EQ(msgUtil_getSntMsg(1)->expiry, kUtc + 100) << "rebased once only";
  doubles().utc = kUtc + 101;
  advanceMs(purgeMs(2));
  EXPECT_EQ(sntMsgLst.count, 0u);
}

// A time-to-live reaching past the end of 32-bit UTC means "as long as
// possible": a wrapped expiry would lie in the past and drop the message.
TEST_F(Store, LongestTimeToLiveNeverExpiresAMessageAtOnce) {
  constexpr std::uint32_t kForever = 0xFFFFFFFFu;
  // With UTC 0 the expiry becomes 2^32 - 17. Adding kUtc to that in the first purge would wrap to
  // kUtc - 17, which is just past, so the sum has to stop at the highest value.
  doubles().ttl = kForever - 16;
  onTask([] { fillHistory(1); });  // while UTC reads 0: rebased by the first purge
  doubles().utc = kUtc;
  doubles().ttl = kForever;
  onTask([&] {
    MsgRecord* r = make(3);
    ASSERT_NE(r, nullptr);
    // Here the limit applies while the record is made: kUtc + 0xFFFFFFFF would wrap to kUtc - 1.
    EXPECT_EQ(r->expiry, kForever);
    msgUtil_addMoMsg(r);
    ASSERT_EQ(msgUtil_deleteMoMsg(r, kMsgStatusFinal), 1);
    // The move to the history computes the expiry again, so the same limit has to hold there.
    EXPECT_EQ(r->expiry, kForever);
  });
  advanceMs(purgeMs(2));
  ASSERT_EQ(sntMsgLst.count, 2u) << "unexpired records were purged";
  EXPECT_EQ(sntMsgLst.head->expiry, kForever);
}

TEST_F(Store, PurgeStopsAtARecordThatDoesNotLookLikeHistory) {
  doubles().utc = kUtc;
  onTask([] { fillHistory(1002); }, 120000);
  sntMsgLst.head->modemMsgId = 9;  // someone still writes into it
  advanceMs(purgeMs(1002));
  // Two records are over the limit, yet none goes: the pass ends at the head and does not skip it
  // to delete those behind.
  EXPECT_EQ(sntMsgLst.count, 1002u);
  sntMsgLst.head->modemMsgId = 0;
  // With the field back at 0 the next pass works normally and drops the two records over the
  // limit.
  advanceMs(purgeMs(1002));
  EXPECT_EQ(sntMsgLst.count, 1000u);
}

}  // namespace
