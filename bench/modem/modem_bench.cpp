// The modem link's costs on this machine:
// - PowerCycleToConnected: one restart of the modem (power-down, the two
//   seconds off, boot, API negotiation, identity, SIM, active state, topic
//   list) until the link is online again, on the kernel stand-in against the
//   scripted modem; wall time per cycle, with the virtual time it stands for
//   as a counter. The first start from power-on is reported as counters of
//   the first run.
// - Framer: the framer alone cutting lines of a given length out of its
//   ring, the sink copying each into a static buffer as the link's sink
//   copies it into its heap block; time per line and bytes per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "fake_modem.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "modem/Tavik-Iridium-9770-jspr.h"
#include "rtos_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

void runMs(std::uint64_t ms) {
  const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}

bool runUntilOnline(std::uint64_t limitMs) {
  for (std::uint64_t t = 0; t < limitMs && !iridIsOnline(); t += 10) runMs(10);
  return iridIsOnline() != 0;
}

modem_fakes::FakeModem* modem = nullptr;
double coldWallMs = 0;
double coldVirtualMs = 0;

// The link keeps its state in statics as on the MCU: one terminal for the
// whole process, started once.
bool startOnce() {
  static bool ok = [] {
    rtos_sim::reset();
    hal_sim::resetForTest();
    modem_fakes::resetCollaborators();
    static modem_fakes::FakeModem m;
    modem = &m;
    if (osKernelInitialize() != osOK) return false;
    const auto t0 = Clock::now();
    const rtos_sim::Time v0 = rtos_sim::now();
    iridiumInit(&huart4, nullptr, 1);
    const bool online = runUntilOnline(30000);
    coldWallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    coldVirtualMs = static_cast<double>(rtos_sim::now() - v0) / 1000.0;
    return online;
  }();
  return ok;
}

void PowerCycleToConnected(benchmark::State& state) {
  if (!startOnce()) {
    state.SkipWithError("the link did not connect");
    return;
  }
  double virtualMs = 0;
  const std::size_t linesBefore = modem->received.size();
  for (auto _ : state) {
    const rtos_sim::Time v0 = rtos_sim::now();
    iridiumRestart();
    // Until the link is down, then until it is back.
    for (int i = 0; i < 500 && iridIsOnline(); ++i) runMs(10);
    if (!runUntilOnline(30000)) {
      state.SkipWithError("the link did not come back");
      return;
    }
    virtualMs += static_cast<double>(rtos_sim::now() - v0) / 1000.0;
  }
  state.counters["virtual_ms_per_cycle"] = virtualMs / static_cast<double>(state.iterations());
  state.counters["cold_start_wall_ms"] = coldWallMs;
  state.counters["cold_start_virtual_ms"] = coldVirtualMs;
  state.counters["lines_to_modem_per_cycle"] =
      static_cast<double>(modem->received.size() - linesBefore) /
      static_cast<double>(state.iterations());
}
BENCHMARK(PowerCycleToConnected)->Unit(benchmark::kMillisecond);

std::uint8_t lineCopy[kJsprMaxLine];
bool copyLine(void*, const std::uint8_t* ring, std::uint32_t start, std::uint32_t length) {
  jsprRingCopy(ring, start, length, lineCopy);
  benchmark::DoNotOptimize(lineCopy);
  return true;
}

// A ring tiled with lines of `length` bytes each (terminator included; the
// lengths divide the ring's 5280 bytes, so the lines run on across the
// wrap), the write position moving on by one line per wake-up.
void Framer(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const std::string head = "299 messageTerminateSegment {\"topic_id\":244,\"data\":\"";
  std::string line = head + std::string(length - head.size() - 3, 'Q') + "\"}\r";
  std::vector<std::uint8_t> ring(kJsprRingSize);
  for (std::size_t i = 0; i < ring.size(); ++i)
    ring[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  JsprFramer f;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::uint32_t write = 0;
  for (auto _ : state) {
    // One wake-up's worth: the DMA moved on by one line.
    write = static_cast<std::uint32_t>((write + length) % kJsprRingSize);
    const JsprFrameResult r = jsprFrame(f, ring.data(), write, copyLine, nullptr);
    lines += r.delivered;
    bytes += length;
  }
  if (lines + 1 < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("lines lost");
  state.counters["lines"] = static_cast<double>(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(Framer)->Arg(66)->Arg(165)->Arg(1056)->Arg(2640);

}  // namespace

BENCHMARK_MAIN();
