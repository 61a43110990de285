// The messaging soak in process: the modem link with its pumps and the
// message store on the kernel stand-in, the scripted modem on UART4, and a
// driver in the host's place that queues MO messages of random sizes, takes
// delivery of MT messages, and injects faults: modem restarts in the middle
// of messages, late repeats of the modem's answers and reports, failed
// segments and refused ranges, MT messages with a bad trailer, repeated or
// reordered segments, deletes of queued messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace soak {

struct Options {
  std::uint32_t messages = 1000;     // in each direction
  std::uint32_t maxSize = 100000;    // payload bytes, 1 to this
  std::uint32_t seed = 1;
};

struct Result {
  std::uint32_t moQueued = 0;
  std::uint32_t moDelivered = 0;   // reached the service, acknowledged to the producer
  std::uint32_t moFailed = 0;      // reported failed (refused trailer, deleted, expired)
  std::uint32_t mtSent = 0;        // by the service, resends after a restart not counted
  std::uint32_t mtReceived = 0;    // reached the host's queue
  std::uint32_t mtBadTrailer = 0;  // sent with a bad trailer (never to arrive)
  std::uint32_t restarts = 0;
  std::uint64_t payloadBytes = 0;  // both directions
  std::size_t heapStart = 0, heapEnd = 0;
  std::uint32_t poolStart = 0, poolEnd = 0;
  double virtualSeconds = 0;
  double wallSeconds = 0;
  std::string error;  // the first broken promise, empty when every one held
};

// One soak; call once per process (the link keeps its state in statics).
Result run(const Options& options);

}  // namespace soak
