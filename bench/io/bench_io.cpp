// Cost of the integrated I/O task: the channel logic of one 5 ms pass alone,
// and the whole task (pins, polled scan, channel logic) run for an hour of
// virtual time, as host CPU time per pass and as the share of one core that
// a pass every 5 ms takes.
#include <benchmark/benchmark.h>

#include <ctime>

#include "cmsis_os2.h"
#include "hal_sim.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-Disc-Io.h"
#include "io_fakes.h"
#include "rtos_sim.h"

namespace {

constexpr uint64_t kHourMs = 3600ull * 1000;
constexpr double kPassesPerHour = kHourMs / 5.0;

void configure() {
  io_fakes::reset();
  const uint8_t modes[4] = {kIoModeInIntChange, kIoModeCountChange, kIoModeVoltageInput,
                            kIoModeDigitalOutput};
  for (int ch = 0; ch < 4; ++ch) {
    io_fakes::config.channels[ch] = {.mode = modes[ch], .thres = 5.0f, .hyst = 1.0f, .filter = 3};
  }
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The channel model's share of a pass: four samples through the filter.
void BM_ChannelLogicPerPass(benchmark::State& state) {
  configure();
  tavDiscIoInit();
  tavDiscIoLoadConfiguration();
  uint32_t cycle = 0, n = 0;
  for (auto _ : state) {
    const uint32_t level = (n++ / 40) % 2 ? 1500 : 100;  // a 400 ms square wave
    for (uint32_t ch = 0; ch < 4; ++ch) {
      benchmark::DoNotOptimize(tavDiscIoProcessIp(ch, cycle, level, 1, 1));
    }
    cycle = cycle == 19 ? 0 : cycle + 1;
  }
}
BENCHMARK(BM_ChannelLogicPerPass);

// The task for an hour of virtual time with a 1 Hz square wave on every
// input; includes the kernel and HAL stand-ins' own work per pass.
void BM_IoTaskHour(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rtos_sim::reset();
    hal_sim::resetForTest();
    hal_sim::setOutputStopsRun(false);
    osKernelInitialize();
    configure();
    brioIntegIoInit();
    state.ResumeTiming();
    const double start = cpuSeconds();
    for (uint64_t s = 0; s < kHourMs / 500; ++s) {
      const uint16_t raw = s % 2 ? 1500 : 100;
      for (int input = 12; input <= 15; ++input) hal_sim::setAdcLevel(input, raw);
      rtos_sim::runFor(500 * rtos_sim::kUsPerTick);
    }
    cpu += cpuSeconds() - start;
    state.PauseTiming();
    brioIntegIoDeinit();
    state.ResumeTiming();
  }
  const double perPass = cpu / static_cast<double>(state.iterations()) / kPassesPerHour;
  state.counters["cpu_us_per_pass"] = perPass * 1e6;
  state.counters["core_share_pct"] = perPass / 0.005 * 100.0;
  state.counters["pulses_ch2"] = tavDiscIoGetIpPulseCount(1);
}
BENCHMARK(BM_IoTaskHour)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
