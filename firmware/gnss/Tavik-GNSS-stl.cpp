// The STL receiver's SCPI conversation. Replies arrive through the intake's
// text assembly (stlResponseMsgBuffer, stlRxBuffer); commands leave on the
// primary UART, USART3 when an STL receiver is fitted.
#include "Tavik-GNSS-stl.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-GNSS-control.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-stl-text.h"
#include "Tavik-GNSS.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/freertos-locks.h"
#include "lfs.h"
#include "nmea-Parse.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"

volatile uint8_t bStlOk = 0;

namespace {

constexpr const char* kPending = "Pending";
constexpr uint32_t kCommandPauseMs = 500;
constexpr uint32_t kTransmitTimeoutMs = 50;
// The set-up's queries wait this many 1 ms polls for their replies.
constexpr uint32_t kSetupAttempts = 4999;
// SYST:SHOW is logged when it arrives within this time.
constexpr uint32_t kShowWaitMs = 999;
constexpr uint32_t kMaxCommandLines = 110;
constexpr uint32_t kCommandLineMax = 254;

// A status text: a valid flag, then the text.
template <size_t N>
struct StlText {
  uint8_t valid = 0;
  char text[N + 1] = {};
};

// The identity reply runs to some 60 characters ("...,Firmware Rev
// 2.1.0-sim\r\nOK"): it is kept whole until the version (up to 50
// characters) is cut out of it, else the version itself would be lost.
struct FwVersion {
  uint8_t valid = 0;
  uint8_t cut = 0;  // the version has been cut out of the reply
  char text[201] = {};
};

struct KalmanSettings {
  uint8_t valid = 0;
  double vtc = 0.0;
  double htc = 0.0;
  double vss = 0.0;
  double hss = 0.0;
};

FwVersion fwVersion;
StlText<20> serialNumber;
StlText<50> subscriptionStart;
StlText<50> subscriptionEnd;
StlText<50> subscriptionValid;
StlText<50> subscriptionStatus;
StlText<200> subscriptionFeature;
uint8_t featureCut = 0;
StlText<10> geolocSetting;
StlText<10> powerSetting;
StlText<20> kalmanFilter;
StlText<40> sensitivitySetting;
KalmanSettings kalmanSettings;

char stlKeyData[50];
// One byte beyond the largest file, for the NUL.
char stlCommandData[kStlCommandFileMax + 1];
char stlKalmanCommandBuf[100];

// One command and its reply at a time: the set-up in the receive task, the
// host's +APNT commands and the management key handlers share USART3 and
// the reply buffer.
osMutexId_t stlLock = nullptr;

bool stlUsable() {
  return cfgUtilsGetDeviceStlFitted() != 0 && gnssPrimaryUart != nullptr;
}

// Replies are looked for while GNSS is on, or before the first set-up
// decided its state.
bool replyAwaited() {
  return bGnssEnabled != 0 || bGnssInitalised == 0;
}

uint8_t sendLocked(const uint8_t* bytes, uint32_t len) {
  if (!stlUsable() || len == 0 || len > 0xFFFF) return 0;
  osDelay(kCommandPauseMs);
  return HAL_UART_Transmit(gnssPrimaryUart, bytes, static_cast<uint16_t>(len),
                           kTransmitTimeoutMs) == HAL_OK
             ? 1
             : 0;
}

uint8_t sendLocked(std::string_view text) {
  return sendLocked(reinterpret_cast<const uint8_t*>(text.data()),
                    static_cast<uint32_t>(text.size()));
}

void clearResponse() {
  std::memset(stlResponseMsgBuffer, 0, sizeof stlResponseMsgBuffer);
}

// The complete reply, when there is one.
bool takeComplete(char* reply, uint32_t size) {
  auto* text = reinterpret_cast<char*>(stlResponseMsgBuffer);
  // The last byte is left for the NUL the stripping writes.
  size_t len = stlTextLength(text, sizeof stlResponseMsgBuffer - 1);
  if (!stlEndsInCrLf(text, len)) return false;
  len = stlStripLineEnds(text, len);
  stlCopyText(reply, size, text, len);
  clearResponse();
  stlCharCount = 0;
  return true;
}

uint8_t receiveNow(char* reply, uint32_t size, uint8_t partial) {
  if (!replyAwaited()) return 0;
  bool taken = takeComplete(reply, size);
  if (!taken && partial != 0) {
    const uint32_t count = stlCharCount;
    auto* text = reinterpret_cast<char*>(stlRxBuffer);
    if (count < kStlRxBufferSize && stlEndsInCrLf(text, count)) {
      // Its line ends are no more part of the value than a complete
      // reply's closing ones.
      text[count] = '\0';
      stlCopyText(reply, size, text, stlStripLineEnds(text, count));
      std::memset(stlRxBuffer, 0, sizeof stlRxBuffer);
      taken = true;
    }
  }
  if (!taken) return 0;
  stlCharCount = 0;
  return 1;
}

void getInfoLocked(std::string_view command, char* reply, uint32_t size, uint8_t* replied,
                   uint32_t attempts) {
  *replied = 0;
  clearResponse();
  if (sendLocked(command) == 0) return;
  if (attempts < 2) return;
  for (uint32_t i = 1; i < attempts && replyAwaited(); ++i) {
    if (takeComplete(reply, size)) {
      *replied = 1;
      return;
    }
    osDelay(1);
  }
  if (receiveNow(reply, size, 1) != 0) *replied = 1;
}

template <size_t N>
void query(std::string_view command, StlText<N>& record) {
  MutexLock lock(stlLock);
  getInfoLocked(command, record.text, sizeof record.text, &record.valid, kSetupAttempts);
}

template <size_t N>
void setText(StlText<N>& record, const char* text) {
  stlCopyText(record.text, sizeof record.text, text, std::strlen(text));
  record.valid = 1;
}

template <size_t N>
const char* textOf(const StlText<N>& record) {
  if (cfgUtilsGetDeviceStlFitted() == 0 || record.valid == 0) return kPending;
  return record.text;
}

// Closes the file on every way out.
class ReadFile {
 public:
  explicit ReadFile(const char* path) {
    ok_ = lfs_file_open(&lfsDiskA, &file_, path, LFS_O_RDONLY) == 0;
  }
  ~ReadFile() {
    if (ok_) (void)lfs_file_close(&lfsDiskA, &file_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  bool ok() const { return ok_; }
  int32_t size() { return static_cast<int32_t>(lfs_file_size(&lfsDiskA, &file_)); }
  int32_t read(void* dest, uint32_t n) {
    return static_cast<int32_t>(lfs_file_read(&lfsDiskA, &file_, dest, n));
  }

 private:
  lfs_file_t file_{};
  bool ok_ = false;
};

// Reads up to `max` bytes of a file that is then deleted. -1 when absent;
// else the bytes read (0 when the size lies outside 1..max).
int32_t consumeFile(const char* path, char* dest, uint32_t max) {
  int32_t got = 0;
  {
    ReadFile f(path);
    if (!f.ok()) return -1;
    const int32_t size = f.size();
    if (size > 0 && static_cast<uint32_t>(size) <= max) {
      got = f.read(dest, static_cast<uint32_t>(size));
      if (got < 0) got = 0;
    }
  }
  (void)lfs_remove(&lfsDiskA, path);
  return got;
}

void stlLog(const char* text) {
  (void)fileUtilAppLog(text, std::strlen(text));
}

}  // namespace

uint8_t gnssStlSendKeyFrame(const char* key, uint32_t frameSize) {
  char buf[70] = {};
  if (key == nullptr || frameSize < 2 || frameSize > sizeof buf) return 0;
  const size_t bufSize = frameSize;
  const int n = std::snprintf(buf, bufSize, "%.*s%s\r\n", static_cast<int>(SCPI_STL_SEND_KEY.size()),
                              SCPI_STL_SEND_KEY.data(), key);
  if (n < 0 || static_cast<size_t>(n) >= bufSize) return 0;
  // The receiver takes the NUL padding of the fixed-length frame as filler.
  return gnssStlSendCommand(reinterpret_cast<const uint8_t*>(buf),
                            static_cast<uint32_t>(bufSize - 1));
}

namespace {

bool kalmanFrom(uint8_t filter, cfgUtilsKalman_t* values, const char** name) {
  switch (filter) {
    case 1:
      *name = "CUSTOM";
      cfgUtilsGetCustomKalman(values);
      return true;
    case 2:
      *name = "MARITIME";
      break;
    case 3:
      *name = "WALKING";
      break;
    case 4:
      *name = "DRIVING";
      break;
    default:
      return false;
  }
  cfgUtilsGetKalmanFilter(values, *name);
  return true;
}

// The Kalman command for the values; false when it does not fit its buffer.
bool formatKalman(const KalmanSettings& k) {
  const int n = std::snprintf(stlKalmanCommandBuf, sizeof stlKalmanCommandBuf,
                              SCPI_STL_KALMAN_FORMAT, k.vtc, k.htc, k.vss, k.hss);
  if (n < 0 || static_cast<size_t>(n) >= sizeof stlKalmanCommandBuf) {
    stlKalmanCommandBuf[0] = '\0';
    return false;
  }
  return true;
}

double kalmanValue(double KalmanSettings::*field) {
  if (cfgUtilsGetDeviceStlFitted() == 0 || kalmanFilter.valid == 0) return 0.0;
  return kalmanSettings.*field;
}

}  // namespace

void gnssStlCreate() {
  if (stlLock == nullptr) {
    static const osMutexAttr_t attr{
        .name = "stlLock", .attr_bits = osMutexPrioInherit, .cb_mem = nullptr, .cb_size = 0};
    stlLock = osMutexNew(&attr);
  }
}

uint8_t gnssStlSendCommand(const uint8_t* bytes, uint32_t len) {
  MutexLock lock(stlLock);
  return sendLocked(bytes, len);
}

uint8_t gnssStlSendCommand(std::string_view text) {
  return gnssStlSendCommand(reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<uint32_t>(text.size()));
}

void gnssStlGetInfo(const char* command, uint32_t length, char* reply, uint32_t size,
                    uint8_t* replied, uint32_t attempts) {
  uint8_t flag = 0;
  {
    MutexLock lock(stlLock);
    getInfoLocked({command, length}, reply, size, &flag, attempts);
  }
  if (replied != nullptr) *replied = flag;
}

uint8_t gnssStlReceive(char* reply, uint32_t size, uint8_t partial) {
  return receiveNow(reply, size, partial);
}

uint8_t gnssSendStlCommandList() {
  const int32_t got = consumeFile(kStlCommandFile, stlCommandData, kStlCommandFileMax);
  if (got < 0) return 0;
  if (got == 0) {
    stlLog("APNT-Com.txt empty or over 5000 bytes: deleted, default set-up sent");
    return 0;
  }
  size_t pos = 0;
  uint32_t sent = 0;
  char line[kCommandLineMax + 2];
  for (uint32_t lines = 0; lines < kMaxCommandLines; ++lines) {
    const int32_t n = stlNextCommandLine(stlCommandData, static_cast<size_t>(got), &pos, line,
                                         kCommandLineMax + 1);
    if (n < 0) break;
    line[n] = '\r';
    line[n + 1] = '\n';
    if (gnssStlSendCommand(reinterpret_cast<const uint8_t*>(line), static_cast<uint32_t>(n) + 2))
      ++sent;
  }
  return sent > 0 ? 1 : 0;
}

void gnssSetupStlUnit(UART_HandleTypeDef*) {
  if (gnssSendStlCommandList() == 0) {
    for (std::string_view c : {SCPI_STL_SCPI_OFF, SCPI_NMEA_STL_TRACE_OFF, SCPI_COMM_ECHO_OFF,
                               SCPI_NMEA_OFF, SCPI_STL_PTIME})
      (void)gnssStlSendCommand(c);
  }
  {
    MutexLock lock(stlLock);
    getInfoLocked(SCPI_STL_FIRMWARE_VERSION, fwVersion.text, sizeof fwVersion.text,
                  &fwVersion.valid, kSetupAttempts);
    fwVersion.cut = 0;
  }
  query(SCPI_STL_SERIAL_NUMBER, serialNumber);
  query(SCPI_STL_SUBSCRIPTION_START, subscriptionStart);
  query(SCPI_STL_SUBSCRIPTION_END, subscriptionEnd);
  query(SCPI_STL_SUBSCRIPTION_VALID, subscriptionValid);
  query(SCPI_STL_SUBSCRIPTION_STATUS, subscriptionStatus);
  query(SCPI_STL_SUBSCRIPTION_FEATURE, subscriptionFeature);
  featureCut = 0;
  bStlOk = cfgUtilsGetDeviceStlFitted() != 0 && serialNumber.valid != 0 &&
                   std::strncmp(serialNumber.text, "JL", 2) == 0
               ? 1
               : 0;
}

uint8_t gnssGetStlKey() {
  std::memset(stlKeyData, 0, sizeof stlKeyData);
  const int32_t got = consumeFile(kStlKeyFile, stlKeyData, sizeof stlKeyData - 1);
  if (got == 0) stlLog("APNT-Key.txt empty or over 49 bytes: deleted, no key sent");
  if (got <= 0) {
    stlKeyData[0] = '\0';
    return 0;
  }
  stlKeyData[got] = '\0';
  // A key written by an editor ends with its line end, which is no part of
  // the key.
  stlKeyData[std::strcspn(stlKeyData, "\r\n")] = '\0';
  return stlKeyData[0] != '\0' ? 1 : 0;
}

void gnssSendStlFileKey() {
  (void)gnssStlSendKeyFrame(stlKeyData, 70);
}

uint8_t gnssSetStlKey(const StlKeyRecord& record) {
  char key[sizeof record.key];
  stlCopyText(key, sizeof key, record.key, stlTextLength(record.key, sizeof record.key - 1));
  return gnssStlSendKeyFrame(key, 70);
}

uint8_t gnssResetStlKey() {
  return gnssStlSendCommand(SCPI_STL_RESET_KEY);
}

void gnssSetStlMode(UART_HandleTypeDef*) {
  switch (cfgUtilsGetStlMode()) {
    case 1:
      setText(geolocSetting, "STATIC");
      (void)gnssStlSendCommand(SCPI_STL_OP_MODE_STAT);
      break;
    case 2:
      setText(geolocSetting, "DYNAMIC");
      (void)gnssStlSendCommand(SCPI_STL_OP_MODE_DYN);
      break;
    case 3:
      setText(geolocSetting, "AUTO");
      (void)gnssStlSendCommand(SCPI_STL_OP_MODE_AUTO);
      break;
    default:
      break;
  }
}

void gnssSetStlSensitivity(UART_HandleTypeDef*) {
  switch (cfgUtilsGetStlSens()) {
    case 0:
      setText(sensitivitySetting, "LOW");
      (void)gnssStlSendCommand(SCPI_STL_SENSITIVITY_LOW);
      break;
    case 1:
      setText(sensitivitySetting, "MEDIUM");
      (void)gnssStlSendCommand(SCPI_STL_SENSITIVITY_MEDIUM);
      break;
    case 2:
      setText(sensitivitySetting, "HIGH");
      (void)gnssStlSendCommand(SCPI_STL_SENSITIVITY_HIGH);
      break;
    case 3:
      setText(sensitivitySetting, "CUSTOM");
      (void)gnssStlSendCommand(SCPI_STL_SENSITIVITY_HIGH);
      (void)gnssStlSendCommand(SCPI_STL_AGC);
      break;
    default:
      break;
  }
}

void gnssSetStlKalmanFilter(UART_HandleTypeDef*) {
  cfgUtilsKalman_t values{};
  const char* name = nullptr;
  if (kalmanFrom(cfgUtilsGetStlKalmanFilter(), &values, &name)) {
    const KalmanSettings k{.valid = values.valid,
                           .vtc = values.vtc,
                           .htc = values.htc,
                           .vss = values.vss,
                           .hss = values.hss};
    if (k.valid != 0 && !formatKalman(k)) {
      // Values too wide for the command are refused whole: the receiver
      // and the record keep the last ones that went out.
      stlLog("APNT Kalman values too long for the command: not sent");
      return;
    }
    kalmanSettings = k;
    setText(kalmanFilter, name);
    if (k.valid != 0) (void)gnssStlSendCommand(stlKalmanCommandBuf);
    return;
  }
  if (kalmanSettings.valid != 0 && formatKalman(kalmanSettings))
    (void)gnssStlSendCommand(stlKalmanCommandBuf);
}

void gnssSetStlPower(UART_HandleTypeDef*) {
  switch (cfgUtilsGetStlPower()) {
    case 0:
      (void)gnssStlSendCommand(SCPI_STL_POWER_OFF);
      setText(powerSetting, "FAST");
      break;
    case 1:
      (void)gnssStlSendCommand(SCPI_STL_POWER_ALL);
      setText(powerSetting, "ECO");
      break;
    default:
      break;
  }
}

void gnssSetStlOutputsAndShow() {
  (void)gnssStlSendCommand(SCPI_NMEA_STL_GGA_RMC_ON);
  if (gnssSecondaryUart == nullptr) {
    (void)gnssStlSendCommand(SCPI_NMEA_GNSS_GGA_ON);
    (void)gnssStlSendCommand(SCPI_NMEA_GNSS_RMC_ON);
  } else {
    (void)gnssStlSendCommand(SCPI_NMEA_GNSS_GGA_RMC_OFF);
  }
  (void)gnssStlSendCommand(SCPI_NMEA_STL_SVI_ON);
  // The reply can be long: it is taken into a heap block, not the stack.
  constexpr uint32_t kShowSize = kStlRxBufferSize;
  auto* show = static_cast<char*>(pvPortMalloc(kShowSize));
  if (show == nullptr) return;
  show[0] = '\0';
  uint8_t got = 0;
  {
    MutexLock lock(stlLock);
    clearResponse();
    if (sendLocked(SCPI_STL_SYST_SHOW) != 0) {
      for (uint32_t i = 0; i < kShowWaitMs && got == 0; ++i) {
        if (takeComplete(show, kShowSize)) {
          got = 1;
        } else {
          osDelay(1);
        }
      }
      if (got == 0) got = receiveNow(show, kShowSize, 1);
    }
  }
  if (got != 0) {
    const size_t len = stlStripLineEnds(show, std::strlen(show));
    (void)fileUtilAppLog(show, len);
  }
  vPortFree(show);
}

const char* gnssGetStlSerial() {
  return textOf(serialNumber);
}

const char* gnssGetStlFwVersion() {
  if (cfgUtilsGetDeviceStlFitted() == 0 || fwVersion.valid == 0) return kPending;
  if (fwVersion.cut == 0) {
    char cut[51];
    if (!stlCutFwVersion(fwVersion.text, cut, sizeof cut)) return kPending;
    std::memcpy(fwVersion.text, cut, sizeof cut);
    fwVersion.cut = 1;
  }
  return fwVersion.text;
}

const char* gnssGetStlSubStart() {
  return textOf(subscriptionStart);
}
const char* gnssGetStlSubEnd() {
  return textOf(subscriptionEnd);
}
const char* gnssGetStlSubValid() {
  return textOf(subscriptionValid);
}
const char* gnssGetStlSubStatus() {
  return textOf(subscriptionStatus);
}

const char* gnssGetStlSubFeature() {
  if (cfgUtilsGetDeviceStlFitted() == 0 || subscriptionFeature.valid == 0) return kPending;
  // Cut once: cutting the cut text again would shorten it further.
  if (featureCut == 0) {
    (void)stlCutSubFeature(subscriptionFeature.text, sizeof subscriptionFeature.text);
    featureCut = 1;
  }
  return subscriptionFeature.text;
}

const char* gnssGetStlPower() {
  return textOf(powerSetting);
}
const char* gnssGetStlGeoloc() {
  return textOf(geolocSetting);
}
const char* gnssGetStlKalmanFilter() {
  return textOf(kalmanFilter);
}
const char* gnssGetStlSensitivity() {
  return textOf(sensitivitySetting);
}

double gnssGetStlVtc() {
  return kalmanValue(&KalmanSettings::vtc);
}
double gnssGetStlHtc() {
  return kalmanValue(&KalmanSettings::htc);
}
double gnssGetStlVss() {
  return kalmanValue(&KalmanSettings::vss);
}
double gnssGetStlHss() {
  return kalmanValue(&KalmanSettings::hss);
}
