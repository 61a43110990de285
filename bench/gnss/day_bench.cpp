// A day of virtual time on the whole board with every world device of the
// table at its embedded default (the receivers streaming at 1 Hz, the
// modem, the host): wall time, and where it goes: the world process's own
// CPU, the board process's CPU (reaped at power off), and the board/world
// traffic.
//
// `gnss_day_bench --hours N` runs N hours once and prints the figures, for a
// profile under callgrind (--trace-children=yes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "board.h"
#include "flashimg.h"
#include "world.h"
#include "world_devices.h"

int fw_main();

namespace {

std::string freshState() {
  char tmpl[] = "/tmp/orbita-gnss-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string error;
  flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
  return dir;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct DayFigures {
  double wall = 0, worldCpu = 0, boardCpu = 0;
  world::Traffic traffic;
  std::string error;
};

DayFigures runHours(std::uint64_t hours) {
  board::firmwareEntry = fw_main;
  const std::string dir = freshState();
  DayFigures f;
  const double world0 = cpuSeconds(RUSAGE_SELF);
  const double board0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  {
    world::Options o;
    o.stateDir = dir;
    o.livelockWallMs = 600000;
    world::Devices devices;
    world::World w(o);
    devices.attachTo(w);
    w.powerOn();
    w.advance(hours * 3600 * world::kSec);
    f.traffic = w.traffic();
    if (!w.error().empty() || w.bootCount() != 1) f.error = "board failed: " + w.error();
    w.powerOff();
  }
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.worldCpu = cpuSeconds(RUSAGE_SELF) - world0;
  f.boardCpu = cpuSeconds(RUSAGE_CHILDREN) - board0;
  std::filesystem::remove_all(dir);
  return f;
}

void BM_DayWithReceiversStreaming(benchmark::State& state) {
  DayFigures f;
  for (auto _ : state) {
    f = runHours(24);
    if (!f.error.empty()) {
      state.SkipWithError(f.error.c_str());
      return;
    }
  }
  state.counters["virtual_per_wall"] = 24 * 3600 / f.wall;
  state.counters["world_cpu_s"] = f.worldCpu;
  state.counters["board_cpu_s"] = f.boardCpu;
  state.counters["msgs_to_board"] = static_cast<double>(f.traffic.messagesToBoard);
  state.counters["msgs_from_board"] = static_cast<double>(f.traffic.messagesFromBoard);
  state.counters["frames_to_board"] = static_cast<double>(f.traffic.framesToBoard);
}
BENCHMARK(BM_DayWithReceiversStreaming)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hours") {
    const DayFigures f = runHours(std::strtoull(argv[2], nullptr, 10));
    std::printf(
        "wall %.2f s, world cpu %.2f s, board cpu %.2f s, frames to/from board %llu/%llu, "
        "messages to/from board %llu/%llu %s\n",
        f.wall, f.worldCpu, f.boardCpu, static_cast<unsigned long long>(f.traffic.framesToBoard),
        static_cast<unsigned long long>(f.traffic.framesFromBoard),
        static_cast<unsigned long long>(f.traffic.messagesToBoard),
        static_cast<unsigned long long>(f.traffic.messagesFromBoard), f.error.c_str());
    return f.error.empty() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
