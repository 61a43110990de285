#include "soak_run.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fake_modem.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "modem/Tavik-Iridium-9770-jspr.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"

namespace soak {
namespace {

using modem_fakes::FakeModem;
using modem_fakes::withTrailer;

constexpr std::uint32_t kTopic = 244;
constexpr double kCharUs = 1e6 / 23040.0;

void runMs(std::uint64_t ms) {
  const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}

void onTask(const std::function<void()>& fn) {
  modem_fakes::onHostTask(fn);
}

// Outcomes told to the producers, by store id (0: no answer to the
// announcement).
std::map<std::uint32_t, std::vector<std::int32_t>> told;
void onOutcome(std::int32_t outcome) {
  told[static_cast<std::uint32_t>(outcome < 0 ? -outcome : outcome)].push_back(outcome);
}

std::string randomBytes(std::mt19937& rng, std::uint32_t n, std::uint32_t index) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  // The index up front keeps messages of four bytes or more apart.
  for (std::uint32_t i = 0; i < 4 && i < n; ++i) s[i] = static_cast<char>(index >> (8 * i));
  return s;
}

struct Mo {
  std::uint32_t storeId;
  std::string bytes;  // trailer included
};

struct Mt {
  std::string bytes;  // trailer included (bad when `bad`)
  bool bad = false;
  std::vector<std::string> lines;
  std::string last;  // the status line, whose end marks the message sent
  int powerUps = 0;  // the modem's, when sent
  rtos_sim::Time doneAt = 0;  // 0 until its last line is on the wire
};

class Driver {
 public:
  Driver(const Options& o, Result& r) : o_(o), r_(r), rng_(o.seed) {}

  void run() {
    modem_.segmentSize = 1447;
    MX_CRC_Init();
    iridiumInit(&huart4, nullptr, 1);
    if (!waitOnline()) return fail("the link did not connect");
    // The figures are taken once the host's task has run and the pool has
    // made its first descriptor (it keeps one for good).
    onTask([] {
      if (MsgRecord* r = msgUtil_createMsg(1, 0, 0)) {
        msgUtil_discard(r);
        vPortFree(r);
      }
    });
    runMs(200);
    r_.heapStart = xPortGetFreeHeapSize();
    r_.poolStart = qspiRamBlockGetFreeSpace();
    const rtos_sim::Time v0 = rtos_sim::now();
    const rtos_sim::Time limit = v0 + std::uint64_t{o_.messages} * 120 * 1000000;
    while (r_.error.empty() && (moFinished_ < o_.messages || mtDone_ < o_.messages)) {
      if (rtos_sim::now() > limit) return fail("the soak ran out of virtual time");
      stepMo();
      stepMt();
      injectFaults();
      runMs(10);
      scanDeliveries();
    }
    if (!r_.error.empty()) return;
    for (const auto& [bytes, n] : unclaimed_) {
      if (n != 0) return fail("a message reached the service twice or unasked");
    }
    r_.virtualSeconds = static_cast<double>(rtos_sim::now() - v0) / 1e6;
    // The host clears what is left: the history; one more request takes the
    // late repeats of answers out of the link's response queue.
    onTask([] {
      msgUtil_deleteSntLst();
      jsprResp r = iridGetJspr(kJsprOperationalState);
      iridFreeJspr(&r);
    });
    runMs(100);
    r_.heapEnd = xPortGetFreeHeapSize();
    r_.poolEnd = qspiRamBlockGetFreeSpace();
    if (r_.poolEnd != r_.poolStart) fail("the PSRAM pool did not come back");
    if (r_.heapEnd != r_.heapStart)
      fail("the kernel heap did not come back: " + std::to_string(r_.heapStart) + " then " +
           std::to_string(r_.heapEnd));
  }

 private:
  void fail(const std::string& what) {
    if (r_.error.empty())
      r_.error = what + " (at " + std::to_string(rtos_sim::now() / 1000) + " ms)";
  }

  bool waitOnline() {
    for (int i = 0; i < 3000 && !iridIsOnline(); ++i) runMs(10);
    return iridIsOnline() != 0;
  }

  std::uint32_t size() {
    return std::uniform_int_distribution<std::uint32_t>(1, o_.maxSize)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // ---- MO: at most two queued; each finishes delivered once or failed ----

  void stepMo() {
    if (moQueued_ < o_.messages && pending_.size() < 2) queueMo();
    // The history is looked at once a second: each look is a task.
    if (rtos_sim::now() < nextMoLook_) return;
    nextMoLook_ = rtos_sim::now() + 1000000;
    for (auto it = pending_.begin(); it != pending_.end();) {
      std::uint32_t status = 0;
      onTask([&] {
        if (MsgRecord* h = msgUtil_getSntMsg(it->storeId)) status = h->status;
      });
      if (status == 0) {
        ++it;
        continue;
      }
      const std::vector<std::int32_t>& t = told[it->storeId];
      const bool acked = std::count(t.begin(), t.end(), static_cast<std::int32_t>(it->storeId)) == 1;
      if (status == kMsgStatusFinal && acked) {
        // Delivered: the service must hold it, once.
        if (unclaimed_[it->bytes] <= 0) return fail("an acknowledged message never reached the service");
        --unclaimed_[it->bytes];
        ++r_.moDelivered;
      } else if (acked) {
        return fail("a message told delivered has status " + std::to_string(status));
      } else {
        ++r_.moFailed;
      }
      told.erase(it->storeId);
      it = pending_.erase(it);
      ++moFinished_;
    }
  }

  void queueMo() {
    const std::uint32_t n = size();
    const std::string bytes = withTrailer(randomBytes(rng_, n, moQueued_));
    std::uint32_t id = 0;
    onTask([&] {
      MsgRecord* r = msgUtil_createMsg(static_cast<std::uint32_t>(bytes.size()), 0, 0);
      if (r == nullptr) return;
      if (msgUtil_writeRamBlock(r->psramBlock, 0, bytes.data(),
                                static_cast<std::uint32_t>(bytes.size())) !=
          static_cast<std::int32_t>(bytes.size())) {
        msgUtil_discard(r);
        vPortFree(r);
        return;
      }
      r->topic = kTopic;
      r->callback = onOutcome;
      id = r->id;
      msgUtil_addMoMsg(r);
    });
    if (id == 0) return fail("an MO message could not be made");
    pending_.push_back(Mo{id, bytes});
    ++moQueued_;
    ++r_.moQueued;
    r_.payloadBytes += n;
  }

  void scanDeliveries() {
    for (; seenDelivered_ < modem_.delivered.size(); ++seenDelivered_) {
      const std::string& bytes = modem_.delivered[seenDelivered_].bytes;
      bool known = false;
      for (const Mo& m : pending_) known = known || m.bytes == bytes;
      if (!known) return fail("the service got bytes of no message being sent");
      ++unclaimed_[bytes];
    }
  }

  // ---- MT: one at a time, each arrives once, whole, unless its trailer is bad ----

  void stepMt() {
    if (!mt_.lines.empty()) {
      checkMt();
      return;
    }
    // The service's messages go to the modem only once it is on the network.
    if (mtSentCount_ >= o_.messages || !iridIsOnline()) return;
    const std::uint32_t n = size();
    mt_ = Mt{};
    mt_.bytes = withTrailer(randomBytes(rng_, n, 0x80000000u | mtSentCount_));
    mt_.bad = chance(0.1);
    if (mt_.bad) mt_.bytes.back() = static_cast<char>(mt_.bytes.back() ^ 0x21);
    ++mtSentCount_;
    ++r_.mtSent;
    r_.payloadBytes += n;
    if (mt_.bad) ++r_.mtBadTrailer;
    sendMt();
  }

  void sendMt() {
    static const std::size_t kSegments[] = {1446, 1000, 333};
    std::vector<std::string> lines =
        FakeModem::mtLines(kTopic, mtId_, mt_.bytes, kSegments[rng_() % 3]);
    mtId_ = (mtId_ + 1) & 0xFF;
    if (lines.size() > 3 && chance(0.1)) std::reverse(lines.begin() + 1, lines.end() - 1);
    if (chance(0.1)) lines.insert(lines.begin() + 1, lines[1]);
    mt_.last = lines.back();
    mt_.lines = lines;
    mt_.powerUps = modem_.powerUps;
    mt_.doneAt = 0;
    sentScan_ = modem_.sentLines.size();
    modem_.sendLines(lines);
  }

  void checkMt() {
    if (mt_.doneAt == 0) {
      for (; sentScan_ < modem_.sentLines.size(); ++sentScan_) {
        const auto& [t, line] = modem_.sentLines[sentScan_];
        if (line == mt_.last)
          mt_.doneAt = t + static_cast<rtos_sim::Time>(static_cast<double>(line.size() + 1) * kCharUs) +
                       1000000;
      }
    }
    std::string got;
    bool arrived = false;
    if (msgUtil_getMtCount() != 0) onTask([&] {
      if (MsgRecord* h = msgUtil_getMtMsgHead()) {
        got.resize(h->length);
        msgUtil_readRamBlock(h->psramBlock, 0, got.data(), h->length);
        arrived = true;
        msgUtil_deleteMtMsg(h);
      }
    });
    if (arrived) {
      if (mt_.bad) return fail("an MT message with a bad trailer reached the host");
      if (got != mt_.bytes) return fail("an MT message reached the host changed");
      ++r_.mtReceived;
      ++mtDone_;
      mt_ = Mt{};
      return;
    }
    if (modem_.powerUps != mt_.powerUps || !iridIsOnline()) {
      // The modem went down before the message was through: the service
      // sends it again, whole, with a new id, once the modem is back.
      mt_.powerUps = -1;
      if (iridIsOnline()) sendMt();
      return;
    }
    if (mt_.doneAt != 0 && rtos_sim::now() > mt_.doneAt) {
      if (!mt_.bad) return fail("an MT message was lost");
      ++mtDone_;
      mt_ = Mt{};
    }
  }

  // ---- faults ----

  void injectFaults() {
    // Late repeats of the modem's answers and reports.
    for (; repeatScan_ < modem_.sentLines.size(); ++repeatScan_) {
      const std::string line = modem_.sentLines[repeatScan_].second;
      if ((line.rfind("200 messageOriginate ", 0) == 0 ||
           line.rfind("299 messageOriginateStatus", 0) == 0) &&
          chance(0.2)) {
        FakeModem* m = &modem_;
        rtos_sim::scheduleIsr(rtos_sim::now() + 1000000, [m, line] {
          if (m->powered) m->sendLine(line);
        });
      }
    }
    // One fault for about one message in six, at a random moment.
    if (!chance(0.0005)) return;
    switch (rng_() % 5) {
      case 0:
        ++r_.restarts;
        iridiumRestart();
        break;
      case 1:
        modem_.moStatus.push_back("segment_timeout");
        break;
      case 2:
        modem_.nextRequestOutside = true;
        break;
      case 3: {
        static const std::size_t kSizes[] = {1447, 1000, 512, 1680};
        modem_.segmentSize = kSizes[rng_() % 4];
        break;
      }
      case 4:
        if (!pending_.empty()) {
          const std::uint32_t id = pending_.back().storeId;
          onTask([id] {
            if (MsgRecord* r = msgUtil_getMoMsg(id)) msgUtil_deleteMoMsg(r, kMsgStatusDeleted);
          });
        }
        break;
    }
  }

  const Options& o_;
  Result& r_;
  std::mt19937 rng_;
  FakeModem modem_;
  std::vector<Mo> pending_;
  std::map<std::string, int> unclaimed_;  // delivered, not yet matched
  std::size_t seenDelivered_ = 0;
  std::uint32_t moQueued_ = 0;
  std::uint32_t moFinished_ = 0;
  Mt mt_;
  int mtId_ = 0;
  std::uint32_t mtSentCount_ = 0;
  std::uint32_t mtDone_ = 0;
  std::size_t sentScan_ = 0;
  std::size_t repeatScan_ = 0;
  rtos_sim::Time nextMoLook_ = 0;
};

}  // namespace

Result run(const Options& options) {
  Result result;
  const auto t0 = std::chrono::steady_clock::now();
  rtos_sim::reset();
  hal_sim::resetForTest();
  modem_fakes::resetCollaborators();
  if (osKernelInitialize() != osOK) {
    result.error = "no kernel";
    return result;
  }
  {
    Driver driver(options, result);
    driver.run();
  }
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return result;
}

}  // namespace soak
