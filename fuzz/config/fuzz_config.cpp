// Configuration texts, as +CFGW and the user file deliver them.
//
// Round trip, record -> text -> record: the record a text gives, written and
// read back, is the same record, bit for bit (the sign of zero included),
// except that the numbers the file keeps with two decimals ("customVtc" and
// the other Kalman values, "hysteresis", "threshold", "reportCoV") come back
// as their "%.2f" text reads. Writing that record again changes nothing.
//
// Stored text: after +CFGW the running record and the record the next start
// loads from the stored file are the same, bit for bit; a refused text
// leaves the record as it was.
#include <json-c/json.h>
#include <pb_encode.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tavik-cfgUtils.h"
#include "lfs.h"
#include "lfs_rambd.h"
#include "lfs_test_util.h"

lfs_t lfsDiskA;

// The supervisor's side of the sleep setter.
uint8_t sleepModeSet(uint8_t mode) { return mode <= 2 ? 1 : 0; }

namespace {

using Conf = meridia_tallow_tallow_conf_t;

void require(bool ok) {
  if (!ok) std::abort();
}

// Volume A on a RAM device, formatted once; every input replaces the files.
void mountOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static RamBd bd(pageGeometry(64));
  require(lfs_format(&lfsDiskA, &bd.config()) == 0);
  require(lfs_mount(&lfsDiskA, &bd.config()) == 0);
  cfgUtilsDeserialiseToTallowConf(nullptr);
  (void)cfgUtilsLoadDeviceCfg();
}

// The record's wire encoding: equal encodings mean equal field values, and
// a double's encoding is its bits.
std::string encode(const Conf& c) {
  static std::vector<uint8_t> buf(meridia_tallow_tallow_conf_t_size);
  pb_ostream_t s = pb_ostream_from_buffer(buf.data(), buf.size());
  require(pb_encode(&s, meridia_tallow_tallow_conf_t_fields, &c));
  return std::string(reinterpret_cast<const char*>(buf.data()), s.bytes_written);
}

// What a number written with two decimals reads back as. Non-finite values
// and those too long for the text keep the library's exact form.
double twoDecimals(double v) {
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%.2f", v);
  if (!std::isfinite(v) || n < 0 || static_cast<size_t>(n) >= sizeof text) return v;
  return std::strtod(text, nullptr);
}
float twoDecimals(float v) {
  const double d = twoDecimals(static_cast<double>(v));
  return static_cast<float>(d);
}

// The record as it comes back from its written text.
Conf expectedAfterWrite(Conf c) {
  auto& g = c.gnss;
  g.custom_vtc = twoDecimals(g.custom_vtc);
  g.custom_htc = twoDecimals(g.custom_htc);
  g.custom_vss = twoDecimals(g.custom_vss);
  g.custom_hss = twoDecimals(g.custom_hss);
  for (pb_size_t i = 0; i < c.io.io_chans_count; ++i) {
    auto& in = c.io.io_chans[i].settings.internal;
    in.hysteresis = twoDecimals(in.hysteresis);
    in.threshold = twoDecimals(in.threshold);
    in.report_cov = twoDecimals(in.report_cov);
  }
  return c;
}

// Writes the running record as +CFGR does and reads that text back.
Conf writeAndRead() {
  static char text[65536];
  const int32_t n = cfgUtilsGetUserCfgStr(text, sizeof text);
  require(n > 0 && n < static_cast<int32_t>(sizeof text));
  json_object* tree = json_tokener_parse(text);
  require(tree != nullptr);
  cfgUtilsDeserialiseToTallowConf(tree);
  json_object_put(tree);
  return *cfgUtilsGetConfig();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mountOnce();
  const char* text = reinterpret_cast<const char*>(data);

  // text -> record
  json_tokener* tok = json_tokener_new();
  json_object* tree = json_tokener_parse_ex(tok, text, static_cast<int>(size));
  const bool parsed = json_tokener_get_error(tok) == json_tokener_success;
  json_tokener_free(tok);
  if (!parsed) {
    json_object_put(tree);
    require(cfgUtilsSetUserCfgStr(text, size) == 0);
    return 0;
  }
  cfgUtilsDeserialiseToTallowConf(tree);
  json_object_put(tree);
  const Conf first = *cfgUtilsGetConfig();

  // record -> text -> record
  const Conf second = writeAndRead();
  require(encode(second) == encode(expectedAfterWrite(first)));
  const Conf third = writeAndRead();
  require(encode(third) == encode(second));

  // The stored text gives the running record at the next start. A text the
  // file could not give back is refused and changes nothing.
  const std::string before = encode(*cfgUtilsGetConfig());
  if (cfgUtilsSetUserCfgStr(text, size) == 0) {
    require(encode(*cfgUtilsGetConfig()) == before);
    return 0;
  }
  const std::string running = encode(*cfgUtilsGetConfig());
  require(cfgUtilsLoadUserCfg() == 1);
  require(encode(*cfgUtilsGetConfig()) == running);
  return 0;
}
