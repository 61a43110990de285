// The NMEA 2000 output's load: frames a second the terminal puts on the
// host port at 115200 baud with the error rings on and off (whole board,
// CAN adapter attached, 30 s of virtual time once the node is running).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "board.h"
#include "can_adapter.h"
#include "flashimg.h"
#include "scenario.h"
#include "world.h"
#include "world_devices.h"

// Declared outside the unnamed namespace below: inside it, the name would have internal linkage
// and would not refer to the firmware's own function.
int fw_main();

namespace {

// One flag sets both circles, so a run has either both rings or neither.
std::string userCfg(bool rings) {
  const char* on = rings ? "true" : "false";
  return std::string(R"({"GNSS": {"Enabled": true, "nmeaForwardEnabled": true, "apntMode": "STATIC",)"
                     R"( "apntKalmanFilter": "MARITIME", "apntSensitivity": "HIGH",)"
                     R"( "apntPowerSaving": "FAST", "apntHot": true},)"
                     R"( "Chart": {"epeScale": 2.0, "positionCompareTimer": 0, "errorCircle": )") +
         on + R"(, "errorLimitCircle": )" + on + "}}";
}

// Makes a new directory on each call, so no run starts from another's files; the caller removes
// it. mkdtemp writes the final name into tmpl, which must therefore be a writable array.
std::string freshState(bool rings) {
  char tmpl[] = "/tmp/orbita-n2k-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string device = flashimg::kDefaultDeviceCfg;
  const std::string off = "\"canFitted\": false";
  // The default text must contain this exact spelling: if find returned npos, replace would throw
  // std::out_of_range.
  device.replace(device.find(off), off.size(), "\"canFitted\": true");
  std::string error;
  flashimg::provisionStateDir(dir, device, error);
  auto image = flashimg::Image::open(dir, false, error);
  if (image && image->mount() == 0) {
    (void)image->writeFile("/user.cfg", userCfg(rings));
    (void)image->save(error);
  }
  return dir;
}

constexpr std::uint64_t kWindowSec = 30;

void BM_N2kFramesOnTheLine(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  const bool rings = state.range(0) != 0;
  double frames = 0, rapid = 0;
  std::string failure;
  for (auto _ : state) {
    const std::string dir = freshState(rings);
    {
      world::Options o;
      o.stateDir = dir;
      // Declared before the world, so it is destroyed after it.
      world::Devices devices;
      world::World w(o);
      devices.attachTo(w);
      w.powerOn();
      scenario::Script script;
      std::string error;
      // The window opens only after 129025 has been seen, so start-up is not averaged in.
      scenario::parse("host-device can\n"
                      "receiver stl pfom 3\n"
                      "expect-can 126993 within 90s\n"
                      "wait 20s\n"
                      "can request 60928 35\n"
                      "expect-can 129025 within 3s\n"
                      "wait 2s\n",
                      &script, &error);
      scenario::Runner runner(w, devices, nullptr);
      // Only noted here, so that the directory is still removed before the benchmark is skipped.
      if (!runner.run(script)) failure = "the node did not start: " + error;
      const auto& can = devices.get<sim::can::CanAdapter>("can");
      const world::Time from = w.now();
      w.advance(kWindowSec * world::kSec);
      for (const auto& seen : can.frames()) {
        // Drops frames from the script's own phase and those the terminal did not send.
        if (!seen.fromTerminal || seen.t < from) continue;
        frames += 1;
        if (sim::can::splitId(seen.frame.id).pgn == 129025) rapid += 1;
      }
    }
    std::filesystem::remove_all(dir);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  // The sums cover every iteration, hence the division by runs. For example, 1500 frames in one
  // run give 50 a second, and below 50 * 23 * 10 / 115200 * 100, about 10 percent.
  const double perSec = frames / runs / kWindowSec;
  state.counters["frames_per_s"] = perSec;
  // 23 bytes a line, 10 bits a byte.
  state.counters["line_use_pct"] = perSec * 23 * 10 / 115200 * 100;
  state.counters["pgn129025_per_s"] = rapid / runs / kWindowSec;
}
// One iteration is enough, as the counters rest on virtual time, not on the measured time.
BENCHMARK(BM_N2kFramesOnTheLine)->Arg(0)->Arg(1)->ArgName("rings")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
