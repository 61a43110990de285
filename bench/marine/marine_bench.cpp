// Cost of building and armouring each AIS message, and the host-port load
// of the reports of one fix: what the forward operations hand the port for
// one RMC with both error rings on (one RMC a second).
#include <benchmark/benchmark.h>

#include <cstring>

#include "fakes.h"
#include "marine/Tavik-GNSS-ais.h"

namespace {

using marine_fakes::state;

void BM_BuildMsg1(benchmark::State& st) {
  const AisMsg1Record r{.messageType = 1,
                        .repeat = 0,
                        .mmsi = kAisOwnMmsi,
                        .longitude = -2484000,
                        .latitude = 30222000,
                        .sog = 55,
                        .cog = 450,
                        .trueHeading = 511,
                        .navStatus = 0};
  char out[kAisSentenceSize];
  for (auto _ : st) {
    benchmark::DoNotOptimize(gnssBuildAisMsg1(r, out, sizeof out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildMsg1);

void BM_BuildMsg5(benchmark::State& st) {
  AisMsg5Record r{};
  r.messageType = 5;
  r.mmsi = 900000002;
  std::strcpy(r.callSign, "EPE");
  std::strcpy(r.name, "NORTH (<75m)");
  std::strcpy(r.destination, "BRAMHOLT");
  r.dte = 1;
  char a[kAisSentenceSize];
  char b[kAisSentenceSize];
  for (auto _ : st) {
    benchmark::DoNotOptimize(gnssBuildAisMsg5(r, a, sizeof a, b, sizeof b));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildMsg5);

// Arg: the text's length (16: "GNSS SIGNAL LOST"; 69: the longest alert
// text, two sentences; 161: the record's longest, three).
void BM_BuildMsg14(benchmark::State& st) {
  AisMsg14Record r{};
  r.messageType = 14;
  r.mmsi = kAisOwnMmsi;
  std::memset(r.text, 'A', static_cast<size_t>(st.range(0)));
  char out[256];
  for (auto _ : st) {
    benchmark::DoNotOptimize(gnssBuildAisMsg14(r, out, sizeof out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildMsg14)->Arg(16)->Arg(69)->Arg(161);

void BM_BuildMsg21(benchmark::State& st) {
  AisMsg21Record r{};
  r.messageType = 21;
  r.mmsi = 900000008;
  r.aidType = 11;
  std::memset(r.name, ' ', 20);
  r.accuracy = 1;
  r.longitude = -2484000;
  r.latitude = 30222000;
  char out[kAisSentenceSize];
  for (auto _ : st) {
    benchmark::DoNotOptimize(gnssBuildAisMsg21(r, out, sizeof out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildMsg21);

// The reports of one fix at one RMC a second: "bytes_per_s" is the port's
// load, "of_115200" and "of_38400" its share of those line rates (10 bits a
// byte).
template <typename Send>
void oneFix(benchmark::State& st, Send send) {
  for (auto _ : st) {
    state.sent.clear();
    state.packets = 0;
    send();
  }
  const auto bytes = static_cast<double>(state.sent.size());
  st.counters["bytes_per_s"] = bytes;
  st.counters["sentences"] = state.packets;
  st.counters["of_115200"] = bytes / 11520.0;
  st.counters["of_38400"] = bytes / 3840.0;
}

// GP RMC: both rings, 16 AtoN reports and 16 static reports.
void BM_RingsOneFix(benchmark::State& st) {
  marine_fakes::reset();
  state.epeScale = 2.0;
  state.pfom = 3;
  oneFix(st, [] { gnssDisplayEpeViaAis(50.37f, -4.14f, 0); });
}
BENCHMARK(BM_RingsOneFix);

// GN RMC: own position and static data.
void BM_OwnPositionOneFix(benchmark::State& st) {
  marine_fakes::reset();
  state.speed = 5.5;
  state.heading = 45.0;
  oneFix(st, [] {
    gnssCreateAndForwardLocationAis(kAisOwnMmsi, 50.37f, -4.14f);
    gnssCreateAndForwardAisStaticVoyage(kAisOwnMmsi, "GNSS", "GNSS POSITION");
  });
}
BENCHMARK(BM_OwnPositionOneFix);

}  // namespace

BENCHMARK_MAIN();
