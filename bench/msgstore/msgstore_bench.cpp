// Cost of adding a message to and removing one from the MO queue as it grows
// (10, 1000, 10000 messages), on the kernel stand-in. Times are measured on
// the firmware task around the store call alone.
//
// The queued records belong to the benchmark: the kernel heap (346760 bytes)
// cannot hold 10000 records, and queue operations never allocate. A record
// moved to the history is therefore taken back out of it by hand.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "FreeRTOS.h"
#include "msgstore/msgUtil.h"
#include "store_doubles.h"

using namespace msgstore_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLength = 100;

class QueueOf {
 public:
  explicit QueueOf(std::size_t n) : records_(n + 1) {
    freshKernel();
    runOnTask([] { msgUtil_init(); });
    runOnTask([this] {
      for (std::size_t i = 0; i < records_.size(); ++i) {
        MsgRecord& r = records_[i];
        std::memset(&r, 0, sizeof r);
        r.id = static_cast<std::uint32_t>(i + 1);
        r.topic = 1;
        r.length = kLength;
        if (i + 1 < records_.size()) {
          msgUtil_addMoMsg(&r);
        }
      }
    });
  }

  MsgRecord* spare() { return &records_.back(); }

  // Undoes a move to the history (the record went to the tail).
  static void backFromHistory(MsgRecord* r) {
    sntMsgLst.tail = r->prev;
    if (r->prev != nullptr) {
      r->prev->next = nullptr;
    } else {
      sntMsgLst.head = nullptr;
    }
    sntMsgLst.count -= 1;
    r->prev = nullptr;
    r->next = nullptr;
    r->queue = nullptr;
    r->length = kLength;
  }

 private:
  std::vector<MsgRecord> records_;
};

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_MoAddAtTail(benchmark::State& state) {
  QueueOf q(static_cast<std::size_t>(state.range(0)));
  runOnTask(
      [&] {
        MsgRecord* r = q.spare();
        for (auto _ : state) {
          const auto t0 = Clock::now();
          msgUtil_addMoMsg(r);
          state.SetIterationTime(since(t0));
          msgUtil_deleteMoMsg(r, kMsgStatusDeleted);
          QueueOf::backFromHistory(r);
        }
      },
      0xFFFFFFFFu);
}

void BM_MoAddPriority(benchmark::State& state) {
  QueueOf q(static_cast<std::size_t>(state.range(0)));
  runOnTask(
      [&] {
        MsgRecord* r = q.spare();
        r->priority = 1;
        for (auto _ : state) {
          const auto t0 = Clock::now();
          msgUtil_addMoMsg(r);
          state.SetIterationTime(since(t0));
          msgUtil_deleteMoMsg(r, kMsgStatusDeleted);
          // A priority record goes to the head of the history.
          sntMsgLst.head = r->next;
          if (r->next != nullptr) {
            r->next->prev = nullptr;
          } else {
            sntMsgLst.tail = nullptr;
          }
          sntMsgLst.count -= 1;
          r->next = nullptr;
          r->queue = nullptr;
          r->length = kLength;
        }
      },
      0xFFFFFFFFu);
}

// The pump's removal: the head moves to the history.
void BM_MoRemoveHead(benchmark::State& state) {
  QueueOf q(static_cast<std::size_t>(state.range(0)));
  runOnTask(
      [&] {
        for (auto _ : state) {
          MsgRecord* r = moMsgLst.head;
          const auto t0 = Clock::now();
          msgUtil_deleteMoMsg(r, kMsgStatusFinal);
          state.SetIterationTime(since(t0));
          QueueOf::backFromHistory(r);
          msgUtil_addMoMsg(r);
        }
      },
      0xFFFFFFFFu);
}

// The host's removal by id (+IMTC3): a search, then the move; the tail is the
// farthest walk.
void BM_MoRemoveById(benchmark::State& state) {
  QueueOf q(static_cast<std::size_t>(state.range(0)));
  runOnTask(
      [&] {
        for (auto _ : state) {
          const std::uint32_t id = moMsgLst.tail->id;
          const auto t0 = Clock::now();
          MsgRecord* r = msgUtil_getMoMsg(id);
          msgUtil_deleteMoMsg(r, kMsgStatusDeleted);
          state.SetIterationTime(since(t0));
          QueueOf::backFromHistory(r);
          msgUtil_addMoMsg(r);
        }
      },
      0xFFFFFFFFu);
}

// A whole message's life at a fixed cost: made with a 200-byte payload and its
// CRC written to PSRAM, queued for the host, checked, deleted.
void BM_MessageLifeCycle(benchmark::State& state) {
  QueueOf q(static_cast<std::size_t>(state.range(0)));
  runOnTask(
      [&] {
        std::uint8_t payload[202] = {};
        for (auto _ : state) {
          const auto t0 = Clock::now();
          MsgRecord* r = msgUtil_createMsg(200, 0, 202);
          const std::uint32_t n = msgUtil_AppendCrc(payload, 200);
          msgUtil_writeRamBlock(r->psramBlock, 0, payload, n);
          r->length = n;
          benchmark::DoNotOptimize(msgUtil_getCrc(r));
          msgUtil_addMtMsg(r);
          msgUtil_deleteMtMsg(r);
          state.SetIterationTime(since(t0));
        }
      },
      0xFFFFFFFFu);
}

BENCHMARK(BM_MoAddAtTail)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_MoAddPriority)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_MoRemoveHead)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_MoRemoveById)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_MessageLifeCycle)->Arg(10)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
