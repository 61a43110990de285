// The modem link on the whole board against the world's modem model: wall
// time from power-on to the link connected (the topic list answered), and
// of a modem restart (a "systemEvent" with code 1) until it is connected
// again; the virtual time each stands for as a counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "modem_model.h"
#include "world.h"
#include "world_devices.h"

// Boots the firmware on a simulated board and times how long its modem link takes to come up,
// first from power-on and then after repeated modem restarts. Both benchmarks provision a state
// directory, set the firmware entry, attach the devices to a world and power it on. They then run
// the world until the modem model's request log shows enough answered topic lists. That log is the
// only sign of a connection used here.
int fw_main();

namespace {

using Clock = std::chrono::steady_clock;

std::string freshState() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/orbita-modem-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string error;
  flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
  return dir;
}

// Topic lists the modem has answered so far.
std::size_t topicListsAnswered(const modem::Modem& m) {
  std::size_t n = 0;
  for (const modem::Request& r : m.requests())
    n += r.name == "messageProvisioning" && r.answered == 200 ? 1 : 0;
  return n;
}

// `lists` is a running total since power-on, not a number of new answers. The wait ends after 60
// virtual seconds at the latest, so the count is checked again to tell success from a time-out.
bool runUntilConnected(world::World& w, const modem::Modem& m, std::size_t lists) {
  w.runUntil(w.now() + 60 * world::kSec, [&] { return topicListsAnswered(m) >= lists; });
  return topicListsAnswered(m) >= lists;
}

void PowerOnToConnected(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  double virtualMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshState();
    state.ResumeTiming();
    bool ok = false;
    {
      world::Options o;
      o.stateDir = dir;
      // Declared before the world, so destroyed after it.
      world::Devices devices;
      world::World w(o);
      devices.attachTo(w);
      const modem::Modem& m = devices.get<modem::Modem>("modem");
      w.powerOn();
      ok = runUntilConnected(w, m, 1);
      virtualMs += static_cast<double>(w.now()) / static_cast<double>(world::kMs);
    }
    // The world has already been torn down inside the timed part; only the directory's removal is
    // left out.
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    if (!ok) {
      state.SkipWithError("the link did not connect");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["virtual_ms"] = virtualMs / static_cast<double>(state.iterations());
}
BENCHMARK(PowerOnToConnected)->Unit(benchmark::kMillisecond)->Iterations(5);

void RestartToConnected(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  const std::string dir = freshState();
  {
    world::Options o;
    o.stateDir = dir;
    world::Devices devices;
    world::World w(o);
    devices.attachTo(w);
    modem::Modem& m = devices.get<modem::Modem>("modem");
    w.powerOn();
    // Power-on accounts for list 1, so the first restart waits for 2, the next for 3.
    std::size_t lists = 1;
    if (!runUntilConnected(w, m, lists)) state.SkipWithError("the link did not connect");
    double virtualMs = 0;
    for (auto _ : state) {
      const world::Time t0 = w.now();
      m.sendEvent(w, "systemEvent", "{\"code\":1}");
      if (!runUntilConnected(w, m, ++lists)) {
        state.SkipWithError("the link did not come back");
        break;
      }
      virtualMs += static_cast<double>(w.now() - t0) / static_cast<double>(world::kMs);
    }
    state.counters["virtual_ms_per_cycle"] = virtualMs / static_cast<double>(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(RestartToConnected)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
