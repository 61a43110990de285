// The whole board in fast mode: boot the terminal's firmware and let it idle
// for an hour and for a day of virtual time; and the cost of one AT command
// round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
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

// Boots the terminal and lets it idle for `state.range(0)` seconds of
// virtual time.
void BM_BootAndIdle(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  const auto idleSec = static_cast<std::uint64_t>(state.range(0));
  double virtualSec = 0, wallSec = 0;
  std::string failure;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshState();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    {
      world::Options o;
      o.stateDir = dir;
      o.livelockWallMs = 600000;  // an idle board answers a day's grant in one go
      world::World w(o);
      world::HostPort host;
      w.attach(board::kHostUart, &host);
      w.powerOn();
      w.advance(idleSec * world::kSec);
      if (!w.error().empty() || w.bootCount() != 1) failure = "board failed: " + w.error();
    }
    wallSec += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    virtualSec += static_cast<double>(idleSec);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["virtual_per_wall"] = virtualSec / wallSec;
}
BENCHMARK(BM_BootAndIdle)
    ->ArgName("virtual_s")
    ->Arg(3600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// A whole idle day: the figure to hold under 2 s of wall time.
BENCHMARK(BM_BootAndIdle)
    ->ArgName("virtual_s")
    ->Arg(24 * 3600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
