// The NMEA 2000 output's processor time per frame: the framing alone, and
// the task's passes with and without the rings (in-process on the GNSS
// module's rig, the host port a fake that keeps the bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Tavik-GNSS-store.h"
#include "Tavik-GNSS.h"
#include "fakes.h"
#include "marine/can-receive.h"
#include "marine/nmea2000.h"

namespace {

// One frame: the record, its Base64 line, the port's copy (a fake).
void BM_N2kSendFrame(benchmark::State& state) {
  gnss_test::freshGnss();
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    gnssSendCanPacket(0x09F80101, data);
    if (gnss_test::fakes().hostOut.size() > 1 << 20) gnss_test::fakes().hostOut.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_N2kSendFrame);

// Passes of a running node over 10 s with a valid fix, per frame sent.
void BM_N2kPassPerFrame(benchmark::State& state) {
  const bool rings = state.range(0) != 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gnss_test::freshGnss();
    gnss_test::fakes().config.errorCircle = rings;
    gnss_test::fakes().config.errorLimitCircle = rings;
    canReceiveCreateQueue();
    GnssFix f{};
    f.rmcValid = f.ggaValid = 1;
    f.latitude = 44.6488f;
    f.longitude = -63.5752f;
    f.time = gnssTimeFromUtc(1705147200);
    f.hdop = 0.7f;
    apntFixData = f;
    gnssFixData = f;
    const std::string l = [] {
      const CanFrame c{.id = 0x18EAFF23, .length = 8, .data = {0x00, 0xEE, 0x00}};
      uint8_t out[kCanLineSize];
      canEncodeLine(c, out);
      return std::string(reinterpret_cast<char*>(out), sizeof out);
    }();
    canReceiveProcess(l.c_str(), static_cast<uint32_t>(l.size()));
    N2kSchedule s;
    state.ResumeTiming();
    for (uint32_t now = 100000; now < 110000; now += 100) gnssNmea2000Pass(s, now);
    state.PauseTiming();
    frames += gnss_test::fakes().hostOut.size() / kCanLineSize;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["frames_per_10s"] =
      static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_N2kPassPerFrame)->Arg(0)->Arg(1)->ArgName("rings");

}  // namespace

BENCHMARK_MAIN();
