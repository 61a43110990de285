// Flash operations per file-system change, through fileUtilAppLog / littlefs,
// the block device, the W25Q driver and the OCTOSPI stand-in on the chip
// model: reads (quad-read transfers), page programs and sector erases per
// rewrite of a 2 KB file and per appended log line, and the virtual time
// each takes at the datasheet's typical program and erase times.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "fileUtil.h"
#include "lfs-qspi-bd.h"
#include "rtos_sim.h"
#include "storage_rig.h"

namespace {

using storage_test::Memories;

struct Rig {
  Rig() {
    storage_test::freshStorage();
    mem = std::make_unique<Memories>();
    ok = storage_test::initVolumes(1) == 0;
  }
  std::unique_ptr<Memories> mem;
  bool ok = false;
};

void report(benchmark::State& state, const sim::W25qModel::Counters& a,
            const sim::W25qModel::Counters& b, rtos_sim::Time t0, rtos_sim::Time t1) {
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["reads"] = benchmark::Counter(static_cast<double>(b.reads - a.reads), avg);
  state.counters["readKiB"] =
      benchmark::Counter(static_cast<double>(b.readBytes - a.readBytes) / 1024, avg);
  state.counters["programs"] =
      benchmark::Counter(static_cast<double>(b.programs - a.programs), avg);
  state.counters["erases"] = benchmark::Counter(static_cast<double>(b.erases - a.erases), avg);
  state.counters["virtual_ms"] = benchmark::Counter(static_cast<double>(t1 - t0) / 1000.0, avg);
}

void BM_Rewrite2KFile(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("volumes did not come up");
    return;
  }
  std::string content(2048, 'a');
  storage_test::onTask([&] { storage_test::writeFile("/user.cfg", content); });
  const auto before = rig.mem->flash->counters();
  const rtos_sim::Time t0 = rtos_sim::now();
  unsigned n = 0;
  for (auto _ : state) {
    content[n++ % content.size()] ^= 1;
    bool ok = false;
    storage_test::onTask([&] { ok = storage_test::writeFile("/user.cfg", content); });
    if (!ok) {
      state.SkipWithError("rewrite failed");
      return;
    }
  }
  report(state, before, rig.mem->flash->counters(), t0, rtos_sim::now());
}
BENCHMARK(BM_Rewrite2KFile)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_AppendLogLine(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("volumes did not come up");
    return;
  }
  static const char kLine[] = "IMT: message 1234 sent, 340 bytes, signal 4";
  const auto before = rig.mem->flash->counters();
  const rtos_sim::Time t0 = rtos_sim::now();
  for (auto _ : state) {
    std::uint8_t r = 0;
    storage_test::onTask([&] { r = fileUtilAppLog(kLine, sizeof kLine - 1); });
    if (r != 1) {
      state.SkipWithError("log line dropped");
      return;
    }
  }
  report(state, before, rig.mem->flash->counters(), t0, rtos_sim::now());
}
BENCHMARK(BM_AppendLogLine)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
