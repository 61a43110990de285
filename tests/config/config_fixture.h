// Shared fixture of the configuration tests: volume A on a RAM device, the
// record reset to its defaults, no device or Kalman tree held.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pb_encode.h>

#include <cstring>
#include <string>

#include "Tavik-cfgUtils.h"
#include "ram_volume.h"

using Conf = meridia_tallow_tallow_conf_t;

// What the supervisor was last told by the sleep setter (-1: never).
extern int lastSleepModeSet;

// Stores any byte in a record enumeration, as a decoded peer message may.
template <typename E>
void setRaw(E& field, uint8_t value) {
  static_assert(sizeof(E) == 1);
  std::memcpy(&field, &value, 1);
}

// The record's wire encoding: equal encodings mean equal field values.
std::string encodeConf(const Conf& c);

// Builds the record from a JSON text (which must parse) and returns it.
const Conf& recordFrom(const char* json);

// Parses a text that must be JSON; the caller puts the tree.
json_object* parseJson(const std::string& text);

// The record text as +CFGR delivers it, parsed.
json_object* currentTree();

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  RamVolume volume;
};
