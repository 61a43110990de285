// The status page on CDC function 1: every 5 s about fifty labelled fields
// repainted in place with ANSI cursor positioning.
#include "Brio-USB-Status.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS-stl.h"
#include "gnss/Tavik-GNSS.h"
#include "io/Brio-integIO.h"
#include "io/Tavik-I2C-Sensors.h"
#include "modem/Tavik-Iridium-9770.h"
#include "usb/Brio-USB-CdcUtil.h"

// Figures of modules that may not be in this build: a field whose source is
// missing shows the figure as unknown (0 or empty).
__attribute__((weak)) int32_t bleGetFwVersion(uint8_t index);
// When no module defines a weak function, its address is null. Calling it then would fault, so the
// code below compares each of these with nullptr first.
__attribute__((weak)) const char* ubxGetFwType();
__attribute__((weak)) int32_t ubxGetFwVersion(uint8_t index);
__attribute__((weak)) uint32_t i2cSensorsGetVoltage();
__attribute__((weak)) int32_t i2cSensorsGetCurrent();
__attribute__((weak)) uint32_t i2cSensorsGetPower();

namespace {

// Both periods go straight to the RTOS delay calls, which count kernel ticks, so they are
// milliseconds only with a 1 kHz tick.
constexpr uint32_t kFirstPageMs = 10000;
constexpr uint32_t kPeriodMs = 5000;
// Columns where the colons of the two blocks stand. Labels are right-aligned against them, so a
// left label may have at most 20 characters: "BLE Firmware Version" has exactly 20 and starts at
// column 21 - 20 = 1.
constexpr uint32_t kLeftColon = 21, kRightColon = 68;
// The left block's values end before the right block's widest label
// (column 46); the right block's at column 80.
constexpr uint32_t kLeftValueEnd = 45, kScreenWidth = 80;

// Each value is an index into kLabels, so both lists must keep the same order; kLabelCount stays
// last because it sizes the table.
enum Label : uint8_t {
  kSerial, kFwVer, kBlVer, kBleVer, kIridVer, kUbxVer, kImei, kIccid, kTime, kLat, kLon, kAlt,
  kSats, kQuality, kHdop, kSog, kCog, kSignal, kProv, kPcbTemp, kMcuTemp, kModemTemp, kVolt,
  kCurrent, kPower, kRestarts, kHeap, kReset, kUptime, kApntFw, kApntSerial, kApntKalman,
  kApntVtc, kApntHtc, kApntVss, kApntHss, kApntKeyStart, kApntKeyEnd, kApntKeyValid,
  kApntKeyStatus, kApntKeyFeatures, kApntBursts, kApntProcBursts, kApntEpe, kApntSens,
  kApntPower, kApntGeoloc, kLabelCount
};

const char kLabels[kLabelCount][32] = {
    "Serial Number", "Firmware Version", "Bootloader Version", "BLE Firmware Version",
    "Iridium Version", "Ublox Version", "IMEI", "ICCID", "Time", "Latitude", "Longitude",
    "Altitude", "Satellites", "Fix Quality", "HDOP", "SOG", "COG", "Signal Quality",
    "Provisioning", "PCB Temperature (C)", "MCU Temperature (C)", "Modem Temperature (C)",
    "Supply Voltage (V)", "Supply Current (mA)", "Power Consumption (mW)", "Modem Restart Count",
    "Free Heap Memory", "Reset Cause", "Uptime (s)", "APNT FW Version", "APNT Serial Number",
    "APNT Kalman Filter", "APNT Vtc", "APNT Htc", "APNT Vss", "APNT Hss", "APNT Key Start",
    "APNT Key End", "APNT Key Valid", "APNT Key Status", "APNT Key Features", "APNT Bursts",
    "APNT Proc Bursts", "APNT EPE", "APNT Sensitivity", "APNT Power Saving", "APNT Geoloc Mode",
};

// Shared scratch buffers: field() fills value, then send() builds line from it. They hold one
// field at a time, so page() must not run in two tasks at once.
char value[56];
char line[80];
bool portOpen = true;

// Sends one field; once a send fails the rest of the page is not tried
// (the host is not taking the port's data).
void send(uint32_t row, bool right, Label label) {
  // Each refused send can first wait 250 ms for the port's semaphore. Over all 47 fields that
  // would be nearly 12 s, longer than the 5 s period.
  if (!portOpen) return;
  const uint32_t colon = right ? kRightColon : kLeftColon;
  const uint32_t col = colon - static_cast<uint32_t>(std::strlen(kLabels[label]));
  const size_t n = brioUsbStatusFormatField(line, row, col, kLabels[label], value);
  // The transmit call copies the data, so line can be overwritten by the next field as soon as it
  // returns.
  if (cdcUtilTransmit(1, reinterpret_cast<const uint8_t*>(line), static_cast<uint16_t>(n)) == 0)
    portOpen = false;
}

// Formats the value into the shared buffer, cut to 55 characters if longer, and sends it. The
// attribute lets the compiler check the arguments against the format, which is the fourth
// parameter.
__attribute__((format(printf, 4, 5))) void field(uint32_t row, bool right, Label label,
                                                 const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(value, sizeof value, fmt, ap);
  va_end(ap);
  send(row, right, label);
}

// Passes the string as an argument rather than as the format, so a percent sign in it is printed
// as it stands. A null pointer shows as an empty value.
void text(uint32_t row, bool right, Label label, const char* s) {
  field(row, right, label, "%s", s != nullptr ? s : "");
}

const char* deviceWord(int32_t i) {
  const char* s = cfgUtilsGetDeviceString("Tern3Names", i);
  return s != nullptr ? s : "";
}

int32_t bleVersion(uint8_t i) {
  return bleGetFwVersion != nullptr ? bleGetFwVersion(i) : 0;
}
// Takes the function itself, not its result, so that the null test comes before the call. The type
// of the zero used for a missing source follows from the function's return type.
template <typename T>
T sensor(T (*fn)()) {
  return fn != nullptr ? fn() : T{};
}

// Paints one page. Every field carries its own screen position, so the order of the calls decides
// only which fields are already out if a send fails part-way. The 18 APNT fields are added only
// when the STL receiver is fitted.
void page() {
  const bool stl = cfgUtilsGetDeviceStlFitted() != 0;
  field(1, false, kSerial, "%s.%s.%s", deviceWord(0), deviceWord(1), deviceWord(2));
  field(2, false, kFwVer, "%02li.%02li.%02li", static_cast<long>(tavDefaultGetAppVer(0)),
        static_cast<long>(tavDefaultGetAppVer(1)), static_cast<long>(tavDefaultGetAppVer(2)));
  text(7, false, kImei, iridGetImei());
  text(8, false, kIccid, iridGetIccId());
  field(9, false, kTime, "%li", static_cast<long>(static_cast<int32_t>(gnssRtcGetUtc())));
  // With STL fitted, all seven fix figures come from the APNT getters, otherwise from the GNSS
  // ones, so a page never mixes the two sources. The values pass through float: near 100 degrees,
  // neighbouring floats are about 0.000008 apart, so the last of the six decimals printed is not
  // exact.
  const float lat = static_cast<float>(stl ? gnssApntGetFixLat() : gnssGetFixLat());
  const float lon = static_cast<float>(stl ? gnssApntGetFixLong() : gnssGetFixLong());
  const float alt = static_cast<float>(stl ? gnssApntGetFixAlt() : gnssGetFixAlt());
  const int32_t sats = stl ? gnssApntGetFixNumSats() : gnssGetFixNumSats();
  const int32_t quality = stl ? gnssApntGetFixQuality() : gnssGetFixQuality();
  const float hdop = static_cast<float>(stl ? gnssApntGetFixHdop() : gnssGetFixHdop());
  const float sog = static_cast<float>(stl ? gnssApntGetFixSpeed() : gnssGetFixSpeed());
  const float cog = static_cast<float>(stl ? gnssApntGetFixHeading() : gnssGetFixHeading());
  field(10, false, kLat, "%f", static_cast<double>(lat));
  field(11, false, kLon, "%f", static_cast<double>(lon));
  field(12, false, kAlt, "%f", static_cast<double>(alt));
  field(13, false, kSats, "%li", static_cast<long>(sats));
  field(14, false, kQuality, "%li", static_cast<long>(quality));
  field(15, false, kHdop, "%f", static_cast<double>(hdop));
  field(16, false, kSog, "%f", static_cast<double>(sog));
  field(17, false, kCog, "%f     ", static_cast<double>(cog));
  field(1, true, kSignal, "%i,%i", static_cast<int>(iridGetSignalLevel()),
        static_cast<int>(iridGetSignalBars()));
  // The blank string is as long as "Messaging", nine characters, so it wipes the whole word when
  // the status goes away; the four blanks the formatter adds would not be enough.
  text(2, true, kProv, iridGetProvisioningStatus().messaging ? "Messaging" : "         ");
  field(3, true, kPcbTemp, "% 6.1f", static_cast<double>(i2cSensorsGetTemperature()));
  field(4, true, kMcuTemp, "% 6.1f", static_cast<double>(brioIo_getMcuTemp()));
  text(5, true, kModemTemp, "N/A");
  // Scaled by a thousandth for display: a reading of 12000 prints as 12.0. The power figure below
  // is printed unscaled.
  field(6, true, kVolt, "% 6.1f", static_cast<double>(sensor(i2cSensorsGetVoltage)) * 0.001);
  field(7, true, kCurrent, "% 6.1f", static_cast<double>(sensor(i2cSensorsGetCurrent)) * 0.001);
  field(8, true, kPower, "% 3li", static_cast<long>(sensor(i2cSensorsGetPower)));
  field(9, true, kRestarts, "%li", static_cast<long>(iridGetModemRestarts()));
  field(10, true, kHeap, "%i", static_cast<int>(currFreeHeap));
  field(5, false, kIridVer, "%li.%li.%li", static_cast<long>(iridGetFwVersion(0)),
        static_cast<long>(iridGetFwVersion(1)), static_cast<long>(iridGetFwVersion(2)));
  text(11, true, kReset, getResetCauseName());
  field(12, true, kUptime, "%lli", static_cast<long long>(upTimeSecs));
  if (stl) {
    text(13, true, kApntFw, gnssGetStlFwVersion());
    field(18, false, kApntBursts, "%li", static_cast<long>(gnssGetStlBursts()));
    field(19, false, kApntProcBursts, "%li", static_cast<long>(gnssGetStlProcBursts()));
    text(14, true, kApntSerial, gnssGetStlSerial());
    text(21, false, kApntSens, gnssGetStlSensitivity());
    text(22, false, kApntPower, gnssGetStlPower());
    text(15, true, kApntKalman, gnssGetStlKalmanFilter());
    field(16, true, kApntVtc, "%.2f", gnssGetStlVtc());
    field(17, true, kApntHtc, "%.2f", gnssGetStlHtc());
    field(18, true, kApntVss, "%.2f", gnssGetStlVss());
    field(19, true, kApntHss, "%.2f", gnssGetStlHss());
    text(23, false, kApntGeoloc, gnssGetStlGeoloc());
    text(20, true, kApntKeyStart, gnssGetStlSubStart());
    text(21, true, kApntKeyEnd, gnssGetStlSubEnd());
    text(20, false, kApntEpe, gnssGetStlEpe(0));
    text(22, true, kApntKeyValid, gnssGetStlSubValid());
    text(23, true, kApntKeyStatus, gnssGetStlSubStatus());
    text(24, true, kApntKeyFeatures, gnssGetStlSubFeature());
  }
  field(3, false, kBlVer, "%02li.%02li.%02li", static_cast<long>(blGetFwVersion(0)),
        static_cast<long>(blGetFwVersion(1)), static_cast<long>(blGetFwVersion(2)));
  field(4, false, kBleVer, "%02li.%02li.%02li", static_cast<long>(bleVersion(0)),
        static_cast<long>(bleVersion(1)), static_cast<long>(bleVersion(2)));
  field(6, false, kUbxVer, "%3s %02li.%02li", ubxGetFwType != nullptr ? ubxGetFwType() : "",
        static_cast<long>(ubxGetFwVersion != nullptr ? ubxGetFwVersion(0) : 0),
        static_cast<long>(ubxGetFwVersion != nullptr ? ubxGetFwVersion(1) : 0));
}

}  // namespace

// Builds the cursor move, label and value as one string. The caller must provide at least 80 bytes
// in out; the result is the number of characters to send, without the terminator.
size_t brioUsbStatusFormatField(char* out, uint32_t row, uint32_t col, const char* label,
                                const char* val) {
  const uint32_t valueCol = col + static_cast<uint32_t>(std::strlen(label)) + 2;
  // The value's start column tells which block it belongs to. Left values start at 21 + 2 = 23 and
  // may fill 45 - 23 + 1 = 23 columns; right ones start at 70 and get 11.
  const uint32_t end = valueCol <= kLeftValueEnd ? kLeftValueEnd : kScreenWidth;
  const int width = valueCol <= end ? static_cast<int>(end - valueCol + 1) : 0;
  char padded[64];
  // Nothing clears the old text before a repaint, so the trailing blanks erase what a value up to
  // four characters longer left behind.
  std::snprintf(padded, sizeof padded, "%s    ", val);
  // The precision only cuts the padded value and never widens it, so a long left value cannot run
  // into the right block's labels, nor a right one past column 80.
  const int n = std::snprintf(out, 80, "\x1b[%li;%liH%s: %.*s", static_cast<long>(row),
                              static_cast<long>(col), label, width, padded);
  if (n < 0) return 0;
  // On truncation snprintf returns the length it wanted, not what it wrote. The cap of 79 keeps
  // the caller from sending bytes beyond the buffer.
  return static_cast<size_t>(n) < 80 ? static_cast<size_t>(n) : 79;
}

void brioUsbStatusInit() {
  taskMapCreate(TaskId::BrioUsbStatus);
}

void brioUsbStatusTask(void*) {
  osDelay(kFirstPageMs);
  for (;;) {
    // Taken before the page is painted, so the period runs from start to start: a page that takes
    // 1 s is followed by a 4 s sleep.
    const uint32_t t = osKernelGetTickCount();
    // A failed send stops only the current page; each round tries the port again.
    portOpen = true;
    // With no host configured the page is skipped whole, which saves collecting and formatting
    // figures that could not be sent.
    if (cdcUtilPortReady()) page();
    osDelayUntil(t + kPeriodMs);
  }
}
