#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "rtos_sim.h"

namespace msgstore_test {

void onTask(const std::function<void()>& fn, std::uint32_t limitMs) {
  ASSERT_TRUE(runOnTask(fn, limitMs)) << "task did not finish within " << limitMs << " ms";
}

void advanceMs(std::uint64_t ms) { rtos_sim::runFor(ms * rtos_sim::kUsPerTick); }

std::string checkQueue(const MsgQueueHeader& q, const char* name) {
  std::ostringstream err;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  const MsgRecord* prev = nullptr;
  for (const MsgRecord* r = q.head; r != nullptr; r = r->next) {
    if (r->queue != &q) {
      err << name << ": record " << r->id << " names another queue";
      return err.str();
    }
    if (r->prev != prev) {
      err << name << ": record " << r->id << " has a wrong back link";
      return err.str();
    }
    if (++count > q.count + 1) {
      err << name << ": more records linked than counted (" << q.count << ")";
      return err.str();
    }
    bytes += r->length;
    prev = r;
  }
  if (q.tail != prev) {
    err << name << ": tail is not the last record";
  } else if (count != q.count) {
    err << name << ": count " << q.count << " but " << count << " linked";
  } else if (bytes != q.bytes) {
    err << name << ": bytes " << q.bytes << " but members hold " << bytes;
  }
  return err.str();
}

std::string checkAllQueues() {
  const std::pair<const MsgQueueHeader*, const char*> all[] = {
      {&moMsgLst, "moMsgLst"},       {&mtMsgLst, "mtMsgLst"},
      {&cdmMsgLst, "cdmMsgLst"},     {&bleMoMsgLst, "bleMoMsgLst"},
      {&bleMtMsgLst, "bleMtMsgLst"}, {&sntMsgLst, "sntMsgLst"}};
  for (const auto& [q, name] : all) {
    std::string e = checkQueue(*q, name);
    if (!e.empty()) {
      return e;
    }
  }
  return "";
}

std::vector<std::uint32_t> idsOf(const MsgQueueHeader& q) {
  std::vector<std::uint32_t> ids;
  for (const MsgRecord* r = q.head; r != nullptr; r = r->next) {
    ids.push_back(r->id);
  }
  return ids;
}

std::size_t heapFree() { return xPortGetFreeHeapSize(); }

std::uint32_t poolFree() { return qspiRamBlockGetFreeSpace(); }

MsgRecord* makeMessage(std::span<const std::uint8_t> payload, std::uint8_t priority,
                       std::uint32_t topic) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  MsgRecord* r = msgUtil_createMsg(n + 2, priority, 0);
  if (r == nullptr) {
    return nullptr;
  }
  std::vector<std::uint8_t> framed(payload.begin(), payload.end());
  framed.resize(n + 2);
  msgUtil_AppendCrc(framed.data(), n);
  if (msgUtil_writeRamBlock(r->psramBlock, 0, framed.data(), n + 2) != static_cast<int>(n + 2)) {
    msgUtil_discard(r);
    vPortFree(r);
    return nullptr;
  }
  r->topic = topic;
  return r;
}

void emptyEverything() {
  msgUtil_deleteMoLst(0);
  msgUtil_deleteMtLst();
  msgUtil_deleteCdmLst();
  msgUtil_deleteMoBleLst();
  msgUtil_deleteMtBleLst();
  msgUtil_deleteSntLst();
}

void Store::SetUp() {
  freshKernel();
  onTask([] {
    msgUtil_init();
    // The pool's first descriptor and mutex stay for good: make them now so
    // that they belong to the starting figures.
    qspiRamBlockFree(qspiRamBlockAlloc(1));
  });
  heapBase_ = heapFree();
  poolBase_ = poolFree();
}

void Store::TearDown() {
  EXPECT_EQ(checkAllQueues(), "");
  onTask(emptyEverything);
  EXPECT_EQ(checkAllQueues(), "");
  EXPECT_EQ(poolFree(), poolBase_) << "PSRAM blocks leaked";
  EXPECT_EQ(heapFree(), heapBase_) << "kernel heap leaked";
  EXPECT_EQ(doubles().psram.outsidePool, 0u) << "a copy left the pool";
  EXPECT_TRUE(doubles().kernelChecks.empty()) << "kernel check: " << doubles().kernelChecks.front();
}

}  // namespace msgstore_test

