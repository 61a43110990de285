// Management codec and dispatcher costs on this machine:
// - EncodeLargest / DecodeLargest: the largest envelope the schema holds (a
//   configuration response with every section full: 40 I/O channels, 30 and
//   20 firewall rules, every string at its size) through the terminal's
//   nanopb code; time per envelope, its encoded bytes, and the stack the
//   call used (painted stack, host figure: x86-64 frames, larger than the
//   MCU's).
// - Burst50: 50 satellite requests (configuration and status by turns)
//   queued at once, answered by the
//   satellite task on the kernel stand-in; the kernel heap's high-water above
//   its figure before the burst.
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <ucontext.h>

#include <cstring>
#include <vector>

#include "FreeRTOS.h"
#include "Tavik-CDM.h"
#include "rig.h"
#include "rtos_sim.h"

namespace {

using Msg = meridia_tallow_tallow_message_t;

template <std::size_t N>
void fill(char (&s)[N], char c) {
  std::memset(s, c, N - 1);
  s[N - 1] = '\0';
}

const Msg& largest() {
  static Msg m = [] {
    Msg e = meridia_tallow_tallow_message_t_init_zero;
    e.id = UINT64_MAX;
    e.which_payload = meridia_tallow_tallow_message_t_config_response_tag;
    auto& r = e.payload.config_response;
    r.success = true;
    r.has_config = true;
    auto& c = r.config;
    c.has_lan = c.has_serial = c.has_ble = c.has_gnss = c.has_sensors = c.has_io = true;
    c.has_imt = c.has_sleep = c.has_firewall = c.has_leds = c.has_buzzer = c.has_usb = true;
    c.has_svi = c.has_chart = true;
    fill(c.lan.ip_address, '1');
    fill(c.lan.netmask, '2');
    fill(c.lan.gateway, '3');
    fill(c.lan.dns_primary, '4');
    fill(c.lan.dns_secondary, '5');
    fill(c.lan.dhcp_range_start, '6');
    fill(c.lan.dhcp_range_end, '7');
    c.lan.dhcp_lease_time = c.lan.mtu = c.lan.vlan_id = UINT32_MAX;
    c.serial.baud = 230400;
    c.ble.connection_timeout = 3600;
    c.gnss.report_interval = UINT32_MAX;
    c.gnss.custom_vtc = c.gnss.custom_htc = c.gnss.custom_vss = c.gnss.custom_hss = 1.0 / 3;
    c.gnss.has_nmea_sentences = true;
    c.gnss.nmea_sentences.gngga = true;
    c.gnss.which_compact_report_options = meridia_tallow_tallow_gnss_t_compact_location_v1_tag;
    c.io.io_type = meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL;
    c.io.io_chans_count = 40;
    for (auto& ch : c.io.io_chans) {
      ch.channel_index = UINT32_MAX;
      ch.channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
      ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
      auto& s = ch.settings.internal;
      s.channel_mode = meridia_tallow_tallow_io_channel_mode_t_IO_CHANNEL_MODE_DIGITAL_COUNT_CHANGE;
      s.filter = meridia_tallow_tallow_io_filter_t_IO_FILTER_HIGH;
      s.threshold = s.hysteresis = s.report_cov = 1.5f;
      s.report_period = UINT32_MAX;
    }
    c.imt.default_topic = c.imt.default_ttl = c.imt.serial_relay_topic = UINT32_MAX;
    c.firewall.outbound_rules_count = 30;
    c.firewall.inbound_rules_count = 20;
    for (auto& o : c.firewall.outbound_rules) {
      fill(o.address, 'o');
      o.port_first = o.port_last = o.rate_limit = UINT32_MAX;
    }
    for (auto& i : c.firewall.inbound_rules) {
      fill(i.address, 'i');
      i.port_first = i.port_last = UINT32_MAX;
    }
    c.svi.report_duration = c.svi.report_topic = c.svi.report_interval = UINT32_MAX;
    c.chart.epe_scale = 1.0 / 7;
    return e;
  }();
  return m;
}

pb_byte_t encoded[8192];
std::size_t encodedBytes = 0;
Msg decoded;

bool encodeLargest() {
  pb_ostream_t out = pb_ostream_from_buffer(encoded, sizeof encoded);
  const bool ok = pb_encode(&out, meridia_tallow_tallow_message_t_fields, &largest());
  encodedBytes = out.bytes_written;
  return ok;
}

bool decodeLargest() {
  decoded = meridia_tallow_tallow_message_t_init_zero;
  pb_istream_t in = pb_istream_from_buffer(encoded, encodedBytes);
  return pb_decode(&in, meridia_tallow_tallow_message_t_fields, &decoded);
}

// Stack bytes `fn` uses, on a painted stack of its own.
std::size_t stackUse(bool (*fn)()) {
  static std::vector<std::uint8_t> stack(256 * 1024);
  static ucontext_t caller, callee;
  static bool (*run)();
  run = fn;
  std::memset(stack.data(), 0xA5, stack.size());
  getcontext(&callee);
  callee.uc_stack.ss_sp = stack.data();
  callee.uc_stack.ss_size = stack.size();
  callee.uc_link = &caller;
  makecontext(
      &callee, [] { (void)run(); }, 0);
  swapcontext(&caller, &callee);
  std::size_t untouched = 0;
  while (untouched < stack.size() && stack[untouched] == 0xA5) ++untouched;
  return stack.size() - untouched;
}

void EncodeLargest(benchmark::State& state) {
  for (auto _ : state) {
    if (!encodeLargest()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["bytes"] = static_cast<double>(encodedBytes);
  state.counters["stack_bytes"] = static_cast<double>(stackUse(encodeLargest));
  state.counters["sizeof_envelope"] = sizeof(Msg);
}
BENCHMARK(EncodeLargest);

void DecodeLargest(benchmark::State& state) {
  if (!encodeLargest()) state.SkipWithError("encode failed");
  for (auto _ : state) {
    if (!decodeLargest()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["bytes"] = static_cast<double>(encodedBytes);
  state.counters["stack_bytes"] = static_cast<double>(stackUse(decodeLargest));
}
BENCHMARK(DecodeLargest);

void Burst50(benchmark::State& state) {
  using namespace mgmt_rig;
  double highWater = 0;
  double virtualMs = 0;
  for (auto _ : state) {
    fresh();
    rig().topicNdx = 1;
    rig().startupEnabled = 0;
    // Configuration and status requests by turns: the handlers with the
    // largest answers, from the largest record the schema carries (less the
    // firewall, which the terminal never fills).
    rig().conf = largest().payload.config_response.config;
    rig().conf.has_firewall = false;
    rig().conf.firewall = meridia_tallow_tallow_firewall_t_init_zero;
    Msg req = meridia_tallow_tallow_message_t_init_zero;
    (void)onTask([&] {
      for (int i = 0; i < 50; ++i) {
        req.id = static_cast<std::uint64_t>(i) + 1;
        req.which_payload = i % 2 == 0 ? meridia_tallow_tallow_message_t_config_request_tag
                                       : meridia_tallow_tallow_message_t_status_request_tag;
        rig().cdm.push_back(record(frame(req)));
      }
    });
    const auto before = rtos_sim::heapStats();
    // The burst's own high-water: the lowest free figure from here on.
    const std::size_t base = before.freeBytes;
    (void)onTask([] { cdmInit(); });
    const std::uint64_t t0 = nowMs();
    std::size_t minFree = base;
    while (rig().mo.size() < 50 && nowMs() - t0 < 60000) {
      runMs(1);
      minFree = std::min(minFree, rtos_sim::heapStats().freeBytes);
    }
    virtualMs = static_cast<double>(nowMs() - t0);
    highWater = static_cast<double>(base - std::min(minFree, rtos_sim::heapStats().minEverFree));
    if (rig().mo.size() != 50) state.SkipWithError("burst not answered");
    (void)onTask([] { cdmDeinit(); });
    for (MsgRecord* r : rig().mo) drop(r);
    rig().mo.clear();
  }
  state.counters["heap_high_water_bytes"] = highWater;
  state.counters["virtual_ms"] = virtualMs;
}
BENCHMARK(Burst50)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
