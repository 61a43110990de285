// The configuration's JSON work on a record with all 40 I/O channels.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "Tavik-cfgUtils.h"
#include "lfs.h"

// Volume A is not used: nothing here reads or writes files.
lfs_t lfsDiskA;
// The supervisor's side of the sleep setter (not exercised here).
uint8_t sleepModeSet(uint8_t mode) { return mode <= 2 ? 1 : 0; }

namespace {

std::string fullText() {
  std::string t = R"({"GNSS": {"Enabled": true, "apntKalmanFilter": "CUSTOM", "customVtc": 1.5,
      "nmeaSentences": {"GNGGA": true}, "compactReportOptions": {"compactLocationV1": {"power": true}}},
      "IO": {"IOtype": "DIGITAL", "IOchans": [)";
  for (int i = 1; i <= 40; ++i) {
    if (i > 1) t += ",";
    t += R"({"channelIndex": )" + std::to_string(i) +
         R"(, "channelType": "INTERNAL", "channelMode": "voltageInput", "filter": "MEDIUM",
            "hysteresis": 0.25, "threshold": 2.50, "reportCoV": 0.10, "reportPeriod": 60})";
  }
  t += R"(]}, "Chart": {"epeScale": 2.5, "utcDifferenceLimit": 5}, "SleepMode": "SleepModeA"})";
  return t;
}

void loadFull() {
  json_object* tree = json_tokener_parse(fullText().c_str());
  cfgUtilsDeserialiseToTallowConf(tree);
  json_object_put(tree);
}

void BM_RecordFromTree(benchmark::State& state) {
  json_object* tree = json_tokener_parse(fullText().c_str());
  for (auto _ : state) {
    cfgUtilsDeserialiseToTallowConf(tree);
    benchmark::DoNotOptimize(cfgUtilsGetConfig());
  }
  json_object_put(tree);
}
BENCHMARK(BM_RecordFromTree);

void BM_TreeFromRecord(benchmark::State& state) {
  loadFull();
  for (auto _ : state) {
    json_object* tree = nullptr;
    cfgUtilsSerialiseTallowConfToJson(&tree);
    benchmark::DoNotOptimize(tree);
    json_object_put(tree);
  }
}
BENCHMARK(BM_TreeFromRecord);

// +CFGR: record to one line of text in the 5152-byte response buffer.
void BM_UserCfgText(benchmark::State& state) {
  loadFull();
  static char buf[5152];
  int32_t n = 0;
  for (auto _ : state) {
    n = cfgUtilsGetUserCfgStr(buf, sizeof buf);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["text_bytes"] = n;
}
BENCHMARK(BM_UserCfgText);

// The same for the built-in defaults (four channels).
void BM_UserCfgTextDefaults(benchmark::State& state) {
  cfgUtilsDeserialiseToTallowConf(nullptr);
  static char buf[5152];
  int32_t n = 0;
  for (auto _ : state) {
    n = cfgUtilsGetUserCfgStr(buf, sizeof buf);
    benchmark::DoNotOptimize(buf);
  }
  state.counters["text_bytes"] = n;
}
BENCHMARK(BM_UserCfgTextDefaults);

// Size of the pretty-printed file of a full record.
void BM_FileTextSize(benchmark::State& state) {
  loadFull();
  size_t len = 0;
  for (auto _ : state) {
    json_object* tree = nullptr;
    cfgUtilsSerialiseTallowConfToJson(&tree);
    len = std::strlen(json_object_to_json_string_ext(tree, JSON_C_TO_STRING_PRETTY));
    json_object_put(tree);
  }
  state.counters["file_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_FileTextSize);

void BM_ParseCfgwText(benchmark::State& state) {
  const std::string text = fullText();
  for (auto _ : state) {
    json_tokener* tok = json_tokener_new();
    json_object* tree = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(tree);
    json_object_put(tree);
    json_tokener_free(tok);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseCfgwText);

}  // namespace

BENCHMARK_MAIN();
