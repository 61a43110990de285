// The host binary write on the whole board: a 100000-byte +IMTWB payload
// from READY to its answer, in virtual time, as a fraction of what the host
// line itself takes for the payload and its CRC (ten bit times a byte): at
// 115200 baud, and in 9603 emulation at 19200 with every byte echoed.
// Counters: line_fraction (1.0 = the line's own time), virtual_s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "satellite_service.h"
#include "world.h"
#include "world_devices.h"

int fw_main();

namespace {

constexpr std::uint32_t kPayload = 100000;

std::string freshState(const char* userCfg) {
  char tmpl[] = "/tmp/orbita-host-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string error;
  flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
  if (userCfg != nullptr) {
    std::unique_ptr<flashimg::Image> img = flashimg::Image::open(dir, false, error);
    if (img && img->mount() == 0 && img->writeFile("/user.cfg", userCfg) == 0) img->save(error);
  }
  return dir;
}

bool waitFor(world::World& w, world::HostPort& host, const std::string& text, std::size_t from,
             world::Time within) {
  const world::Watch watch = host.watchFor(text, from);
  const auto seen = [&] { return host.output().find(text, from) != std::string::npos; };
  w.runUntil(w.now() + within, seen, &watch);
  return seen();
}

void binaryWrite(benchmark::State& state, std::uint32_t baud, const char* userCfg) {
  board::firmwareEntry = fw_main;
  std::string payload(kPayload, '\0');
  for (std::uint32_t i = 0; i < kPayload; ++i) payload[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  // The host's trailer, as the satellite service checks it.
  payload = modem::withCrc(payload);
  const double lineSeconds = static_cast<double>(payload.size()) * 10.0 / baud;
  double fraction = 0;
  double virtualS = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = freshState(userCfg);
    bool ok = false;
    {
      world::Options o;
      o.stateDir = dir;
      world::Devices devices;
      world::World w(o);
      devices.attachTo(w);
      world::HostPort& host = devices.host();
      host.line.baud = baud;
      w.powerOn();
      // The modem's topics must be known before a write is taken.
      w.advance(20 * world::kSec);
      std::size_t from = host.output().size();
      host.send(w, "AT+IMTWB=244,100000\r");
      ok = waitFor(w, host, "+IMTWB: READY\r", from, world::kSec);
      state.ResumeTiming();
      const world::Time start = w.now();
      from = host.output().size();
      host.send(w, payload);
      ok = ok && waitFor(w, host, "OK\r", from, 200 * world::kSec) &&
           host.output().find("+IMTWB: 1\r", from) != std::string::npos;
      const double took = static_cast<double>(w.now() - start) / world::kSec;
      state.PauseTiming();
      fraction += lineSeconds / took;
      virtualS += took;
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the write was not answered with its id");
      break;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["line_fraction"] = fraction / n;
  state.counters["virtual_s"] = virtualS / n;
}

void BM_BinaryWrite115200(benchmark::State& state) {
  binaryWrite(state, 115200, nullptr);
}
BENCHMARK(BM_BinaryWrite115200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BinaryWrite9603At19200(benchmark::State& state) {
  binaryWrite(state, 19200, R"({"Serial": {"Enabled": true, "mode": "EMU_9603", "baud": 115200}})");
}
BENCHMARK(BM_BinaryWrite9603At19200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
