// The full messaging soak: 1000 messages of 1 to 100000 bytes each way under
// faults (tests/soak/soak_run.h), with the figures of the run: what was
// delivered and what failed, the heap and pool before and after, virtual
// and wall time, and the wall time per message.
//   modem_soak_bench [MESSAGES [SEED]]
#include <cstdio>
#include <cstdlib>

#include "soak_run.h"

int main(int argc, char** argv) {
  soak::Options o;
  if (argc > 1) o.messages = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) o.seed = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const soak::Result r = soak::run(o);
  std::printf("messaging soak, %u messages each way, seed %u\n", o.messages, o.seed);
  std::printf("  MO: %u queued, %u delivered once, %u reported failed\n", r.moQueued,
              r.moDelivered, r.moFailed);
  std::printf("  MT: %u sent, %u received whole, %u with a bad trailer refused\n", r.mtSent,
              r.mtReceived, r.mtBadTrailer);
  std::printf("  modem restarts injected: %u; payload %llu bytes\n", r.restarts,
              static_cast<unsigned long long>(r.payloadBytes));
  std::printf("  kernel heap free %zu -> %zu, PSRAM pool free %u -> %u\n", r.heapStart, r.heapEnd,
              r.poolStart, r.poolEnd);
  const double messages = static_cast<double>(r.moQueued + r.mtSent);
  std::printf("  virtual %.0f s, wall %.1f s, wall per message %.1f ms\n", r.virtualSeconds,
              r.wallSeconds, messages > 0 ? r.wallSeconds * 1000.0 / messages : 0.0);
  std::printf("  %s\n", r.error.empty() ? "every promise held" : r.error.c_str());
  return r.error.empty() ? 0 : 1;
}
