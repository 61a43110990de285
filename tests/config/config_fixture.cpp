#include "config_fixture.h"

#include <vector>

#include "core/Tavik-default-task.h"

int lastSleepModeSet = -1;

// The supervisor's side of the sleep setter.
uint8_t sleepModeSet(uint8_t mode) {
  // Recorded before the check, so a refused mode, 3 or above, shows as well.
  lastSleepModeSet = mode;
  return mode <= 2 ? 1 : 0;
}

std::string encodeConf(const Conf& c) {
  std::vector<uint8_t> buf(meridia_tallow_tallow_conf_t_size);
  pb_ostream_t s = pb_ostream_from_buffer(buf.data(), buf.size());
  EXPECT_TRUE(pb_encode(&s, meridia_tallow_tallow_conf_t_fields, &c)) << PB_GET_ERROR(&s);
  // Cut to the bytes written, as the buffer has the largest encoded size.
  return std::string(reinterpret_cast<const char*>(buf.data()), s.bytes_written);
}

json_object* parseJson(const std::string& text) {
  json_object* t = json_tokener_parse(text.c_str());
  EXPECT_NE(t, nullptr) << text;
  return t;
}

const Conf& recordFrom(const char* json) {
  json_object* t = parseJson(json);
  cfgUtilsDeserialiseToTallowConf(t);
  json_object_put(t);
  return *cfgUtilsGetConfig();
}

json_object* currentTree() {
  static char buf[32768];
  const int32_t n = cfgUtilsGetUserCfgStr(buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int32_t>(sizeof buf));
  return parseJson(buf);
}

void ConfigTest::SetUp() {
  volume.formatAndMount();
  cfgUtilsDeserialiseToTallowConf(nullptr);
  cfgUtilsLoadDeviceCfg();
  cfgUtilsLoadKalmanCfg();
  lastSleepModeSet = -1;
}

void ConfigTest::TearDown() { volume.disarm(); }
