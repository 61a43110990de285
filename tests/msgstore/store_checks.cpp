/*
 * Checks the store's queues by walking their links, and builds records for tests to put in them. A
 * check returns its finding as text, empty when all agrees, so a test can compare it with "" and
 * print the reason on failure. The free-space figures are meant to be read before and after a
 * test, with the queues emptied in between, since queued records still hold memory.
 */
#include "store_checks.h"

#include <sstream>
#include <utility>

#include "FreeRTOS.h"
#include "main.h"

namespace msgstore_test {

void setUpCrcUnit() {
  hcrc.Instance = CRC;
  // Both defaults are switched off so that the polynomial, length and initial value below take
  // effect; the HAL would otherwise use its 32-bit CRC settings.
  hcrc.Init.DefaultPolynomialUse = DEFAULT_POLYNOMIAL_DISABLE;
  hcrc.Init.DefaultInitValueUse = DEFAULT_INIT_VALUE_DISABLE;
  hcrc.Init.GeneratingPolynomial = 0x1021;
  hcrc.Init.CRCLength = CRC_POLYLENGTH_16B;
  hcrc.Init.InitValue = 0;
  hcrc.Init.InputDataInversionMode = CRC_INPUTDATA_INVERSION_NONE;
  hcrc.Init.OutputDataInversionMode = CRC_OUTPUTDATA_INVERSION_DISABLE;
  hcrc.InputDataFormat = CRC_INPUTDATA_FORMAT_BYTES;
  HAL_CRC_Init(&hcrc);
}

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
    // Bounds the walk when too much is linked: with a count of 3, a fourth record passes here and
    // is reported as a count mismatch below, and a fifth stops the walk.
    if (++count > q.count + 1) {
      err << name << ": more records linked than counted (" << q.count << ")";
      return err.str();
    }
    bytes += r->length;
    prev = r;
  }
  // For an empty queue prev is still null, so the tail must be null and both totals 0.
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
      {&moMsgLst, "moMsgLst"},       {&mtMsgLst, "mtMsgLst"},       {&cdmMsgLst, "cdmMsgLst"},
      {&bleMoMsgLst, "bleMoMsgLst"}, {&bleMtMsgLst, "bleMtMsgLst"}, {&sntMsgLst, "sntMsgLst"}};
  for (const auto& [q, name] : all) {
    std::string e = checkQueue(*q, name);
    if (!e.empty()) {
      return e;
    }
  }
  return "";
}

// Follows next with no limit, so the links must already be sound; checkQueue() can confirm that
// first.
std::vector<std::uint32_t> idsOf(const MsgQueueHeader& q) {
  std::vector<std::uint32_t> ids;
  for (const MsgRecord* r = q.head; r != nullptr; r = r->next) {
    ids.push_back(r->id);
  }
  return ids;
}

std::size_t heapFree() {
  return xPortGetFreeHeapSize();
}

std::uint32_t poolFree() {
  return qspiRamBlockGetFreeSpace();
}

// The caller owns the returned record until it is queued; null means that creation or the copy
// failed and nothing is left to free.
MsgRecord* makeMessage(std::span<const std::uint8_t> payload, std::uint8_t priority,
                       std::uint32_t topic) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  MsgRecord* r = msgUtil_createMsg(n + 2, priority, 0);
  if (r == nullptr) {
    return nullptr;
  }
  std::vector<std::uint8_t> framed(payload.begin(), payload.end());
  // Makes room for the CRC behind the payload: 5 bytes become a 7-byte record.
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

}  // namespace msgstore_test
