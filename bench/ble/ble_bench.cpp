// Management over BLE on the whole board: the terminal's firmware against
// the world's BLE module and phone. Virtual time (counters) of
//  - a round trip of a one-chunk request and response (indicate);
//  - a request of 3000 bytes written to the terminal (MT throughput);
//  - the configuration response read by the phone (MO throughput; the
//    figure is absent while the terminal has no handler for it).
// The bound the BLE task's pacing sets: it serves one module event per
// 100 ms pass and announces a chunk in a pass of its own, so a 100-byte
// chunk takes at least 7 passes (5 pieces, the status write, the
// announcement): 700 ms, about 143 bytes/s each way.
#include <benchmark/benchmark.h>
#include <pb_encode.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ble_module.h"
#include "ble_phone.h"
#include "board.h"
#include "Tallow.pb.h"
#include "flashimg.h"
#include "world.h"
#include "world_devices.h"

int fw_main();

namespace {

using sim::ble::Bytes;
using world::kMs;
using world::kSec;
using world::Time;

constexpr double kPassBoundBytesPerSec = 100.0 / 0.7;

struct Rig {
  std::string dir;
  world::Devices devices;
  std::unique_ptr<world::World> w;
  sim::ble::Module* m = nullptr;
  unsigned mtTaken = 0;  // MT status notified back to 2
  Time mtTakenAt = 0;

  Rig() {
    char tmpl[] = "/tmp/orbita-ble-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::string error;
    flashimg::provisionStateDir(dir, flashimg::kDefaultDeviceCfg, error);
    board::firmwareEntry = fw_main;
    world::Options o;
    o.stateDir = dir;
    w = std::make_unique<world::World>(o);
    devices.attachTo(*w);
    m = &devices.get<sim::ble::Module>("ble");
    m->phone().onLog = [this](const std::string& line) {
      if (line == "notify mt-status hex:02") {
        ++mtTaken;
        mtTakenAt = w->now();
      }
    };
    w->powerOn();
    w->runUntil(w->now() + 60 * kSec, [&] { return m->advertising(); });
    w->runUntil(w->now() + 3 * kSec);
    m->phone().connect(*w, 247);
    w->runUntil(w->now() + 5 * kSec,
                [&] { return !m->phone().discovered().empty() && m->phone().connected(); });
  }
  ~Rig() {
    w.reset();
    std::filesystem::remove_all(dir);
  }
  bool ready() const { return m->phone().connected() && !m->phone().discovered().empty(); }

  // A request with no fields of its own (payload tag `tag`), stored: the
  // envelope and its CRC.
  static Bytes request(std::uint64_t id, pb_size_t tag) {
    meridia_tallow_tallow_message_t msg = meridia_tallow_tallow_message_t_init_zero;
    msg.id = id;
    msg.which_payload = tag;
    std::uint8_t buf[64];
    pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
    if (!pb_encode(&out, meridia_tallow_tallow_message_t_fields, &msg)) return {};
    Bytes stored(buf, buf + out.bytes_written);
    const std::uint16_t crc = sim::ble::crc16(stored);
    stored.push_back(static_cast<std::uint8_t>(crc >> 8));
    stored.push_back(static_cast<std::uint8_t>(crc));
    return stored;
  }
  // Sends a stored message; true with the next response's size and the
  // virtual time it took to arrive whole.
  bool exchange(const Bytes& stored, Time within, std::size_t* responseBytes, Time* took) {
    const std::size_t before = m->phone().messages().size();
    const Time t0 = w->now();
    m->phone().sendMessage(*w, stored);
    w->runUntil(t0 + within, [&] { return m->phone().messages().size() > before; });
    if (m->phone().messages().size() == before) return false;
    *responseBytes = m->phone().messages().back().size();
    *took = w->now() - t0;
    return true;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

double ms(Time t) {
  return static_cast<double>(t) / static_cast<double>(kMs);
}

void RoundTripIndicate(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready()) {
    state.SkipWithError("the phone did not connect");
    return;
  }
  const Bytes req = Rig::request(7, meridia_tallow_tallow_message_t_indicate_request_tag);
  double total = 0;
  for (auto _ : state) {
    std::size_t n = 0;
    Time took = 0;
    if (!r.exchange(req, 10 * kSec, &n, &took)) {
      state.SkipWithError("no response");
      return;
    }
    total += ms(took);
  }
  state.counters["virtual_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(RoundTripIndicate)->Unit(benchmark::kMillisecond)->Iterations(5);

// 3000 bytes of envelope (an unknown field the terminal skips): the request
// is reassembled and its CRC checked; nothing answers it.
void MtThroughput(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready()) {
    state.SkipWithError("the phone did not connect");
    return;
  }
  Bytes stored;
  stored.push_back(0xFA);  // field 2047, length-delimited
  stored.push_back(0x7F);
  stored.push_back(0xB5);  // 2997 bytes
  stored.push_back(0x17);
  stored.resize(3000, 0x5A);
  const std::uint16_t crc = sim::ble::crc16(stored);
  stored.push_back(static_cast<std::uint8_t>(crc >> 8));
  stored.push_back(static_cast<std::uint8_t>(crc));
  const std::size_t chunks = (stored.size() + 2 + 99) / 100;
  double total = 0;
  for (auto _ : state) {
    const unsigned before = r.mtTaken;
    const Time t0 = r.w->now();
    r.m->phone().sendMessage(*r.w, stored);
    r.w->runUntil(t0 + 120 * kSec, [&] { return r.mtTaken >= before + chunks; });
    if (r.mtTaken < before + chunks) {
      state.SkipWithError("the terminal did not take every chunk");
      return;
    }
    total += ms(r.mtTakenAt - t0);
    r.w->runUntil(r.w->now() + 1 * kSec);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["virtual_ms"] = each;
  state.counters["bytes_per_s"] = static_cast<double>(stored.size()) / (each / 1000.0);
  state.counters["bound_bytes_per_s"] = kPassBoundBytesPerSec;
}
BENCHMARK(MtThroughput)->Unit(benchmark::kMillisecond)->Iterations(2);

void ConfigResponse(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready()) {
    state.SkipWithError("the phone did not connect");
    return;
  }
  const Bytes req = Rig::request(8, meridia_tallow_tallow_message_t_config_request_tag);
  double total = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Time took = 0;
    if (!r.exchange(req, 120 * kSec, &bytes, &took)) {
      state.SkipWithError("no configuration response (no handler for it)");
      return;
    }
    total += ms(took);
  }
  const double each = total / static_cast<double>(state.iterations());
  state.counters["virtual_ms"] = each;
  state.counters["response_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_s"] = static_cast<double>(bytes) / (each / 1000.0);
  state.counters["bound_bytes_per_s"] = kPassBoundBytesPerSec;
}
BENCHMARK(ConfigResponse)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
