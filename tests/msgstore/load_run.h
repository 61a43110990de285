// A long random run over every queue of the store: messages of mixed sizes
// and priorities made, queued, walked, sent, checked and deleted, with the
// kernel heap and the PSRAM failing at random. Every payload read back must be
// the one written, the headers stay consistent and, at every check, the pool's
// used bytes are exactly the blocks the queued records hold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "FreeRTOS.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "store_checks.h"

namespace msgstore_test {

// Topic 247 is in the mix because msgUtil_deleteMoLst(1), used below to clear the MO queue, treats
// it apart: a record of that topic in progress is spared.
inline constexpr std::uint32_t kLoadTopics[] = {1, 2, 3, 247};

struct LoadQueue {
  MsgQueueHeader* header;
  std::uint8_t (*add)(MsgRecord*);
  std::uint8_t (*remove)(MsgRecord*);
  std::uint8_t (*removeAll)();
};

// Gives the MO delete the one-argument shape the table needs. The record moves to sntMsgLst and
// loses its payload there; it is not freed.
inline std::uint8_t loadMoRemove(MsgRecord* r) {
  return msgUtil_deleteMoMsg(r, kMsgStatusFinal);
}
inline std::uint8_t loadMoRemoveAll() {
  return msgUtil_deleteMoLst(1);
}

// The MO entry must stay first, because crcWithFailingPsram skips index 0, and the pick(5) calls
// must match the number of entries.
inline const LoadQueue kLoadQueues[] = {
    {&moMsgLst, msgUtil_addMoMsg, loadMoRemove, loadMoRemoveAll},
    {&mtMsgLst, msgUtil_addMtMsg, msgUtil_deleteMtMsg, msgUtil_deleteMtLst},
    {&cdmMsgLst, msgUtil_addCdmMsg, msgUtil_deleteCdmMsg, msgUtil_deleteCdmLst},
    {&bleMoMsgLst, msgUtil_addMoBleMsg, msgUtil_deleteMoBleMsg, msgUtil_deleteMoBleLst},
    {&bleMtMsgLst, msgUtil_addMtBleMsg, msgUtil_deleteMtBleMsg, msgUtil_deleteMtBleLst},
};

// Payload of message `id`: reproducible from the id alone.
inline std::vector<std::uint8_t> payloadOf(std::uint32_t id, std::uint32_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = id * 2654435761u + 1;
  for (auto& b : v) {
    // Unsigned arithmetic wraps by definition, so the sequence depends on the id alone. The top
    // byte is taken because the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Runs on one firmware task; `failNextCopy` makes the next PSRAM copy fail.
class LoadRun {
 public:
  LoadRun(std::uint32_t poolBase, std::function<void()> failNextCopy)
      : poolBase_(poolBase), failNextCopy_(std::move(failNextCopy)) {}

  // Alternates filling until the store is full or holds 1800 messages with
  // draining to a few dozen, so that the queues swing through thousands.
  void run(std::uint32_t messages) {
    bool filling = true;
    while (made_ < messages) {
      const std::uint32_t held = heldCount();
      // The wide gap between the limits keeps one mode running for long: filling ends at 1800 held
      // messages or 50 refused creations in a row, draining ends at 40, and in between the mode
      // stays.
      if (filling && (held >= 1800 || refusedInARow_ >= 50)) {
        filling = false;
      } else if (!filling && held <= 40) {
        filling = true;
      }
      const unsigned op = pick(1000);
      // One draw from 0 to 999 is compared with rising limits, so a share is the difference of two
      // neighbours. Filling gives 800 creations, 50 consumed heads and 26 CRC checks in 1000;
      // draining gives 200, 450 and 50.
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
        // A failed ASSERT leaves just the function it stands in, so the loop looks for failures
        // itself and stops near the first bad state.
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
  // The distribution includes both ends, hence n - 1; n must be at least 1.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  std::uint32_t size() {
    // About 70 in 100 messages carry 1 to 400 bytes, 25 carry 400 to 2999 and 5 carry 3000 to
    // 19999.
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
      // Two failures may have been armed and one used up; clearing the rest keeps it from hitting
      // a later, unrelated allocation.
      rtos_sim::failNextAllocations(0);
      return;
    }
    refusedInARow_ = 0;
    // The payload is derived from the record's own id, so verify() can rebuild it later without a
    // copy kept here. The two bytes added by resize take the CRC.
    auto framed = payloadOf(r->id, n);
    framed.resize(n + 2);
    msgUtil_AppendCrc(framed.data(), n);
    if (pick(20) == 0) {
      failNextCopy_();
      EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, framed.data(), n + 2), -1);
      // The record was not queued, so it still belongs to this function: discard gives back the
      // payload block and work buffer, then the record itself is freed.
      msgUtil_discard(r);
      vPortFree(r);
      ++refused_;
      return;
    }
    EXPECT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, framed.data(), n + 2),
              static_cast<int>(n + 2));
    r->topic = kLoadTopics[pick(4)];
    ++made_;
    const LoadQueue& q = kLoadQueues[pick(5)];
    EXPECT_EQ(q.add(r), 1);
  }

  static std::uint32_t heldCount() {
    std::uint32_t held = 0;
    for (const LoadQueue& k : kLoadQueues) {
      held += k.header->count;
    }
    return held;
  }

  // The record holds exactly what was written for its id.
  void verify(MsgRecord* r) {
    // Guards the subtraction below, which would wrap for a length under 2.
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
    const LoadQueue& q = kLoadQueues[pick(5)];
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
    // This call marks the head as in progress, so each way out below either clears the mark or
    // moves the record to the history.
    MsgRecord* r = msgUtil_getMoMsgHead();
    if (r == nullptr) {
      return;
    }
    msgUtil_updateStatus(r, kMsgStatusSending);
    r->requestRef = msgUtil_getRefId();
    // Queueing takes the work buffer away, so the first try allocates one. It stays on the record
    // when the send is put off and is used again next time.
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
    const std::uint32_t topic = kLoadTopics[pick(4)];
    if (pick(2) == 0) {
      msgUtil_deleteMoMsgsTopic(topic);
      // No record of the topic may remain. This holds because the run uses no
      // msgUtil_takeMoMsgHead; a record held that way would stay queued, marked cancelled.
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
    const LoadQueue& q = kLoadQueues[pick(5)];
    EXPECT_EQ(q.removeAll(), 1);
  }

  void crcWithFailingPsram() {
    const LoadQueue& q = kLoadQueues[1 + pick(4)];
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
    failNextCopy_();
    // The first call meets the failed copy; the second shows that the failure left nothing behind
    // that spoils a later check.
    EXPECT_EQ(msgUtil_getCrc(r), -1);
    EXPECT_EQ(msgUtil_getCrc(r), 0);
    // Left in place: the queue's delete frees it.
  }

  void check() {
    ASSERT_EQ(checkAllQueues(), "");
    std::uint64_t held = 0;
    for (const LoadQueue& q : kLoadQueues) {
      for (MsgRecord* r = q.header->head; r != nullptr; r = r->next) {
        ASSERT_NE(r->psramBlock, nullptr);
        // Block sizes are summed, not record lengths, because the pool hands out rounded blocks.
        held += r->psramBlock->size;
      }
    }
    for (MsgRecord* r = sntMsgLst.head; r != nullptr; r = r->next) {
      ASSERT_EQ(r->psramBlock, nullptr);
    }
    ASSERT_EQ(held, std::uint64_t{poolBase_ - poolFree()}) << "PSRAM held by no record";
  }

  // The fixed seed repeats the same sequence of operations with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng_{20261218};
  std::uint32_t poolBase_;
  std::function<void()> failNextCopy_;
  std::uint32_t made_ = 0;
  std::uint32_t refused_ = 0;
  std::uint32_t peak_ = 0;
  std::uint32_t refusedInARow_ = 0;
  std::uint64_t ops_ = 0;
};

}  // namespace msgstore_test
