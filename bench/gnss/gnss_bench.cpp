// Cost of one parsed sentence, as the receive task takes it: the length, the
// checksum and kind (nmeaSentenceId), then the sentence's parser. Over the
// sentences of corpus.h, round robin.
//
// `gnss_bench --count rmc|gga|pjltpos N` parses N sentences of one kind with
// callgrind's instrumentation on only for them: instructions.sh runs it under
// valgrind and prints instructions per sentence.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "corpus.h"
#include "nmea-Parse.h"

namespace {

template <size_t N>
bool parseOne(const std::array<const char*, N>& corpus, size_t i, int kind) {
  const char* s = corpus[i % N];
  const size_t n = std::strlen(s);
  if (nmeaSentenceId(s, n) != kind) return false;
  switch (kind) {
    case kNmeaRmc: {
      NmeaRmcFrame f;
      return nmeaParseRmc(&f, s) && (benchmark::DoNotOptimize(f), true);
    }
    case kNmeaGga: {
      NmeaGgaFrame f;
      return nmeaParseGga(&f, s) && (benchmark::DoNotOptimize(f), true);
    }
    default: {
      PjltPosFrame f;
      return nmeaParsePjltPos(&f, s) && (benchmark::DoNotOptimize(f), true);
    }
  }
}

template <size_t N>
void run(benchmark::State& state, const std::array<const char*, N>& corpus, int kind) {
  size_t i = 0;
  for (auto _ : state) {
    if (!parseOne(corpus, i++, kind)) {
      state.SkipWithError("a corpus sentence did not parse");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseRmc(benchmark::State& state) {
  run(state, gnss_bench::kRmc, kNmeaRmc);
}
void BM_ParseGga(benchmark::State& state) {
  run(state, gnss_bench::kGga, kNmeaGga);
}
void BM_ParsePjltPos(benchmark::State& state) {
  run(state, gnss_bench::kPjltPos, kNmeaPjltPos);
}
BENCHMARK(BM_ParseRmc);
BENCHMARK(BM_ParseGga);
BENCHMARK(BM_ParsePjltPos);

template <size_t N>
int count(const std::array<const char*, N>& corpus, int kind, long n) {
  bool ok = true;
  CALLGRIND_START_INSTRUMENTATION;
  for (long i = 0; i < n; ++i) ok = parseOne(corpus, static_cast<size_t>(i), kind) && ok;
  CALLGRIND_STOP_INSTRUMENTATION;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--count") {
    const std::string_view kind = argv[2];
    const long n = std::atol(argv[3]);
    if (kind == "rmc") return count(gnss_bench::kRmc, kNmeaRmc, n);
    if (kind == "gga") return count(gnss_bench::kGga, kNmeaGga, n);
    if (kind == "pjltpos") return count(gnss_bench::kPjltPos, kNmeaPjltPos, n);
    std::fprintf(stderr, "kinds: rmc gga pjltpos\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
