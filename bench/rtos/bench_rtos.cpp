// Kernel stand-in costs: how fast virtual time runs for a thread that
// mostly sleeps, what one thread switch costs on the host, and the bare
// stack switch beneath it.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cmsis_os2.h"
#include "context.h"
#include "rtos_sim.h"

namespace {

constexpr std::uint64_t kHalfHourMs = 30ull * 60 * 1000;

std::uint32_t g_periodMs = 0;

void sleeper(void*) {
  for (;;) {
    osDelay(g_periodMs);
  }
}

// A thread waking every `period` ms for 30 minutes of virtual time.
void BM_HalfHourOfDelays(benchmark::State& state) {
  g_periodMs = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    rtos_sim::reset();
    osKernelInitialize();
    osThreadAttr_t attr{};
    attr.name = "sleeper";
    attr.stack_size = 1024;
    osThreadNew(sleeper, nullptr, &attr);
    state.ResumeTiming();
    rtos_sim::runFor(kHalfHourMs * rtos_sim::kUsPerTick);
  }
  // Virtual seconds per wall second.
  state.counters["virtual_per_wall"] = benchmark::Counter(
      static_cast<double>(kHalfHourMs) / 1000.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["wakeups"] = static_cast<double>(kHalfHourMs / g_periodMs);
}
BENCHMARK(BM_HalfHourOfDelays)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

osSemaphoreId_t g_ping, g_pong;
std::uint64_t g_rounds = 0;

constexpr std::uint64_t kRoundsPerTick = 1000;

// Plays kRoundsPerTick rounds, then sleeps a tick so that a run can end.
void pinger(void*) {
  for (;;) {
    for (std::uint64_t i = 0; i < kRoundsPerTick; ++i) {
      osSemaphoreRelease(g_ping);
      osSemaphoreAcquire(g_pong, osWaitForever);
      ++g_rounds;
    }
    osDelay(1);
  }
}

void ponger(void*) {
  for (;;) {
    osSemaphoreAcquire(g_ping, osWaitForever);
    osSemaphoreRelease(g_pong);
  }
}

// Two equal-priority threads handing a binary semaphore back and forth:
// each round is two thread switches on the host.
void BM_SemaphorePingPong(benchmark::State& state) {
  rtos_sim::reset();
  osKernelInitialize();
  g_ping = osSemaphoreNew(1, 0, nullptr);
  g_pong = osSemaphoreNew(1, 0, nullptr);
  osThreadNew(pinger, nullptr, nullptr);
  osThreadNew(ponger, nullptr, nullptr);
  std::uint64_t switches = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_rounds;
    rtos_sim::runFor(rtos_sim::kUsPerTick);
    switches += 2 * (g_rounds - before);
  }
  state.counters["switches_per_s"] =
      benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(switches));
}
BENCHMARK(BM_SemaphorePingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

rtos_ctx::Context g_benchSide, g_partner;

void partner(void*) {
  for (;;) {
    rtos_ctx::switchTo(g_partner, g_benchSide);
  }
}

// The floor under a thread switch: the stack switch alone, with no kernel
// work around it. Each iteration is two switches.
void BM_BareStackSwitch(benchmark::State& state) {
  if (g_partner.sp == nullptr && !rtos_ctx::makeStack(g_partner, 64 * 1024, partner, nullptr)) {
    state.SkipWithError("cannot map a stack");
    return;
  }
  for (auto _ : state) {
    rtos_ctx::switchTo(g_benchSide, g_partner);
  }
  state.counters["switches_per_s"] = benchmark::Counter(
      2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareStackSwitch);

}  // namespace

BENCHMARK_MAIN();
