// The configuration files on volume A: start-up loads with their fall-backs,
// saves with their backups, text entry points and power cuts during a save.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "config_fixture.h"

namespace {

constexpr const char* kUser = "/user.cfg";
constexpr const char* kUserFac = "/user.fac";
constexpr const char* kUserBak = "/user.bak";

// Looks at the stored file and not at the record in memory, so a test can tell whether a save
// reached the disk. A missing file, a text that does not parse and a missing member all give 0,
// which is why the tests expect values other than 0.
uint32_t fileBleTimeout(const char* path) {
  auto text = RamVolume::readFile(path);
  if (!text) return 0;
  json_object* t = json_tokener_parse(text->c_str());
  json_object* ble = nullptr;
  json_object* v = nullptr;
  uint32_t out = 0;
  if (json_object_object_get_ex(t, "BLE", &ble) && json_object_object_get_ex(ble, "connectionTimeout", &v)) {
    out = static_cast<uint32_t>(json_object_get_int64(v));
  }
  // ble and v are borrowed from t, so this one release frees the whole tree and has to come after
  // the value is read.
  json_object_put(t);
  return out;
}

std::string bleText(int timeout) {
  return R"({"BLE": {"Enabled": true, "connectionTimeout": )" + std::to_string(timeout) + "}}";
}

using FilesTest = ConfigTest;

TEST_F(FilesTest, FirstStartWritesTheDefaultsAndReadsThemBack) {
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  const std::string defaults = encodeConf(*cfgUtilsGetConfig());
  // A null tree resets the record to the built-in values, so this checks that the first start left
  // exactly those in memory.
  cfgUtilsDeserialiseToTallowConf(nullptr);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), defaults);

  ASSERT_TRUE(RamVolume::exists(kUser));
  // Without this change a second load that read nothing would still leave the defaults in memory
  // and pass.
  recordFrom(R"({"BLE": {"connectionTimeout": 999}})");  // something else in memory
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), defaults);
}

// Checks the length limit from both sides. The factory copy sets a timeout of 1234 and says
// nothing of USB, so a refused user file shows as 1234 with USB on. A file that is taken has no
// BLE section, which gives the default of 300, and its empty USB section reads as USB off.
TEST_F(FilesTest, UserFileOfTenBytesOrLessIsAbsent) {
  struct Case {
    const char* text;
    bool taken;
  };
  static constexpr Case kCases[] = {
      {"{}        ", false},   // 10 bytes, valid JSON
      {R"({"USB":{}})", false}, // 10 bytes
      {R"({"USB":{} })", true}, // 11 bytes
  };
  for (const auto& c : kCases) {
    // Every case needs an empty volume, as files left by the case before it could decide which one
    // is loaded.
    volume.formatAndMount();
    RamVolume::writeFile(kUserFac, bleText(1234));
    RamVolume::writeFile(kUser, c.text);
    cfgUtilsLoadUserCfg();
    EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, c.taken ? 300u : 1234u) << c.text;
    EXPECT_EQ(cfgUtilsGetUsbEnabled(), c.taken ? 0 : 1) << c.text;
  }
}

TEST_F(FilesTest, UnreadableUserFileFallsBackToTheFactoryCopyAndIsRewritten) {
  static constexpr char kGarbage[] = "\x00\xff\x13{\"BLE\":\x01\x02 garbage garbage";
  // The first byte is zero, so the length has to be given; built from the pointer alone the string
  // would be empty. The 1 taken off is the terminator.
  const std::string garbage(kGarbage, sizeof kGarbage - 1);
  // Binary bytes, an object without its two closing braces and 600 arrays that are never closed.
  // All are longer than ten bytes, so they are refused for their content and not for their length.
  const std::string cases[] = {garbage, R"({"BLE": {"connectionTimeout": 77)", std::string(600, '[')};
  for (const auto& bad : cases) {
    volume.formatAndMount();
    RamVolume::writeFile(kUserFac, bleText(1234));
    RamVolume::writeFile(kUser, bad);
    EXPECT_EQ(cfgUtilsLoadUserCfg(), 1);
    EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, 1234u);
    // The replacement is on disk at once; the factory copy is untouched.
    EXPECT_EQ(fileBleTimeout(kUser), 1234u);
    EXPECT_EQ(RamVolume::readFile(kUserFac), bleText(1234));
    // The unreadable file is kept byte for byte, including the zero byte of the first case.
    EXPECT_EQ(RamVolume::readFile(kUserBak), bad);
  }
  // Neither readable: the built-in defaults.
  volume.formatAndMount();
  // Also longer than ten bytes, so the factory copy too is turned down because it does not parse.
  RamVolume::writeFile(kUserFac, "not json at all");
  RamVolume::writeFile(kUser, garbage);
  EXPECT_EQ(cfgUtilsLoadUserCfg(), 1);
  EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, 300u);
  EXPECT_EQ(fileBleTimeout(kUser), 300u);
}

// Follows the backup over two saves: after the first the user file holds 700 and the backup 600,
// after the second 800 and 700. The backup is always one save behind and the 600 is gone.
TEST_F(FilesTest, SaveKeepsThePreviousFileAsBackup) {
  RamVolume::writeFile(kUser, bleText(600));
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  // The change is made on a copy, so it reaches the record and the file only through the setter.
  meridia_tallow_tallow_ble_t ble = *cfgUtilsGetBle();
  ble.connection_timeout = 700;
  EXPECT_EQ(cfgUtilsSetBle(&ble), 1);
  EXPECT_EQ(fileBleTimeout(kUser), 700u);
  EXPECT_EQ(RamVolume::readFile(kUserBak), bleText(600));
  ble.connection_timeout = 800;
  cfgUtilsSetBle(&ble);
  EXPECT_EQ(fileBleTimeout(kUser), 800u);
  EXPECT_EQ(fileBleTimeout(kUserBak), 700u);
  // No working file is left behind.
  lfs_dir_t dir{};
  ASSERT_EQ(lfs_dir_open(&lfsDiskA, &dir, "/"), 0);
  lfs_info info{};
  int files = 0;
  while (lfs_dir_read(&lfsDiskA, &dir, &info) > 0) {
    // The root listing also returns the entries "." and "..", which are directories. Counting
    // regular files alone leaves the user file and its backup, so a third one would be a leftover
    // of the save.
    if (info.type == LFS_TYPE_REG) ++files;
  }
  lfs_dir_close(&lfsDiskA, &dir);
  EXPECT_EQ(files, 2);
}

// Moves the fields away from their defaults, then sends the record through the file and through
// the text calls. The encoded record is compared as a whole, so a field lost on either way makes
// the strings differ.
TEST_F(FilesTest, EveryFieldSurvivesSaveAndLoad) {
  // The values go straight into the live record past the setters, so the one save further down is
  // what has to carry them all to the disk.
  auto& r = *const_cast<Conf*>(cfgUtilsGetConfig());
  // These brace lists fill the members in the order of their declaration. A member added in the
  // middle of the type shifts every value after it.
  r.serial = {false,
              meridia_tallow_tallow_serial_mode_t_SERIAL_MODE_RS4XX_FULL,
              38400,
              meridia_tallow_tallow_serial_parity_t_SERIAL_PARITY_ODD,
              meridia_tallow_tallow_serial_bits_t_SERIAL_BITS_SEVEN,
              meridia_tallow_tallow_serial_stop_t_SERIAL_STOP_TWO,
              meridia_tallow_tallow_serial_flow_control_t_SERIAL_FLOW_CONTROL_NONE};
  r.ble = {false, 1800};
  auto& g = r.gnss;
  g.enabled = false;
  g.nmea_forward_enabled = true;
  g.report_interval = 900;
  g.apnt_mode = meridia_tallow_tallow_apnt_mode_t_APNT_MODE_AUTO;
  g.apnt_sensitivity = meridia_tallow_tallow_apnt_sensitivity_t_APNT_SENSITIVITY_LOW;
  g.apnt_power_saving = meridia_tallow_tallow_apnt_power_saving_t_APNT_POWER_SAVING_ECO;
  g.custom_vtc = 1.25;
  g.custom_htc = -2.5;
  g.custom_vss = 0.75;
  g.custom_hss = 12.5;
  g.nmea_sentences = {true, true, true, true, true, true, true, true, true, true};
  g.apnt_kalman_filter = meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM;
  g.apnt_filter_position = true;
  g.apnt_hot = false;
  g.compact_report = true;
  g.compact_report_options.compact_location_v1 = {false, false, false};
  r.sensors.enabled = false;
  r.io.io_type = meridia_tallow_tallow_io_type_t_IO_TYPE_UNIVERSAL;
  r.io.io_chans_count = 40;
  for (uint32_t i = 0; i < 40; ++i) {
    auto& ch = r.io.io_chans[i];
    ch.channel_index = 100 + i;
    ch.channel_type = meridia_tallow_tallow_io_channel_type_t_IO_CHANNEL_TYPE_INTERNAL;
    ch.which_settings = meridia_tallow_tallow_io_channel_t_internal_tag;
    auto& in = ch.settings.internal;
    // Runs through the modes 1 to 13 and starts again, so i = 12 gives 13 and i = 13 gives 1. With
    // 40 channels each mode is used at least three times; the filter below cycles through 1 to 3
    // in the same way.
    in.channel_mode = static_cast<meridia_tallow_tallow_io_channel_mode_t>(1 + i % 13);
    in.filter = static_cast<meridia_tallow_tallow_io_filter_t>(1 + i % 3);
    // Steps of a quarter are exact both as a float and with two decimals, up to 9.75 at i = 39, so
    // rounding in the text cannot make the records differ.
    in.threshold = 0.25f * static_cast<float>(i);
    in.hysteresis = 0.5f;
    in.report_period = 10 * i;
    in.report_cov = 0.75f;
  }
  r.imt = {70, 3600, false, 4000, true};
  r.sleep.sleep_mode = meridia_tallow_tallow_sleep_mode_t_SLEEP_MODE_A;
  r.leds.enabled = false;
  r.buzzer.enabled = false;
  r.usb.enabled = false;
  r.svi = {120, 400, 30};
  r.chart = {2.5, 120, 7, 60, 30, true, true, true};
  const std::string before = encodeConf(r);

  ASSERT_EQ(cfgUtilsSaveUserCfg(), 1);
  cfgUtilsDeserialiseToTallowConf(nullptr);
  // Proves that the reset really dropped the values; otherwise the comparison after the load could
  // pass without anything being read.
  ASSERT_NE(encodeConf(*cfgUtilsGetConfig()), before);
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), before);

  // The same through the +CFGR / +CFGW texts.
  static char text[32768];
  const int32_t n = cfgUtilsGetUserCfgStr(text, sizeof text);
  // The returned length is handed on below as the length of the text, so it must lie inside the
  // buffer.
  ASSERT_LT(n, static_cast<int32_t>(sizeof text));
  cfgUtilsDeserialiseToTallowConf(nullptr);
  ASSERT_EQ(cfgUtilsSetUserCfgStr(text, static_cast<size_t>(n)), 1);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), before);
}

// A power cut at any program or erase of a save leaves the old or the new
// settings, never the factory ones.
TEST_F(FilesTest, PowerCutDuringASaveLeavesTheOldOrTheNewSettings) {
  // Each round starts from the same files and cuts one operation later: 1, 2, 3 and so on. The
  // loop ends with the first save that finishes before its cut is reached, so every program and
  // erase of the save is tried without knowing their number beforehand.
  long cutAt = 1;
  int oldSeen = 0;
  int newSeen = 0;
  for (;; ++cutAt) {
    volume.formatAndMount();
    // 900 differs from the old 600 and the new 1200, so a fall-back to the factory copy matches
    // neither record and fails the round.
    RamVolume::writeFile(kUserFac, bleText(900));
    RamVolume::writeFile(kUser, bleText(600));
    ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
    const std::string oldRecord = encodeConf(*cfgUtilsGetConfig());
    meridia_tallow_tallow_ble_t ble = *cfgUtilsGetBle();
    ble.connection_timeout = 1200;

    // Armed only after the load, because the count starts at zero here and cutAt must number the
    // operations of the save alone.
    volume.armCut(cutAt);
    // The result is not checked, since a save that is cut may fail; what counts is what the next
    // start finds.
    cfgUtilsSetBle(&ble);
    const std::string newRecord = encodeConf(*cfgUtilsGetConfig());
    // This has to be read before remount(), which disarms the cut and clears the flag.
    const bool cut = volume.cutHappened();

    ASSERT_EQ(volume.remount(), 0) << "cut at " << cutAt;
    // Clears what the save left in memory, so the record compared below cannot simply be the one
    // from before the cut.
    cfgUtilsDeserialiseToTallowConf(nullptr);
    cfgUtilsLoadUserCfg();
    const std::string after = encodeConf(*cfgUtilsGetConfig());
    const uint32_t timeout = cfgUtilsGetConfig()->ble.connection_timeout;
    ASSERT_TRUE(after == oldRecord || after == newRecord) << "cut at " << cutAt << ": timeout " << timeout;
    (after == oldRecord ? oldSeen : newSeen)++;
    if (!cut) {
      // The save ran to its end: the new settings, the old ones as backup.
      EXPECT_EQ(after, newRecord);
      EXPECT_EQ(fileBleTimeout(kUserBak), 600u);
      break;
    }
    ASSERT_LT(cutAt, 10000) << "the save never ends";
  }
  // cutAt stops at the first round without a cut, so a value above 2 means that the save made at
  // least two programs or erases and was cut in each of them. The two counters show that both
  // outcomes came up, and not just one of them throughout.
  EXPECT_GT(cutAt, 2);
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
}

// ---- +CFGW / +CFGR ----

TEST_F(FilesTest, TextThatDoesNotParseChangesNothing) {
  RamVolume::writeFile(kUser, bleText(600));
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  const std::string record = encodeConf(*cfgUtilsGetConfig());
  const auto file = RamVolume::readFile(kUser);
  // There must be no backup yet: one that appears in the loop below then shows that a refused text
  // got as far as replacing the file.
  ASSERT_FALSE(RamVolume::exists(kUserBak));

  // Has zero bytes in it, so the case further down is built with its explicit length.
  static constexpr char kBinary[] = "\x00\x01\x02\xfe\xff garbage";
  std::string deep;
  // 2000 objects opened inside each other and none closed, 10000 bytes in all, which tries both
  // the nesting depth and the missing end.
  for (int i = 0; i < 2000; ++i) deep += R"({"a":)";
  const std::string cases[] = {
      R"({"BLE": {"connectionTimeout": 30)",  // truncated
      R"({"BLE": })",
      deep,
      std::string(kBinary, sizeof kBinary - 1),
      "",
      "   ",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(cfgUtilsSetUserCfgStr(text.data(), text.size()), 0) << text.substr(0, 40);
    EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), record);
    EXPECT_EQ(RamVolume::readFile(kUser), file);
    EXPECT_FALSE(RamVolume::exists(kUserBak));
  }
  // Only the given length counts: a complete text cut short is incomplete.
  const std::string whole = bleText(100);
  // The closing brace still lies in memory right behind the given length. Code that read up to the
  // terminator instead would find a whole text and set the timeout to 100.
  EXPECT_EQ(cfgUtilsSetUserCfgStr(whole.data(), whole.size() - 1), 0);
  EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, 600u);
}

// Texts that parse but would be lost or unreadable once stored: too short
// for the next start to take the file (it would fall back to the factory
// settings), not UTF-8, or numbers no standard JSON reader takes. They are
// refused like a text that does not parse, for both entry points.
TEST_F(FilesTest, TextsThatWouldNotComeBackAsStoredJsonAreRefused) {
  RamVolume::writeFile(kUser, bleText(600));
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  const std::string record = encodeConf(*cfgUtilsGetConfig());
  const auto file = RamVolume::readFile(kUser);
  // The first eight are complete JSON texts, so a parse check alone would let them through; the
  // rest are objects with a bad string or a bad number.
  const std::string cases[] = {
      "{}", "[]", "{ }", " {  } ", "[ ]", "1", "\"x\"", "true",
      "{\"Note\": \"\xff\xfe\"}",            // not UTF-8
      "{\"Note\": \"\xc0\xaf\"}",            // overlong '/'
      "{\"Note\": \"\xed\xa0\x80\"}",       // a surrogate
      "{\"Note\": \"caf\xc3\"}",              // cut sequence
      R"({"Chart": {"epeScale": NaN}})",
      R"({"Chart": {"epeScale": Infinity}})",
      R"({"SVI": {"a": [1, -Infinity]}})",
      R"({"Chart": {"epeScale": 1e999}})",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(cfgUtilsSetUserCfgStr(text.data(), text.size()), 0) << text;
    EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), record) << text;
    EXPECT_EQ(RamVolume::readFile(kUser), file) << text;
    EXPECT_FALSE(RamVolume::exists(kUserBak)) << text;
    // The device text can be stored only once, so the same volume serves every case just as long
    // as each of them is refused and leaves no file.
    EXPECT_EQ(cfgUtilsSetDeviceCfgStr(text.data(), text.size()), 0) << text;
    EXPECT_FALSE(RamVolume::exists("/device.cfg")) << text;
  }
  // UTF-8 text and a short but complete object are taken.
  for (const std::string& text : {std::string("{\"Note\": \"caf\xc3\xa9 \xf0\x9f\x9b\xb0\"}"),
                                 std::string(R"({"a": 1.5})")}) {
    EXPECT_EQ(cfgUtilsSetUserCfgStr(text.data(), text.size()), 1) << text;
    const auto stored = RamVolume::readFile(kUser);
    ASSERT_TRUE(stored) << text;
    // The second text has exactly 10 bytes as given, and a plain copy of it would count as absent
    // at the next start. The stored form therefore has to be longer than the input.
    EXPECT_GT(stored->size(), 10u) << text;
    // A standard JSON reader takes the stored file.
    if (std::system("python3 -c '' 2>/dev/null") == 0) {
      // mkstemp writes the real name over the six X characters, so this must be a writable array,
      // and path names the created file from then on.
      char path[] = "/tmp/orbita-cfg-XXXXXX";
      const int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, stored->data(), stored->size()), static_cast<ssize_t>(stored->size()));
      close(fd);
      // The tool returns a status other than 0 when it cannot parse the file, and the stored text
      // is then printed with the failure.
      EXPECT_EQ(std::system(("python3 -m json.tool " + std::string(path) + " >/dev/null").c_str()), 0)
          << *stored;
      unlink(path);
    }
  }
}

TEST_F(FilesTest, ParsedTextReplacesTheWholeRecordAndIsStoredAsGiven) {
  // USB is switched off here and left out of the next text, so a merge of the two would show as
  // USB still off.
  RamVolume::writeFile(kUser, R"({"BLE": {"connectionTimeout": 600}, "USB": {"Enabled": false}})");
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  ASSERT_EQ(cfgUtilsGetUsbEnabled(), 0);

  const std::string text = R"({"BLE": {"Enabled": true, "connectionTimeout": 30}, "Vendor": {"x": 5}})";
  ASSERT_EQ(cfgUtilsSetUserCfgStr(text.data(), text.size()), 1);
  // Omitted sections take their defaults: no merge with the previous record.
  EXPECT_EQ(cfgUtilsGetUsbEnabled(), 1);
  // Out of range for the link, but the file keeps what was given.
  EXPECT_EQ(cfgUtilsGetBleConnectionTimeout(), 300u);
  EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, 30u);
  EXPECT_EQ(fileBleTimeout(kUser), 30u);
  const auto stored = RamVolume::readFile(kUser);
  ASSERT_TRUE(stored);
  // The unknown member must reach the file too, which shows that the file is made from the given
  // text and not from the record alone.
  EXPECT_NE(stored->find("Vendor"), std::string::npos);
  EXPECT_NE(RamVolume::readFile(kUserBak)->find("600"), std::string::npos);
  // The next start reads the stored text to the same record.
  const std::string record = encodeConf(*cfgUtilsGetConfig());
  cfgUtilsDeserialiseToTallowConf(nullptr);
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  EXPECT_EQ(encodeConf(*cfgUtilsGetConfig()), record);
}

TEST_F(FilesTest, LongTextsAreTakenByTheRules) {
  // 5000 bytes with an unknown member filling most of it.
  std::string text = R"({"Imt": {"defaultTopic": 300}, "Note": ")";
  // The opening part has 40 bytes and the closing quote and brace take 2, so 4958 fill bytes bring
  // the text to 5000.
  text += std::string(5000 - text.size() - 2, 'n') + "\"}";
  ASSERT_EQ(text.size(), 5000u);
  EXPECT_EQ(cfgUtilsSetUserCfgStr(text.data(), text.size()), 1);
  EXPECT_EQ(cfgUtilsGetUserImtDefaultTopic(), 300u);
  // A run of 4900 fits within the 4958 fill bytes, so finding it rules out a text that was cut at
  // some smaller buffer.
  EXPECT_EQ(RamVolume::readFile(kUser)->find(std::string(4900, 'n')) != std::string::npos, true);
}

// Values a management peer may store that "%.2f" cannot write as JSON
// (infinities, NaN with its sign bit, doubles wider than the text buffer).
TEST_F(FilesTest, NumbersWithoutATwoDecimalFormKeepTheFileReadable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  RamVolume::writeFile(kUserFac, bleText(900));
  RamVolume::writeFile(kUser, bleText(600));
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  meridia_tallow_tallow_gnss_t g = *cfgUtilsGetGnss();
  g.apnt_kalman_filter = meridia_tallow_tallow_apnt_kalman_filter_t_APNT_KALMAN_FILTER_CUSTOM;
  g.custom_vtc = kInf;
  g.custom_htc = -kInf;
  g.custom_vss = -std::numeric_limits<double>::quiet_NaN();
  // Written with "%.2f" this takes 304 characters: 301 digits, the point and two decimals.
  g.custom_hss = 1e300;
  ASSERT_EQ(cfgUtilsSetGnss(&g), 1);
  meridia_tallow_tallow_io_t io = *cfgUtilsGetIo();
  // The same kinds of value once more as floats, which reach the file by way of a channel of the
  // IO section.
  io.io_chans[0].settings.internal.threshold = std::numeric_limits<float>::infinity();
  io.io_chans[0].settings.internal.hysteresis = -std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(cfgUtilsSetIo(&io), 1);

  const auto text = RamVolume::readFile(kUser);
  ASSERT_TRUE(text);
  json_object* t = json_tokener_parse(text->c_str());
  // json_tokener_parse returns null for a text that it cannot read, so this is the check that the
  // file is still JSON.
  EXPECT_NE(t, nullptr) << *text;
  json_object_put(t);
  // The next start reads these settings, not the factory ones.
  cfgUtilsDeserialiseToTallowConf(nullptr);
  ASSERT_EQ(cfgUtilsLoadUserCfg(), 1);
  // The factory copy holds 900, so 600 proves that the user file itself was read.
  EXPECT_EQ(cfgUtilsGetConfig()->ble.connection_timeout, 600u);
  const auto& after = cfgUtilsGetConfig()->gnss;
  EXPECT_EQ(after.custom_vtc, kInf);
  EXPECT_EQ(after.custom_htc, -kInf);
  // NaN is not equal even to itself, so EXPECT_EQ would fail on a correct value.
  EXPECT_TRUE(std::isnan(after.custom_vss));
  EXPECT_EQ(after.custom_hss, 1e300);
  EXPECT_EQ(cfgUtilGetIoChannelThres(0), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(cfgUtilGetIoChannelHyst(0)));
}

// ---- device file ----

constexpr const char* kDevice = "/device.cfg";
constexpr const char* kDeviceFac = "/device.fac";
constexpr const char* kDeviceBak = "/device.bak";
// Mixes the kinds of member that the getters have to handle: an array, strings, one of them with
// quotes inside, booleans, a flag given as 1 and a number.
constexpr const char* kDeviceText =
    R"({"Tern3Names": ["alpha", "bravo", "charlie"], "Variant": "ORB-2000-OEM", "stlFitted": true,
        "localM10": false, "canFitted": true, "serialRelayEnabled": 1, "VAMprodId": "\"4100\"", "rev": 3})";

TEST_F(FilesTest, DeviceStringsAndFlagsComeFromTheDeviceFile) {
  // Before a device file is loaded the lookups give null and the flags 0.
  EXPECT_EQ(cfgUtilsGetDeviceString("Variant", -1), nullptr);
  EXPECT_EQ(cfgUtilsIsOem(), 0);
  EXPECT_EQ(cfgUtilsGetDeviceStlFitted(), 0);

  RamVolume::writeFile(kDevice, kDeviceText);
  ASSERT_EQ(cfgUtilsLoadDeviceCfg(), 1);
  // An index from 0 picks an element of an array, while -1 asks for a member that is not an array.
  // An index past the end, or one used on a plain string, gives null.
  EXPECT_STREQ(cfgUtilsGetDeviceString("Tern3Names", 0), "alpha");
  EXPECT_STREQ(cfgUtilsGetDeviceString("Tern3Names", 2), "charlie");
  EXPECT_EQ(cfgUtilsGetDeviceString("Tern3Names", 3), nullptr);
  EXPECT_STREQ(cfgUtilsGetDeviceString("VAMprodId", -1), "\"4100\"");
  // Numbers and booleans come back as their text, so callers get a string for them as well.
  EXPECT_STREQ(cfgUtilsGetDeviceString("rev", -1), "3");
  EXPECT_STREQ(cfgUtilsGetDeviceString("stlFitted", -1), "true");
  EXPECT_EQ(cfgUtilsGetDeviceString("Variant", 0), nullptr);  // not an array
  EXPECT_EQ(cfgUtilsGetDeviceString("Missing", -1), nullptr);
  EXPECT_EQ(cfgUtilsIsOem(), 1);
  EXPECT_EQ(cfgUtilsIs2000(), 1);
  EXPECT_EQ(cfgUtilsIs0183(), 0);
  EXPECT_EQ(cfgUtilsGetDeviceStlFitted(), 1);
  EXPECT_EQ(cfgUtilsGetDeviceLocalM10(), 0);
  EXPECT_EQ(cfgUtilsGetDeviceCanFitted(), 1);
  EXPECT_EQ(cfgUtilsGetDeviceSerialRelayEnabled(), 1);

  // The second load replaces the whole tree: the third name is gone, and canFitted, now left out,
  // reads as 0 instead of keeping its 1.
  RamVolume::writeFile(kDevice, R"({"Tern3Names": ["alpha", "bravo"], "Variant": "ORB-0183"})");
  ASSERT_EQ(cfgUtilsLoadDeviceCfg(), 1);
  EXPECT_EQ(cfgUtilsGetDeviceString("Tern3Names", 2), nullptr);
  EXPECT_EQ(cfgUtilsIs0183(), 1);
  EXPECT_EQ(cfgUtilsGetDeviceCanFitted(), 0);
}

TEST_F(FilesTest, UnreadableDeviceFileIsMovedAsideAndRestoredFromTheFactoryCopy) {
  RamVolume::writeFile(kDeviceFac, kDeviceText);
  RamVolume::writeFile(kDevice, R"({"Tern3Names": ["alpha")");
  EXPECT_EQ(cfgUtilsLoadDeviceCfg(), 1);
  EXPECT_STREQ(cfgUtilsGetDeviceString("Tern3Names", 1), "bravo");
  EXPECT_EQ(RamVolume::readFile(kDeviceBak), std::string(R"({"Tern3Names": ["alpha")"));
  // The damaged text held only "alpha", so "charlie" can have come only from the factory copy.
  EXPECT_NE(RamVolume::readFile(kDevice)->find("charlie"), std::string::npos);

  // Neither file readable: no device tree, and the bad file is moved aside.
  volume.formatAndMount();
  RamVolume::writeFile(kDevice, "xxxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(cfgUtilsLoadDeviceCfg(), 0);
  EXPECT_EQ(cfgUtilsGetDeviceString("Variant", -1), nullptr);
  EXPECT_FALSE(RamVolume::exists(kDevice));
  EXPECT_TRUE(RamVolume::exists(kDeviceBak));
  // With no device tree in memory there is nothing to write, and the save reports failure.
  EXPECT_EQ(cfgUtilsSaveDeviceCfg(), 0);
}

TEST_F(FilesTest, DeviceTextIsStoredOnlyOnce) {
  const std::string bad = R"({"Variant": )";
  // A refused text does not use up the single store, as the valid one below is still taken.
  EXPECT_EQ(cfgUtilsSetDeviceCfgStr(bad.data(), bad.size()), 0);
  EXPECT_FALSE(RamVolume::exists(kDevice));

  const std::string text = kDeviceText;
  ASSERT_EQ(cfgUtilsSetDeviceCfgStr(text.data(), text.size()), 1);
  EXPECT_STREQ(cfgUtilsGetDeviceString("Variant", -1), "ORB-2000-OEM");
  // The first store writes the device file and the factory copy with the same content.
  EXPECT_EQ(RamVolume::readFile(kDevice), RamVolume::readFile(kDeviceFac));
  EXPECT_NE(RamVolume::readFile(kDeviceFac)->find("charlie"), std::string::npos);

  const std::string other = R"({"Variant": "OTHER-0183"})";
  // This text parses, and is refused because a device text is already stored; the tree in memory
  // and both files stay as they were.
  EXPECT_EQ(cfgUtilsSetDeviceCfgStr(other.data(), other.size()), 0);
  EXPECT_STREQ(cfgUtilsGetDeviceString("Variant", -1), "ORB-2000-OEM");
  EXPECT_EQ(RamVolume::readFile(kDevice), RamVolume::readFile(kDeviceFac));

  // Saved again: the previous file becomes the backup.
  ASSERT_EQ(cfgUtilsSaveDeviceCfg(), 1);
  EXPECT_NE(RamVolume::readFile(kDeviceBak)->find("charlie"), std::string::npos);
  // The next start reads it directly.
  ASSERT_EQ(cfgUtilsLoadDeviceCfg(), 1);
  EXPECT_STREQ(cfgUtilsGetDeviceString("Tern3Names", 0), "alpha");
}

}  // namespace
