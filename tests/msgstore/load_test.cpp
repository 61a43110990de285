// 10000 messages of mixed sizes and priorities through every queue, with the
// kernel heap and the PSRAM failing at random: every payload read back is the
// one written, the headers stay consistent, the pool's bookkeeping matches the
// blocks the queues hold at every check, and nothing is left at the end.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "FreeRTOS.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "store_fixture.h"

using namespace msgstore_test;

namespace {

constexpr std::uint32_t kTopics[] = {1, 2, 3, 247};

struct Queue {
  MsgQueueHeader* header;
  std::uint8_t (*add)(MsgRecord*);
  std::uint8_t (*remove)(MsgRecord*);
  std::uint8_t (*removeAll)();
};

std::uint8_t moRemove(MsgRecord* r) { return msgUtil_deleteMoMsg(r, kMsgStatusFinal); }
std::uint8_t moRemoveAll() { return msgUtil_deleteMoLst(1); }

const Queue kQueues[] = {
    {&moMsgLst, msgUtil_addMoMsg, moRemove, moRemoveAll},
    {&mtMsgLst, msgUtil_addMtMsg, msgUtil_deleteMtMsg, msgUtil_deleteMtLst},
    {&cdmMsgLst, msgUtil_addCdmMsg, msgUtil_deleteCdmMsg, msgUtil_deleteCdmLst},
    {&bleMoMsgLst, msgUtil_addMoBleMsg, msgUtil_deleteMoBleMsg, msgUtil_deleteMoBleLst},
    {&bleMtMsgLst, msgUtil_addMtBleMsg, msgUtil_deleteMtBleMsg, msgUtil_deleteMtBleLst},
};

// Payload of message `id`: reproducible from the id alone.
std::vector<std::uint8_t> payloadOf(std::uint32_t id, std::uint32_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = id * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

class LoadRun {
 public:
  explicit LoadRun(std::uint32_t poolBase) : poolBase_(poolBase) {}

  // Alternates filling until the store is full or holds 1800 messages with
  // draining to a few dozen, so that the queues swing through thousands.
  void run(std::uint32_t messages) {
    bool filling = true;
    while (made_ < messages) {
      const std::uint32_t held = heldCount();
      if (filling && (held >= 1800 || refusedInARow_ >= 50)) {
        filling = false;
      } else if (!filling && held <= 40) {
        filling = true;
      }
      const unsigned op = pick(1000);
      if (op < (filling ? 800u : 200u)) {
        create();
      } else if (op < (filling ? 850u : 650u)) {
        consumeHead();
      } else if (op < (filling ? 900u : 800u)) {
        sendMoHead();
      } else if (op < (filling ? 960u : 860u)) {
        lookUp();
      } else if (op < (filling ? 970u : 920u)) {
        deleteTopic();
      } else if (op < (filling ? 972u : 935u)) {
        clearQueue();
      } else if (op < (filling ? 974u : 950u)) {
        msgUtil_deleteSntLst();
      } else {
        crcWithFailingPsram();
      }
      peak_ = std::max(peak_, heldCount());
      if (++ops_ % 200 == 0) {
        check();
        if (::testing::Test::HasFailure()) {
          return;
        }
      }
    }
    check();
  }

  std::uint32_t made() const { return made_; }
  std::uint32_t refused() const { return refused_; }
  std::uint32_t peak() const { return peak_; }

 private:
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  std::uint32_t size() {
    const unsigned s = pick(100);
    if (s < 70) return 1 + pick(400);
    if (s < 95) return 400 + pick(2600);
    return 3000 + pick(17000);
  }

  void create() {
    const std::uint32_t n = size();
    const auto priority = static_cast<std::uint8_t>(pick(10) == 0);
    const std::uint32_t work = pick(3) == 0 ? 1 + pick(2048) : 0;
    if (pick(20) == 0) {
      rtos_sim::failNextAllocations(1 + pick(2));
    }
    MsgRecord* r = msgUtil_createMsg(n + 2, priority, work);
    if (r == nullptr) {
      ++refused_;
      ++refusedInARow_;
      rtos_sim::failNextAllocations(0);
      return;
    }
    refusedInARow_ = 0;
    auto framed = payloadOf(r->id, n);
    framed.resize(n + 2);
    msgUtil_AppendCrc(framed.data(), n);
    if (pick(20) == 0) {
      doubles().psram.failNext = 1;
      EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, framed.data(), n + 2), -1);
      msgUtil_discard(r);
      vPortFree(r);
      ++refused_;
      return;
    }
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, framed.data(), n + 2),
              static_cast<int>(n + 2));
    r->topic = kTopics[pick(4)];
    ++made_;
    const Queue& q = kQueues[pick(5)];
    EXPECT_EQ(q.add(r), 1);
  }

  static std::uint32_t heldCount() {
    std::uint32_t held = 0;
    for (const Queue& k : kQueues) {
      held += k.header->count;
    }
    return held;
  }

  // The record holds exactly what was written for its id.
  void verify(MsgRecord* r) {
    ASSERT_GE(r->length, 2u);
    std::vector<std::uint8_t> back(r->length);
    ASSERT_EQ(msgUtil_readRamBlock(r->psramBlock, 0, back.data(), r->length),
              static_cast<int>(r->length));
    auto expect = payloadOf(r->id, r->length - 2);
    expect.resize(r->length);
    msgUtil_AppendCrc(expect.data(), r->length - 2);
    ASSERT_EQ(back, expect) << "payload of message " << r->id << " changed";
  }

  void consumeHead() {
    const Queue& q = kQueues[pick(5)];
    MsgRecord* r = q.header->head;
    if (r == nullptr) {
      return;
    }
    if (q.header == &moMsgLst && r->inProgress != 0 && r->topic == 247) {
      r->inProgress = 0;  // the pump gives it up
    }
    verify(r);
    EXPECT_EQ(q.remove(r), 1);
  }

  // What the satellite pump does with the MO head.
  void sendMoHead() {
    MsgRecord* r = msgUtil_getMoMsgHead();
    if (r == nullptr) {
      return;
    }
    msgUtil_updateStatus(r, kMsgStatusSending);
    r->requestRef = msgUtil_getRefId();
    if (r->workBuffer == nullptr) {
      r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
    }
    if (r->workBuffer == nullptr) {
      r->inProgress = 0;
      return;
    }
    EXPECT_EQ(msgUtil_getCrc(r), 0) << "message " << r->id;
    if (pick(3) == 0) {
      r->inProgress = 0;  // another try later
      return;
    }
    EXPECT_EQ(msgUtil_deleteMoMsg(r, pick(2) ? kMsgStatusFinal : kMsgStatusExpired), 1);
    EXPECT_EQ(r->queue, &sntMsgLst);
  }

  void lookUp() {
    const std::uint32_t id = 1 + pick(65535);
    for (MsgRecord* r : {msgUtil_getMoMsg(id), msgUtil_getSntMsg(id)}) {
      if (r != nullptr) {
        EXPECT_EQ(r->id, id);
      }
    }
    if (MsgRecord* r = msgUtil_getMoMsg(id); r != nullptr) {
      EXPECT_EQ(r->queue, &moMsgLst);
    }
  }

  void deleteTopic() {
    const std::uint32_t topic = kTopics[pick(4)];
    if (pick(2) == 0) {
      msgUtil_deleteMoMsgsTopic(topic);
      for (MsgRecord* r = moMsgLst.head; r != nullptr; r = r->next) {
        EXPECT_NE(r->topic, topic);
      }
    } else {
      msgUtil_deleteMtMsgsTopic(topic);
      for (MsgRecord* r = mtMsgLst.head; r != nullptr; r = r->next) {
        EXPECT_NE(r->topic, topic);
      }
    }
  }

  void clearQueue() {
    const Queue& q = kQueues[pick(5)];
    EXPECT_EQ(q.removeAll(), 1);
  }

  void crcWithFailingPsram() {
    const Queue& q = kQueues[1 + pick(4)];
    MsgRecord* r = q.header->head;
    if (r == nullptr) {
      return;
    }
    if (r->workBuffer == nullptr) {
      r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
    }
    if (r->workBuffer == nullptr) {
      return;
    }
    doubles().psram.failNext = 1;
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    EXPECT_EQ(msgUtil_getCrc(r), 0);
    // Left in place: the queue's delete frees it.
  }

  void check() {
    ASSERT_EQ(checkAllQueues(), "");
    std::uint64_t held = 0;
    for (const Queue& q : kQueues) {
      for (MsgRecord* r = q.header->head; r != nullptr; r = r->next) {
        ASSERT_NE(r->psramBlock, nullptr);
        held += r->psramBlock->size;
      }
    }
    for (MsgRecord* r = sntMsgLst.head; r != nullptr; r = r->next) {
      ASSERT_EQ(r->psramBlock, nullptr);
    }
    ASSERT_EQ(held, std::uint64_t{poolBase_ - poolFree()}) << "PSRAM held by no record";
  }

  std::mt19937 rng_{20261218};
  std::uint32_t poolBase_;
  std::uint32_t made_ = 0;
  std::uint32_t refused_ = 0;
  std::uint32_t peak_ = 0;
  std::uint32_t refusedInARow_ = 0;
  std::uint64_t ops_ = 0;
};

TEST_F(Store, TenThousandMessagesUnderFailuresLeaveNothingBehind) {
  LoadRun load(poolBase_);
  onTask([&] { load.run(10000); }, 600000);
  EXPECT_EQ(load.made(), 10000u);
  EXPECT_GT(load.refused(), 100u) << "the failures were not exercised";
  EXPECT_GT(load.peak(), 1000u) << "the queues never grew large";
  RecordProperty("peak_messages", static_cast<int>(load.peak()));

  // Once the clock is set the housekeeping task trims the history too.
  doubles().utc = 1700000000;
  rtos_sim::runFor((10000 + 10 * std::uint64_t{sntMsgLst.count} + 20000) * rtos_sim::kUsPerTick);
  EXPECT_LE(sntMsgLst.count, kMsgHistoryLimit);
  EXPECT_EQ(checkAllQueues(), "");
}

}  // namespace
