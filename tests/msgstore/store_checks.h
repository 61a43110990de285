// Checks and helpers over the store's public state, for every in-process run
// of the store (with the test doubles or with the real PSRAM path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "msgstore/msgUtil.h"

namespace msgstore_test {

// Sets the CRC unit (hcrc) up as the peripheral layer does: CRC-16/XMODEM
// over bytes.
void setUpCrcUnit();

// Every header's links, count, bytes and membership agree; describes the
// first disagreement, or returns "".
std::string checkQueue(const MsgQueueHeader& q, const char* name);
std::string checkAllQueues();

// Ids of a queue from head to tail.
std::vector<std::uint32_t> idsOf(const MsgQueueHeader& q);

// Kernel heap free bytes / pool free bytes.
std::size_t heapFree();
std::uint32_t poolFree();

// Makes a record holding `payload` followed by its CRC, in no queue.
MsgRecord* makeMessage(std::span<const std::uint8_t> payload, std::uint8_t priority,
                       std::uint32_t topic);

// Empties every queue and the history (task context).
void emptyEverything();

}  // namespace msgstore_test
