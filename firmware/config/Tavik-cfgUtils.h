// Configuration of the terminal: the user record `tallowCfg` with its JSON
// file, the device and Kalman trees, the typed accessors every module reads
// at each use, the section setters and the change notification.
//
// Boolean results are 1 or 0. Accessors may be called from any task (not
// from an interrupt); they read single fields without a lock, so a reader can
// see a section half-way through an update until the change flag arrives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tallow.pb.h"
#include "cmsis_os2.h"

struct json_object;

// ---- change flags (kernel thread flags set on every registered thread) ----
inline constexpr uint32_t CFG_FLAG_SERIAL = 0x0002;
inline constexpr uint32_t CFG_FLAG_BLE = 0x0004;
inline constexpr uint32_t CFG_FLAG_GNSS = 0x0008;
inline constexpr uint32_t CFG_FLAG_SENSORS = 0x0010;
inline constexpr uint32_t CFG_FLAG_IO = 0x0020;
inline constexpr uint32_t CFG_FLAG_IMT = 0x0040;
inline constexpr uint32_t CFG_FLAG_SLEEP = 0x0080;
inline constexpr uint32_t CFG_FLAG_LEDS = 0x0400;
inline constexpr uint32_t CFG_FLAG_BUZZER_USB = 0x1000;
inline constexpr uint32_t CFG_FLAG_SVI = 0x2000;
inline constexpr uint32_t CFG_FLAG_CHART = 0x4000;
inline constexpr uint32_t CFG_FLAG_ALL = 0x7FFF;

inline constexpr uint32_t CFG_MAX_NOTIFY_THREADS = 8;
inline constexpr uint32_t CFG_MAX_IO_CHANNELS = 40;

// A Kalman filter setting of the STL receiver.
struct cfgUtilsKalman_t {
  uint8_t valid;
  double vtc;
  double htc;
  double vss;
  double hss;
};

// ---- files (volume A) ----

// Reads one JSON file. Returns the parsed tree (caller frees it with
// json_object_put) or nullptr when the file is absent, 10 bytes or shorter,
// unreadable or not one complete JSON value.
json_object* cfgUtilsLoadCfg(const char* path);

// Rebuilds `tallowCfg` from a tree; nullptr gives the built-in defaults.
// Every section except LAN and firewall is present afterwards.
void cfgUtilsDeserialiseToTallowConf(json_object* tree);

// Builds a new tree from `tallowCfg` into *out (caller frees). Returns 1, or
// 0 when the tree could not be built (*out is then nullptr).
uint8_t cfgUtilsSerialiseTallowConfToJson(json_object** out);

// Start-up load of "/user.cfg", falling back to "/user.fac" and then the
// defaults (written back at once, all change flags raised). Returns 1 on
// success, else the result of the write-back.
uint8_t cfgUtilsLoadUserCfg();

// Writes `tallowCfg` to "/user.cfg", keeping the previous file as
// "/user.bak". "/user.cfg" holds either the old or the new text whole at
// every moment. Returns 1 when the whole text was written.
uint8_t cfgUtilsSaveUserCfg();

// Start-up load of "/device.cfg", falling back to "/device.fac" (written
// back). Returns 1 when "/device.cfg" was read or restored.
uint8_t cfgUtilsLoadDeviceCfg();

// Writes the held device tree to "/device.cfg" ("/device.bak" keeps the
// previous file). Returns 1 when the whole text was written, 0 without a
// device tree.
uint8_t cfgUtilsSaveDeviceCfg();

// Loads "/kalman.cfg". Returns 1 when a tree is held.
uint8_t cfgUtilsLoadKalmanCfg();

// ---- text entry points (+CFGR, +CFGW, +MDEV) ----

// The user configuration as one line of JSON into buf (cut to size, always
// terminated when size > 0). Returns the length the full text has, 0 when
// no text could be built.
int32_t cfgUtilsGetUserCfgStr(char* buf, size_t size);

// Replaces the whole user configuration from a JSON text (omitted members
// take their defaults), saves and raises every change flag. Returns 1 when
// the text parsed, 0 otherwise (nothing changed).
uint8_t cfgUtilsSetUserCfgStr(const char* text, size_t len);

// Stores the device configuration once: refused (0) while a device tree is
// held or when the text does not parse; else saves it, copies it to
// "/device.fac" and returns 1.
uint8_t cfgUtilsSetDeviceCfgStr(const char* text, size_t len);

// ---- change notification ----

// Registers a thread for the change flags; ignored for nullptr or when 8
// are registered already. Called during module start-up only.
void cfgRegisterThreadToNotify(osThreadId_t thread);

// ---- section getters: the section inside `tallowCfg`, or nullptr when the
// section is absent. Change a section only through its setter. ----
const meridia_tallow_tallow_conf_t* cfgUtilsGetConfig();
const meridia_tallow_tallow_serial_t* cfgUtilsGetSerial();
const meridia_tallow_tallow_ble_t* cfgUtilsGetBle();
const meridia_tallow_tallow_gnss_t* cfgUtilsGetGnss();
const meridia_tallow_tallow_sensors_t* cfgUtilsGetSensors();
const meridia_tallow_tallow_io_t* cfgUtilsGetIo();
const meridia_tallow_tallow_imt_t* cfgUtilsGetImt();
const meridia_tallow_tallow_sleep_t* cfgUtilsGetSleep();
const meridia_tallow_tallow_leds_t* cfgUtilsGetLeds();
const meridia_tallow_tallow_buzzer_t* cfgUtilsGetBuzzer();
const meridia_tallow_tallow_usb_t* cfgUtilsGetUsb();
const meridia_tallow_tallow_svi_t* cfgUtilsGetSvi();
const meridia_tallow_tallow_chart_t* cfgUtilsGetChart();

// ---- section setters: store the section (present), save the user file and
// raise the section's change flag. Return 1 (0 only for a null section). ----
uint8_t cfgUtilsSetSerial(const meridia_tallow_tallow_serial_t* section);
uint8_t cfgUtilsSetBle(const meridia_tallow_tallow_ble_t* section);
// Also marks the NMEA-sentence sub-section present.
uint8_t cfgUtilsSetGnss(const meridia_tallow_tallow_gnss_t* section);
uint8_t cfgUtilsSetSensors(const meridia_tallow_tallow_sensors_t* section);
// Stores the I/O type; each given channel overwrites the settings of the
// stored channels with its number. Channel count and numbers never change.
uint8_t cfgUtilsSetIo(const meridia_tallow_tallow_io_t* section);
// A time-to-live of 0 keeps the stored one.
uint8_t cfgUtilsSetImt(const meridia_tallow_tallow_imt_t* section);
// Also tells the supervisor the sleep mode (2 for SleepModeB, else 0).
uint8_t cfgUtilsSetSleep(const meridia_tallow_tallow_sleep_t* section);
uint8_t cfgUtilsSetLeds(const meridia_tallow_tallow_leds_t* section);
uint8_t cfgUtilsSetBuzzer(const meridia_tallow_tallow_buzzer_t* section);
uint8_t cfgUtilsSetUsb(const meridia_tallow_tallow_usb_t* section);
uint8_t cfgUtilsSetSvi(const meridia_tallow_tallow_svi_t* section);
uint8_t cfgUtilsSetChart(const meridia_tallow_tallow_chart_t* section);

// ---- typed accessors of the user configuration ----

// Host serial port.
uint8_t cfgutilsIsSerialEnabled();
uint32_t cfgUtilsGetUserSerialBaudRate();
uint8_t cfgUtilsGetUserSerialMode();        // 0 to 4
uint32_t cfgUtilsGetUserSerialBits();       // always 0: eight-bit UART word
uint32_t cfgUtilsGetUserSerialParity();     // 0x600 odd, 0x400 even, else 0
uint32_t cfgUtilsGetUserSerialStopBits();   // 0x2000 for two, else 0
uint8_t cfgUtilsGetUserSleepMode();         // 2 for SleepModeB, else 0

// BLE.
uint8_t cfgutilsIsBleEnabled();
uint32_t cfgUtilsGetBleConnectionTimeout();  // seconds, 60 to 3600, else 300

// Positioning.
uint8_t cfgutilsIsGnssEnabled();
uint8_t cfgUtilsGetNmeaFwdEnabled();
uint8_t cfgUtilsGetStlMode();          // 1 STATIC, 2 DYNAMIC, 3 AUTO
uint8_t cfgUtilsGetStlKalmanFilter();  // 1 CUSTOM, 2 MARITIME, 3 WALKING, 4 DRIVING
uint8_t cfgUtilsGetStlSens();          // 0 LOW, 1 MEDIUM, 2 HIGH, 3 CUSTOM
uint8_t cfgUtilsGetStlPower();         // 1 ECO, else 0
uint8_t cfgUtilsGetGnssApntFilterPosition();
uint8_t cfgUtilsGetGnssApntHot();
uint8_t cfgUtilsGetGnssCompactReport();
uint8_t cfgUtilsGetGnssCompactLocationV1Altitude();
uint8_t cfgUtilsGetGnssCompactLocationV1Power();
uint8_t cfgUtilsGetGnssCompactLocationV1Temp();
uint8_t cfgUtilsGetNmeaSentenceGngga();
uint8_t cfgUtilsGetNmeaSentenceGnrmc();
uint8_t cfgUtilsGetNmeaSentenceGpgga();
uint8_t cfgUtilsGetNmeaSentenceGprmc();
uint8_t cfgUtilsGetNmeaSentenceGpzda();
uint8_t cfgUtilsGetNmeaSentencePjltpos();
uint8_t cfgUtilsGetNmeaSentencePjltstat();
uint8_t cfgUtilsGetNmeaSentencePjltsvi();
uint8_t cfgUtilsGetNmeaSentenceAisvdo();
uint32_t cfgUtilsGetGnssReportInterval();  // seconds

// Sensors and discrete I/O. `slot` is the position in the channel array
// (0 to 39), not the channel number.
uint8_t cfgutilsIsSensorsEnabled();
uint8_t cfgUtilsGetUserIoMode();  // 1 DIGITAL, else 0
uint8_t cfgUtilGetIoChannelMode(uint32_t slot);
uint32_t cfgUtilGetIoChannelFilter(uint32_t slot);  // LOW 40, MEDIUM 20, else 10
uint32_t cfgUtilGetIoChannelReportPeriod(uint32_t slot);
float cfgUtilGetIoChannelThres(uint32_t slot);
float cfgUtilGetIoChannelHyst(uint32_t slot);
uint8_t cfgUtilGetIoChannelOutConf(uint32_t slot);

// Messaging.
uint32_t cfgUtilsGetUserImtDefaultTopic();
uint32_t cfgUtilsGetUserImtDefaultTTL();  // seconds
uint8_t cfgUtilsIsStartupEventEnabled();
uint32_t cfgUtilGetSerialRelayTopic();  // 64 to 65535, else 0

// Indicators and USB.
uint8_t cfgUtilsIsLedsEnabled();
uint8_t cfgUtilsIsBuzzerEnabled();
uint8_t cfgUtilsGetUsbEnabled();

// Satellite view and spoofing checks.
uint32_t cfgUtilsGetGnssSviDuration();
uint32_t cfgUtilsGetGnssSviTopic();
double cfgUtilsGetGnssEpeScale();
uint32_t cfgUtilsGetGnssPosCompTimer();
uint32_t cfgUtilsGetGnssUtcDiffLimit();
uint32_t cfgUtilsGetGnssUtcDiffTimer();
uint32_t cfgUtilsGetGnssPosValidityTimer();
uint8_t cfgUtilsGetGnssErrorCircle();
uint8_t cfgUtilsGetGnssErrorLimitCircle();

// Kalman filter values: the custom ones of the GNSS section (valid only when
// the filter is CUSTOM) and the named presets of "/kalman.cfg".
void cfgUtilsGetCustomKalman(cfgUtilsKalman_t* out);
void cfgUtilsGetKalmanFilter(cfgUtilsKalman_t* out, const char* presetName);

// ---- device configuration ----

// The member `key` of the device tree as text: the whole value for a
// negative index, else element `index` of an array member. nullptr when the
// key, the element or the device tree is absent. The text lives as long as
// the device tree (loaded once at start-up).
const char* cfgUtilsGetDeviceString(const char* key, int32_t index);
uint8_t cfgUtilsIsOem();
uint8_t cfgUtilsIs2000();
uint8_t cfgUtilsIs0183();
uint8_t cfgUtilsGetDeviceStlFitted();
uint8_t cfgUtilsGetDeviceLocalM10();
uint8_t cfgUtilsGetDeviceCanFitted();
uint8_t cfgUtilsGetDeviceSerialRelayEnabled();

// ---- 9603 modem emulation (set by the host port's mode set-up) ----
void cfgUtilsSet9603Emu(uint8_t flag);
uint8_t cfgUtilsGet9603Emu();
// Both ports echo received characters exactly while the emulation is on.
uint8_t cfgUtilGetSerialEcho();
uint8_t cfgUtilGetUsbEcho();
