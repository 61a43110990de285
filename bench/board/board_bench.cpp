// The whole board in fast mode: boot the terminal's firmware and let it idle
// for an hour and for a day of virtual time; the cost of one AT command round
// trip and the board/world traffic it takes; 1000 commands as a scenario;
// what one wake of a task sleeping 5 ms at a time costs the board.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "board.h"
#include "cmsis_os2.h"
#include "flashimg.h"
#include "scenario.h"
#include "world.h"
#include "world_devices.h"

int fw_main();

namespace {

std::string freshState() {
  char tmpl[] = "/tmp/orbita-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string error;
  flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
  return dir;
}

// Powers the terminal up with the world's devices and waits for its banner.
void bootToBanner(world::World& w, world::Devices& devices) {
  devices.attachTo(w);
  const world::HostPort& host = devices.host();
  w.powerOn();
  w.runUntil(w.now() + 60 * world::kSec,
             [&] { return host.output().find("Quenmar Orbita\r") != std::string::npos; });
}

// Frames (socket writes) and messages each way, per command.
void reportTraffic(benchmark::State& state, const world::Traffic& before,
                   const world::Traffic& after, std::uint64_t commands) {
  if (commands == 0) return;
  const auto per = [commands](std::uint64_t a, std::uint64_t b) {
    return static_cast<double>(a - b) / static_cast<double>(commands);
  };
  state.counters["frames_to_board"] = per(after.framesToBoard, before.framesToBoard);
  state.counters["frames_from_board"] = per(after.framesFromBoard, before.framesFromBoard);
  state.counters["msgs_to_board"] = per(after.messagesToBoard, before.messagesToBoard);
  state.counters["msgs_from_board"] = per(after.messagesFromBoard, before.messagesFromBoard);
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
      world::Devices devices;
      world::World w(o);
      devices.attachTo(w);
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
    world::Devices devices;
    world::World w(o);
    bootToBanner(w, devices);
    world::HostPort& host = devices.host();
    const world::Traffic before = w.traffic();
    std::uint64_t commands = 0;
    for (auto _ : state) {
      const std::size_t from = host.output().size();
      host.send(w, "AT+CGMI\r");
      const world::Watch watch = host.watchFor("OK\r", from);
      const bool ok = w.runUntil(
          w.now() + world::kSec,
          [&] { return host.output().find("OK\r", from) != std::string::npos; }, &watch);
      if (!ok || host.output().find("OK\r", from) == std::string::npos) {
        state.SkipWithError("no reply");
        break;
      }
      ++commands;
    }
    reportTraffic(state, before, w.traffic(), commands);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtCommandRoundTrip)->Unit(benchmark::kMicrosecond);

// 1000 commands and their replies as a scenario runs them (the banner is
// awaited before the clock starts).
void BM_ThousandAtCommandsInAScenario(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += "send AT+CGMI\\r\nexpect +CGMI: Quenmar Orbita\\rOK\\r within 1s\n";
  scenario::Script script;
  std::string error;
  if (!scenario::parse(text, &script, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshState();
    {
      world::Options o;
      o.stateDir = dir;
      world::Devices devices;
      world::World w(o);
      bootToBanner(w, devices);
      scenario::Runner runner(w, devices, nullptr);
      const world::Traffic before = w.traffic();
      state.ResumeTiming();
      const bool ok = runner.run(script);
      state.PauseTiming();
      if (!ok) state.SkipWithError(("scenario failed: " + w.error()).c_str());
      reportTraffic(state, before, w.traffic(), 1000);
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandAtCommandsInAScenario)->Unit(benchmark::kMillisecond)->Iterations(3);

// A sampling task that does next to nothing every 5 ms, beside the
// terminal's own tasks: the cost of its wakes is what the board spends over
// the same time without it.
std::uint64_t g_wakes = 0;  // in the board process

void fiveMsTask(void*) {
  std::uint32_t wake = osKernelGetTickCount();
  for (;;) {
    wake += 5;
    (void)osDelayUntil(wake);
    ++g_wakes;
  }
}

int fwWithFiveMsTask() {
  osKernelInitialize();
  osThreadAttr_t attr{};
  attr.name = "bench5ms";
  attr.priority = osPriorityAboveNormal;
  attr.stack_size = 1024;
  osThreadNew(fiveMsTask, nullptr, &attr);
  return fw_main();
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct RunCost {
  double wall = 0, boardCpu = 0;
  std::string failure;
};

// The board idle for `seconds` of virtual time (no receivers: the wakes are
// most of what it does), its wall time and its CPU time.
RunCost idleBoard(int (*entry)(), std::uint64_t seconds) {
  board::firmwareEntry = entry;
  const std::string dir = freshState();
  RunCost c;
  const double cpu0 = childCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  {
    world::Options o;
    o.stateDir = dir;
    o.livelockWallMs = 600000;
    world::Devices devices;
    world::World w(o);
    devices.attachTo(w);
    w.powerOn();
    scenario::Script dark;
    std::string error;
    scenario::parse("receiver stl off\nreceiver m10 off\n", &dark, &error);
    scenario::Runner runner(w, devices, nullptr);
    if (!runner.run(dark)) c.failure = "scenario failed: " + w.error() + error;
    w.advance(seconds * world::kSec);
    if (!w.error().empty() || w.bootCount() != 1) c.failure = "board failed: " + w.error();
    w.powerOff();
  }
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.boardCpu = childCpuSeconds() - cpu0;
  std::filesystem::remove_all(dir);
  return c;
}

// ns of board CPU and of wall time per wake of the 5 ms task, against the
// same idle run without it.
void BM_FiveMsTaskWakes(benchmark::State& state) {
  const auto seconds = static_cast<std::uint64_t>(state.range(0));
  RunCost with, without;
  for (auto _ : state) {
    without = idleBoard(fw_main, seconds);
    with = idleBoard(fwWithFiveMsTask, seconds);
    if (!with.failure.empty() || !without.failure.empty()) {
      state.SkipWithError((with.failure + without.failure).c_str());
      return;
    }
  }
  const double wakes = static_cast<double>(seconds) * 200.0;
  state.counters["wakes"] = wakes;
  state.counters["board_cpu_ns_per_wake"] = (with.boardCpu - without.boardCpu) / wakes * 1e9;
  state.counters["wall_ns_per_wake"] = (with.wall - without.wall) / wakes * 1e9;
  state.counters["board_cpu_s"] = with.boardCpu;
  state.counters["board_cpu_s_without"] = without.boardCpu;
}
BENCHMARK(BM_FiveMsTaskWakes)
    ->ArgName("virtual_s")
    ->Arg(3600)
    ->Arg(24 * 3600)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
