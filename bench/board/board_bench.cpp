// The whole board in fast mode: boot the terminal's firmware and let it idle
// for an hour of virtual time; and the cost of one AT command round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "world.h"

int fw_main();

namespace {

std::string freshState() {
  char tmpl[] = "/tmp/orbita-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string error;
  flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
  return dir;
}

void BM_BootAndIdleOneHour(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  double virtualSec = 0, wallSec = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshState();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    {
      world::Options o;
      o.stateDir = dir;
      world::World w(o);
      world::HostPort host;
      w.attach(board::kHostUart, &host);
      w.powerOn();
      w.advance(3600 * world::kSec);
      if (!w.error().empty() || w.bootCount() != 1)
        state.SkipWithError(("board failed: " + w.error()).c_str());
    }
    wallSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    virtualSec += 3600;
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["virtual_per_wall"] = virtualSec / wallSec;
}
BENCHMARK(BM_BootAndIdleOneHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AtCommandRoundTrip(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  const std::string dir = freshState();
  {
    world::Options o;
    o.stateDir = dir;
    world::World w(o);
    world::HostPort host;
    w.attach(board::kHostUart, &host);
    w.powerOn();
    w.runUntil(w.now() + 60 * world::kSec,
               [&] { return host.output().find("Quenmar Orbita") != std::string::npos; });
    for (auto _ : state) {
      const std::size_t from = host.output().size();
      host.send(w, "AT+CGMI\r");
      const bool ok = w.runUntil(w.now() + world::kSec, [&] {
        return host.output().find("OK\r", from) != std::string::npos;
      });
      if (!ok || host.output().find("OK\r", from) == std::string::npos) {
        state.SkipWithError("no reply");
        break;
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtCommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
