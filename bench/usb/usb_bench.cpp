// The USB disk on the whole board, driven by the world's USB host with
// WRITE(10) and READ(10) of 64 KiB (16 blocks) at a time over 1 MiB.
// Counters: write_kib_s and read_kib_s (virtual time), irq_us_per_4k (the
// USB interrupt's time per 4 KiB block written, from the board's own
// count: the "usb-stats" note), wall_s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "usb_host.h"
#include "world.h"
#include "world_devices.h"

int fw_main();

namespace {

constexpr std::uint32_t kBlocksPerCommand = 16;
constexpr std::uint32_t kBlocks = 256;  // 1 MiB

// The "usb irq busy N us" note the board answers "usb-stats" with.
double irqUs(world::World& w, std::string& last) {
  last.clear();
  w.sendFault("usb-stats", {});
  w.advance(world::kMs);
  const std::size_t at = last.find("usb irq busy ");
  return at == std::string::npos ? -1 : std::atof(last.c_str() + at + 13);
}

void BM_UsbDisk(benchmark::State& state) {
  board::firmwareEntry = fw_main;
  double writeRate = 0, readRate = 0, irqPerBlock = 0, wall = 0;
  bool ok = true;
  for (auto _ : state) {
    char tmpl[] = "/tmp/orbita-usb-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    std::string error;
    flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
    const auto wall0 = std::chrono::steady_clock::now();
    {
      world::Options o;
      o.stateDir = dir;
      world::Devices devices;
      world::World w(o);
      devices.attachTo(w);
      std::string note;
      w.onEvent = [&](world::Time, const std::string& text) { note = text; };
      auto& usb = devices.get<sim::usb::UsbHost>("usb");
      w.powerOn();
      w.advance(2 * world::kSec);
      usb.plug(w);
      w.runUntil(w.now() + 5 * world::kSec, [&] { return usb.enumeration().done; });
      ok = usb.enumeration().done;
      const double irq0 = irqUs(w, note);
      // Writes: every block erased and programmed from the interrupt.
      const world::Time t0 = w.now();
      std::uint32_t lba = 0;
      bool failed = false;
      while (ok && lba < kBlocks && !failed) {
        bool done = false;
        std::string data(kBlocksPerCommand * sim::usb::UsbHost::kBlockSize, static_cast<char>(lba));
        usb.writeBlocks(w, lba, data, [&](const sim::usb::ScsiResult& r) {
          done = true;
          failed = r.status != 0;
        });
        w.runUntil(w.now() + 600 * world::kSec, [&] { return done; });
        ok = done && !failed;
        lba += kBlocksPerCommand;
      }
      const double writeS = static_cast<double>(w.now() - t0) / world::kSec;
      const double irq1 = irqUs(w, note);
      const world::Time t1 = w.now();
      lba = 0;
      while (ok && lba < kBlocks) {
        bool done = false;
        usb.readBlocks(w, lba, kBlocksPerCommand, [&](const sim::usb::ScsiResult& r) {
          done = true;
          failed = r.status != 0;
        });
        w.runUntil(w.now() + 600 * world::kSec, [&] { return done; });
        ok = done && !failed;
        lba += kBlocksPerCommand;
      }
      const double readS = static_cast<double>(w.now() - t1) / world::kSec;
      writeRate += kBlocks * 4.0 / writeS;
      readRate += kBlocks * 4.0 / readS;
      irqPerBlock += (irq1 - irq0) / kBlocks;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::filesystem::remove_all(dir);
    if (!ok) {
      state.SkipWithError("a disk command failed");
      break;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["write_kib_s"] = writeRate / n;
  state.counters["read_kib_s"] = readRate / n;
  state.counters["irq_us_per_4k"] = irqPerBlock / n;
  state.counters["wall_s"] = wall / n;
}
BENCHMARK(BM_UsbDisk)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
