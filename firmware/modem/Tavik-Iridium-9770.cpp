/*
 * Runs the satellite modem over one UART. The modem task powers it up, negotiates, stays in normal
 * or loopback mode and powers it down again; a framer task cuts the circular DMA ring into lines,
 * and a dispatcher task sorts them. Responses go through iridJsprQ to the holder of the
 * RequestLock, while unsolicited lines are parsed and given to the handler found in kEventRoutes.
 * Other tasks ask for a restart or mode change by posting a request, which the modem task picks up
 * at its next cycleWanted or in waitWhileOff. iridiumInit has to come first: it stores the UART
 * and creates the topic lock, and iridTask then creates the queues and locks before starting the
 * tasks that use them.
 */
#include "Tavik-Iridium-9770.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "FreeRTOS.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/freertos-locks.h"
#include "core/peripherals.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "indicators/Tavik-led-task.h"
#include "Tavik-Iridium-9770-jspr.h"
#include "Tavik-Iridium-9770-link.h"
#include "msgstore/msgUtil.h"
#include "storage/fileUtil.h"

namespace {

// ---- board lines of the modem ----
// Enable lines, all three high to power up; PB8 low powers down.
GPIO_TypeDef* const kEnablePorts[] = {GPIOE, GPIOB, GPIOB};
// Paired by index with kEnablePorts: powerCycle walks both arrays with one index, bounded by the
// size of this one, so a line is added at the same place in both.
constexpr uint16_t kEnablePins[] = {GPIO_PIN_6, GPIO_PIN_5, GPIO_PIN_8};
GPIO_TypeDef* const kModemOffPort = GPIOB;
// The same line as the last entry of the enable arrays. powerDown lowers only this one of the
// three, so PE6 and PB5 stay high between cycles.
constexpr uint16_t kModemOffPin = GPIO_PIN_8;
// High while the modem is up.
GPIO_TypeDef* const kModemBootedPort = GPIOB;
// Polled in both directions: powerCycle waits for high before it expects the boot event, and
// powerDown waits for low before it stops the UART.
constexpr uint16_t kModemBootedPin = GPIO_PIN_4;
// Driven low at every power-down.
GPIO_TypeDef* const kModemAuxPort = GPIOD;
constexpr uint16_t kModemAuxPin = GPIO_PIN_6;

// ---- timing (ms) ----
constexpr uint32_t kResponseWaitMs = 1000;
// Counts waits, not transmissions: exchange sends a request once and then reads up to three times,
// so a silent modem holds the caller for about 3 x 1000 ms.
constexpr int kResponseTries = 3;
// Bounds how long the dispatcher holds back the following lines while a requester reads its
// response.
constexpr uint32_t kResponseHandshakeMs = 500;
constexpr uint32_t kTaskStartDelayMs = 2000;
// Two minutes, used twice: as the limit on the wait for the boot event, and as the period of the
// timer that runNormal starts once it has asked for the active state.
constexpr uint32_t kDeafPeriodMs = 120000;
// Counted from the moment the modem task takes the request, so the time spent powering down is
// part of it.
constexpr uint32_t kRestartDelayMs = 2000;
constexpr uint32_t kLoopbackDelayMs = 500;
constexpr uint32_t kProvisioningDelayMs = 2000;
constexpr uint32_t kSimConfigSettleMs = 200;
constexpr uint32_t kLoopMs = 100;

// LED states of the modem.
enum : uint8_t { kLedOff = 0, kLedActive = 1, kLedConnected = 2, kLedLoopback = 3 };

// Modes of the modem.
enum : uint8_t { kModeOff = 0, kModeNormal = 1, kModeLoopback = 2 };

// Fixed payloads.
constexpr const char* putApiVersionPayload =
    "\"active_version\": { \"major\": %li, \"minor\": %li, \"patch\": %li }";
constexpr const char* putSimConfigInternal = "\"interface\": \"internal\"";
// The %s stands outside quotes, so its argument has to bring its own, as iridDefaultVAMprodId
// does. The three numbers land inside one string, for example "v1.2.3".
constexpr const char* putPccConfig =
    "\"info\": {\"prod\": %s, \"ver\": \"v%li.%li.%li\"}, \"power_ok\": true";
constexpr const char* putServiceConfig = "\"resync\": true";
constexpr const char* putOperationalStateActive = "\"state\": \"active\"";
constexpr const char* putOperationalStateLoopback = "\"state\": \"loopback\"";
constexpr const char* iridDefaultVAMprodId = "\"40000000000\"";

// Topics the terminal never originates on.
constexpr uint32_t kMoRefusedTopics[] = {125, 232, 247, 378, 383, 384};

// ---- link state ----
UART_HandleTypeDef* iridUart = nullptr;
// The DMA still reads this buffer after transmit has returned, which is why exchange waits for the
// previous request to leave before it formats the next one here.
uint8_t iridTxMsgA[kJsprTxSize];
// The DMA fills this in a circle without stopping, so bytes not taken before the write position
// comes round again are overwritten.
uint8_t iridRxBufferA[kJsprRingSize];
JsprFramer iridRxFramer;
std::atomic<uint8_t> iridPortModeA{0};  // 0 framed, 1 raw
// Set by the error interrupt; the framer starts afresh on its next wake-up.
std::atomic<bool> iridRxRestarted{false};

// Ownership travels with the pointer: postLine allocates the block, and the dispatcher frees it or
// passes it on inside a jsprResp.
osMessageQueueId_t iridMsgRxQueueA = nullptr;  // char* lines, heap blocks
// The text of an entry belongs to whoever takes the entry out, to be released with iridFreeJspr.
osMessageQueueId_t iridJsprQ = nullptr;        // jsprResp
osMutexId_t iridJsprMutex = nullptr;
std::atomic<uint32_t> iridJsprReleases{0};
osMutexId_t iridJsonParseMutex = nullptr;
osSemaphoreId_t iridRxPollSemaphoreA = nullptr;
osTimerId_t iridDeafTimerId = nullptr;
osThreadId_t iridTaskId = nullptr;
osThreadId_t iridFramerId = nullptr;

// Raw reception: the write count follows the DMA and is advanced only by
// sampleRaw; the read count and index belong to the reader.
struct RawRx {
  uint32_t lastWritePos = 0;
  // The two counts run freely and may wrap; their unsigned difference stays right. With written at
  // 5 after a wrap and read at 4294967290, 11 bytes are unread.
  uint32_t written = 0;
  uint32_t read = 0;
  uint32_t readIdx = 0;
  // Stays set until iridGetRxOverrun reports it.
  bool overrun = false;
};
RawRx rawRx;

// ---- modem state ----
std::atomic<uint8_t> iridMode{0};
// Cleared when a cycle is given up, so a boot event that finds it set means the modem has booted a
// second time within one cycle.
std::atomic<uint8_t> iridGotBootInfo{0};
std::atomic<uint8_t> bProvisioningStatus{0};
// Lets the message pumps start work. It goes up only after the modem is provisioned or has
// accepted loopback.
std::atomic<uint8_t> iridOnline{0};
std::atomic<uint8_t> bUpdateFix{0};
uint8_t bLoggedErrors = 0;
bool lowSignalLogged = false;
bool goodSignalLogged = false;

struct FwVersion {
  int32_t fw[3];
  int32_t api[3];
};
FwVersion iridFwVersion{};
uint32_t iridApiVerNum = 0;
IridProvisioningStatus iridProvisioningStatus{};
std::atomic<uint8_t> iridConstellationVisible{0};
std::atomic<int32_t> iridSignalBars{0};
std::atomic<int32_t> iridSignalLevel{0};
int32_t iridBoardTemp = 0;
uint8_t iridCardPresent = 0;
uint8_t iridSimConnected = 0;
std::atomic<uint32_t> iridRestartCnt{0};
std::atomic<uint32_t> iridNumDataServices{0};

// A text field readers may hold while the modem reports it again: written
// into the spare slot, then published with one store.
template <size_t N>
class PublishedText {
 public:
  // The text behind the returned pointer survives one further set, which writes the other slot;
  // the second set after that writes into this one.
  const char* get() const { return slots_[live_.load()]; }
  // The scheduler lock keeps two writers from picking the same spare slot. Text beyond N
  // characters is cut, and the extra byte of the slot holds the terminator.
  void set(const char* text) {
    SchedulerLock lock;
    const uint8_t spare = live_.load() ^ 1U;
    std::strncpy(slots_[spare], text, N);
    slots_[spare][N] = '\0';
    live_.store(spare);
  }

 private:
  char slots_[2][N + 1]{};
  std::atomic<uint8_t> live_{0};
};
PublishedText<15> iridImei;
PublishedText<15> iridSerial;
PublishedText<15> iridHwVersion;
PublishedText<23> iridIccId;

// The topic list and its statistics, rebuilt by the dispatcher and read by
// host commands and the pumps: only under iridTopicMutex.
osMutexId_t iridTopicMutex = nullptr;
json_object* jProvisionedTopics = nullptr;
// Runs parallel to the "provisioning" array: entry i counts for topic i of the list, so an index
// from a host command fits both.
IridMsgStats* iridMsgStats = nullptr;
uint32_t iridNumTopics = 0;

// A mode change for the modem task to carry out: the deaf timer, the
// dispatcher and host commands ask; only the modem task powers the modem.
struct ModeRequest {
  bool pending = false;
  uint8_t mode = kModeNormal;
  uint32_t delayMs = 0;
  // Whether the resume adds to iridRestartCnt: restarts do, a mode change asked for by the host
  // does not.
  bool counted = false;
  // Only the pointer is kept and the modem task logs it later, so it has to point to text that
  // outlives the call, such as a literal.
  const char* logText = nullptr;
};
ModeRequest iridModeRequest;
// The mode to resume after a carried-out request, owned by the modem task.
struct Resume {
  bool active = false;
  // A kernel tick that may lie past the wrap of the tick count; waitWhileOff compares it by signed
  // difference.
  uint32_t at = 0;
  uint8_t mode = kModeNormal;
  bool counted = false;
};
Resume iridResume;
std::atomic<bool> iridHeld{false};  // deinitialised: no resume

// ---- helpers ----

void appLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void appLog(const char* fmt, ...) {
  char text[128];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n <= 0) return;
  // vsnprintf returns the length the whole text would have had, not what it stored: a message of
  // 200 characters returns 200, but only the 127 in the buffer may be logged.
  fileUtilAppLog(text,
                 static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// Lenient, unlike getInt32: json-c converts other types, so the string "7" reads as 7. When the
// member is missing or null, *out keeps its value, and chooseApiVersion relies on that for its
// defaults.
bool getInt(json_object* obj, const char* key, int32_t* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || v == nullptr) return false;
  *out = json_object_get_int(v);
  return true;
}

bool getBool(json_object* obj, const char* key, uint8_t* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || v == nullptr) return false;
  *out = json_object_get_boolean(v) ? 1 : 0;
  return true;
}

// The text belongs to the JSON object, so it has to be copied before the object is released. The
// type test matters because json-c would otherwise return a number or object as its JSON text.
const char* getString(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || v == nullptr) return nullptr;
  if (!json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

// The array is borrowed from obj and is not released on its own.
json_object* getArray(json_object* obj, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_array))
    return nullptr;
  return v;
}

// The view need not end in a NUL, so the tokener is given the length. A line cut short leaves it
// at json_tokener_continue rather than success, and so gives null like a malformed one.
json_object* parseJson(std::string_view json) {
  if (json.empty()) return nullptr;
  MutexLock lock(iridJsonParseMutex);
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size()));
  if (json_tokener_get_error(tok) != json_tokener_success) {
    if (obj != nullptr) json_object_put(obj);
    obj = nullptr;
  }
  json_tokener_free(tok);
  // Text such as [1] or 7 is valid JSON too, but the handlers look up members and need an object.
  if (obj != nullptr && !json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    obj = nullptr;
  }
  return obj;
}

// The JSON object of a 200 response; null otherwise. Frees the response.
json_object* takeOkJson(jsprResp response) {
  json_object* obj = nullptr;
  if (response.code == kJsprOk && response.text != nullptr)
    obj = parseJson(jsprLineJson(response.text));
  // The parsed object holds its own copies of the strings, so the text can go before the caller
  // reads the object.
  iridFreeJspr(&response);
  return obj;
}

void setLed(uint8_t state) {
  indicatorsIridState(state);
}

void stopDeafTimer() {
  // The timer exists only once iridTask has run its set-up, while iridiumDeinit may be called
  // earlier.
  if (iridDeafTimerId != nullptr) osTimerStop(iridDeafTimerId);
}

bool pinHigh(GPIO_TypeDef* port, uint16_t pin) {
  return HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET;
}

// ---- requests of other tasks ----

void postModeRequest(uint8_t mode, uint32_t delayMs, bool counted, const char* logText) {
  // There is one slot, not a queue: a later request replaces mode and delay, while the count flag
  // and an earlier log text survive. A deaf-timer restart followed at once by a loopback request
  // resumes in loopback after 500 ms, is logged as a time-out and counts as a restart.
  CriticalSection cs;
  iridModeRequest.counted =
      iridModeRequest.pending ? (iridModeRequest.counted || counted) : counted;
  iridModeRequest.pending = true;
  iridModeRequest.mode = mode;
  iridModeRequest.delayMs = delayMs;
  if (logText != nullptr) iridModeRequest.logText = logText;
}

// Modem task: carries out a pending request. True if there was one (the
// modem is then to be powered down).
bool takeModeRequest() {
  ModeRequest request;
  {
    // Copying and clearing in one critical section means that a request posted just afterwards
    // stays pending for the next check instead of being wiped out.
    CriticalSection cs;
    request = iridModeRequest;
    iridModeRequest = ModeRequest{};
  }
  if (!request.pending) return false;
  if (request.logText != nullptr) appLog("%s", request.logText);
  // The modem is about to go down: the pumps start nothing more on it.
  iridOnline = 0;
  iridGotBootInfo = 0;
  iridMode = kModeOff;
  stopDeafTimer();
  // While the modem is held off, the request is used up without a resume, so it stays off until
  // iridiumInit is called again.
  if (!iridHeld) {
    iridResume = Resume{.active = true,
                        .at = osKernelGetTickCount() + request.delayMs,
                        .mode = request.mode,
                        .counted = request.counted};
  }
  return true;
}

// Whether the cycle in `mode` should go on.
bool cycleWanted(uint8_t mode) {
  // Not a plain query: it may take the pending request and switch the mode to off. A caller that
  // gets false has to return up to powerCycle, which powers the modem down. The comparison with
  // the mode also catches iridiumDeinit, which changes the mode without posting a request.
  if (takeModeRequest()) return false;
  return iridMode == mode;
}

// ---- the framer ----

uint32_t dmaWritePos() {
  // The DMA counter runs down from the ring size: after 10 bytes it stands at size - 10 and the
  // position is 10. A counter read as 0, just before it reloads, would give the ring size itself,
  // which is index 0 again.
  const uint32_t remaining = __HAL_DMA_GET_COUNTER(iridUart->hdmarx);
  const uint32_t pos = static_cast<uint32_t>(kJsprRingSize) - remaining;
  return pos >= kJsprRingSize ? 0 : pos;
}

bool dmaRunning() {
  // Has to hold before dmaWritePos is called, which uses the UART and its DMA handle without a
  // test of its own.
  if (iridUart == nullptr || iridUart->hdmarx == nullptr) return false;
  const HAL_DMA_StateTypeDef s = HAL_DMA_GetState(iridUart->hdmarx);
  return s == HAL_DMA_STATE_READY || s == HAL_DMA_STATE_BUSY;
}

void sampleRaw() {
  if (!dmaRunning()) return;
  // The framer and the raw reader both sample, so position and count have to move together.
  CriticalSection cs;
  const uint32_t pos = dmaWritePos();
  // Adding the ring size before the modulo covers the wrap: from 4 bytes before the end to index 6
  // makes 10. A full turn looks like no movement, so samples have to come more often than the ring
  // goes round.
  const uint32_t delta =
      (pos + static_cast<uint32_t>(kJsprRingSize) - rawRx.lastWritePos) % kJsprRingSize;
  rawRx.written += delta;
  rawRx.lastWritePos = pos;
}

// The length includes the line's end character, which is overwritten by the terminating NUL, so it
// has to be at least 1. The queue is tried without waiting, since the framer must not stand still
// while the DMA keeps filling the ring.
bool postLine(void*, const uint8_t* ring, uint32_t start, uint32_t length) {
  auto* block = static_cast<uint8_t*>(pvPortMalloc(length));
  if (block == nullptr) return false;
  jsprRingCopy(ring, start, length, block);
  block[length - 1] = '\0';
  char* line = reinterpret_cast<char*>(block);
  if (osMessageQueuePut(iridMsgRxQueueA, &line, 0, 0) != osOK) {
    vPortFree(block);
    return false;
  }
  return true;
}

// Starts circular reception with the carriage-return match from the start
// of the ring; the framer, which alone moves its indices, starts afresh when
// it next wakes. Task or interrupt context.
void restartRx() {
  UART_RX_DMA_with_Character_It(iridUart, iridRxBufferA, static_cast<uint16_t>(kJsprRingSize),
                                '\r');
  // Set before the semaphore is given, so that the wake-up this causes finds the flag.
  iridRxRestarted = true;
  if (iridRxPollSemaphoreA != nullptr) osSemaphoreRelease(iridRxPollSemaphoreA);
}

// ---- the dispatcher's handlers ----

void storeSimInfo(json_object* obj) {
  // Serves both the SIM event and the answer to a SIM status request; a member missing from the
  // object leaves the last known value.
  getBool(obj, "card_present", &iridCardPresent);
  getBool(obj, "sim_connected", &iridSimConnected);
  if (const char* iccid = getString(obj, "iccid")) iridIccId.set(iccid);
}

// Rebuilds the statistics from a new topic list; the caller holds
// iridTopicMutex.
void rebuildStats(json_object* list) {
  json_object* topics = getArray(list, "provisioning");
  // An object without the array leaves the old counts alone; an empty array clears them.
  if (topics == nullptr) return;
  vPortFree(iridMsgStats);
  iridMsgStats = nullptr;
  iridNumTopics = 0;
  const size_t n = json_object_array_length(topics);
  if (n == 0) return;
  // A list with topics proves that the modem is provisioned, which is what the deaf timer was
  // waiting for.
  stopDeafTimer();
  iridMsgStats = static_cast<IridMsgStats*>(pvPortMalloc(n * sizeof(IridMsgStats)));
  if (iridMsgStats == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    iridMsgStats[i] = IridMsgStats{};
    int32_t topic = 0;
    if (getInt(json_object_array_get_idx(topics, i), "topic_id", &topic))
      iridMsgStats[i].topic = static_cast<uint32_t>(topic);
  }
  // Set last, so a count above zero implies that the array is in place; after a failed allocation
  // it stays 0.
  iridNumTopics = static_cast<uint32_t>(n);
}

// Takes `list` as the topic list (the previous one is released).
void takeTopicList(json_object* list) {
  MutexLock lock(iridTopicMutex);
  if (jProvisionedTopics != nullptr) json_object_put(jProvisionedTopics);
  jProvisionedTopics = list;
  rebuildStats(list);
}

// A handler returns true when it keeps the object.
using EventHandler = bool (*)(json_object* obj);

bool onGnssPosition(json_object*) {
  // Only a flag, because the position is sent with a request, and its response could reach the
  // requester only through this same dispatcher task. The modem task sends it from its loop.
  bUpdateFix = 1;
  return false;
}

bool onBootInfo(json_object* obj) {
  // Comes before the test below because every boot, expected or not, loses the messages that were
  // being received.
  irid_link::modemBooted();
  if (iridGotBootInfo) {
    // The modem booted again on its own.
    reboot();
    return false;
  }
  json_object* version = nullptr;
  if (json_object_object_get_ex(obj, "version", &version)) {
    getInt(version, "major", &iridFwVersion.fw[0]);
    getInt(version, "minor", &iridFwVersion.fw[1]);
    getInt(version, "patch", &iridFwVersion.fw[2]);
  }
  // Raised after the version is stored, since the modem task goes on as soon as it sees the flag.
  iridGotBootInfo = 1;
  return false;
}

bool onSystemEvent(json_object* obj) {
  int32_t code = 0;
  if (getInt(obj, "code", &code) && code == 1)
    postModeRequest(kModeNormal, kRestartDelayMs, true, "PPP Failure. Modem restarting");
  return false;
}

bool onConstellationState(json_object* obj) {
  uint8_t visible = 0;
  if (getBool(obj, "constellation_visible", &visible)) iridConstellationVisible = visible;
  int32_t bars = 0;
  if (getInt(obj, "signal_bars", &bars)) iridSignalBars = bars;
  int32_t level = 0;
  // A missing level reads as 0, whereas missing bars keep their last value.
  iridSignalLevel = getInt(obj, "signal_level", &level) ? level : 0;
  const long now = iridSignalBars;
  // Two thresholds keep a wavering signal from filling the log; 2 bars change nothing. The series
  // 1, 2, 1, 3, 2, 3 logs "low" at the first 1 and "good" at the first 3, and nothing else.
  if (now < 2 && !lowSignalLogged) {
    appLog("Low signal strength %li", now);
    lowSignalLogged = true;
    goodSignalLogged = false;
  } else if (now >= 3 && !goodSignalLogged) {
    appLog("Good signal strength %li", now);
    goodSignalLogged = true;
    lowSignalLogged = false;
  }
  return false;
}

bool onProvisioningStatus(json_object* obj) {
  IridProvisioningStatus& s = iridProvisioningStatus;
  getBool(obj, "provisioning_valid", &s.provisioningValid);
  getBool(obj, "fully_compatible", &s.fullyCompatible);
  getBool(obj, "voice", &s.voice);
  getBool(obj, "packet_data", &s.packetData);
  getBool(obj, "messaging", &s.messaging);
  // Either messaging or packet data is enough to make runNormal fetch the topics.
  bProvisioningStatus = s.messaging ? 1 : s.packetData;
  return false;
}

bool onPacketDataServiceProvisioning(json_object* obj) {
  json_object* services = getArray(obj, "packet_data_services");
  const uint32_t n =
      services != nullptr ? static_cast<uint32_t>(json_object_array_length(services)) : 0;
  // A report without the array counts as no services, so services that are withdrawn are noticed
  // as well.
  iridNumDataServices = n;
  if (n != 0) stopDeafTimer();
  return false;
}

bool onSimStatus(json_object* obj) {
  storeSimInfo(obj);
  return false;
}

bool onMessageProvisioning(json_object* obj) {
  takeTopicList(obj);
  // The object now lives on as jProvisionedTopics, so the dispatcher must not release it.
  return true;
}

struct EventRoute {
  uint8_t command;
  EventHandler handler;
};
constexpr EventRoute kEventRoutes[] = {
    {.command = kJsprGnssPosition, .handler = onGnssPosition},
    {.command = kJsprBootInfo, .handler = onBootInfo},
    {.command = kJsprSystemEvent, .handler = onSystemEvent},
    {.command = kJsprConstellationState, .handler = onConstellationState},
    {.command = kJsprProvisioningStatus, .handler = onProvisioningStatus},
    {.command = kJsprPacketDataServiceProvisioning, .handler = onPacketDataServiceProvisioning},
    {.command = kJsprSimStatus, .handler = onSimStatus},
    {.command = kJsprMessageOriginateSegment, .handler = irid_link::onMoSegmentRequest},
    {.command = kJsprMessageOriginateStatus, .handler = irid_link::onMoStatus},
    {.command = kJsprMessageTerminateSegment, .handler = irid_link::onMtSegment},
    {.command = kJsprMessageTerminateStatus, .handler = irid_link::onMtStatus},
    {.command = kJsprMessageTerminate, .handler = irid_link::onMtAnnounce},
    {.command = kJsprMessageProvisioning, .handler = onMessageProvisioning},
};

EventHandler routeOf(int32_t command) {
  for (const EventRoute& r : kEventRoutes) {
    if (r.command == command) return r.handler;
  }
  // The dispatcher releases an object that has no route.
  return nullptr;
}

// One line from the framer; frees it unless it went to a requester.
void dispatchLine(char* line) {
  const std::string_view text(line);
  const int32_t code = jsprLineCode(text);
  if (jsprIsResponseCode(code)) {
    jsprResp response{.code = code, .text = line};
    // Not waited for: the dispatcher would stall behind a queue of answers nobody is reading.
    if (osMessageQueuePut(iridJsprQ, &response, 0, 0) != osOK) {
      vPortFree(line);
      return;
    }
    // Let the requester that is reading this response finish before the next
    // line is handled; only that one (see RequestLock).
    const uint32_t releases = iridJsprReleases;
    // Ends when nobody holds the lock, when the holder lets go, or after 500 delays of 1 ms. The
    // last case covers a requester that passes over this response and keeps the lock for another
    // one, which only this task can deliver.
    for (uint32_t t = 0; osMutexGetOwner(iridJsprMutex) != nullptr &&
                         iridJsprReleases == releases && t < kResponseHandshakeMs;
         ++t)
      osDelay(1);
    return;
  }
  if (code == kJsprUnsolicited) {
    const int32_t command = jsprLineCommand(text);
    const EventHandler handler = routeOf(command);
    json_object* obj = command >= 0 ? parseJson(jsprLineJson(text)) : nullptr;
    if (obj != nullptr) {
      const bool kept = handler != nullptr && handler(obj);
      if (!kept) json_object_put(obj);
    }
  }
  // Reached even when a handler kept the object, because the object has its own copies of the
  // strings.
  vPortFree(line);
}

// ---- the power cycle ----

void initUart() {
  if (iridUart->Instance == nullptr) iridUart->Instance = UART4;
  // With start and stop bits a byte takes 10 bits, which makes 23040 bytes a second. The segment
  // pump's kSegmentBytesPerMs of 23 rests on this rate, so the two change together.
  iridUart->Init.BaudRate = 230400;
  iridUart->Init.WordLength = UART_WORDLENGTH_8B;
  iridUart->Init.StopBits = UART_STOPBITS_1;
  iridUart->Init.Parity = UART_PARITY_NONE;
  iridUart->Init.Mode = UART_MODE_TX_RX;
  iridUart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  iridUart->Init.OverSampling = UART_OVERSAMPLING_16;
  iridUart->FifoMode = UART_FIFOMODE_DISABLE;
  HAL_UART_Init(iridUart);
}

void startReception() {
  initUart();
  // The UART is set up again in every cycle, because powerDown de-initialises it, but the framer
  // task is created once.
  if (iridFramerId == nullptr) iridFramerId = taskMapCreate(TaskId::IridRxDmaPoll);
  restartRx();
}

void iridDeafTimer(void*);

// Polls every `periodMs` until `done` holds; false if the cycle is no longer
// wanted first.
template <typename Done>
bool waitFor(Done done, uint8_t mode, uint32_t periodMs) {
  // The condition is tested before the mode, so a wait that is already satisfied succeeds even
  // with a request pending.
  while (!done()) {
    if (!cycleWanted(mode)) return false;
    osDelay(periodMs);
  }
  return true;
}

// The boot event can be lost on a noisy line, and nothing else would then
// move the modem on: one that stays quiet as long as the deaf timer allows
// is restarted like a deaf one.
bool waitForBootInfo(uint8_t mode) {
  const uint32_t start = osKernelGetTickCount();
  return waitFor(
      [start] {
        if (iridGotBootInfo) return true;
        // Posts the restart from within the poll: the cycleWanted that follows in the same pass
        // takes it and ends the wait, so it is posted once.
        if (osKernelGetTickCount() - start >= kDeafPeriodMs) iridDeafTimer(nullptr);
        return false;
      },
      mode, 1);
}

// 1.6.0 becomes 10600. The order holds while minor and patch stay below 100: 1.5.100 would give
// 10600 as well.
uint32_t versionNumber(const int32_t v[3]) {
  return static_cast<uint32_t>(v[0] * 10000 + v[1] * 100 + v[2]);
}

// The highest entry of "supported_versions" this terminal speaks (API 1.x),
// or the highest listed when it speaks none of them.
void chooseApiVersion(json_object* answer) {
  json_object* list = getArray(answer, "supported_versions");
  if (list == nullptr) return;
  int32_t best[3] = {0, 0, 0};
  bool found = false;
  bool foundSupported = false;
  for (size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object* entry = json_object_array_get_idx(list, i);
    // A member missing from an entry takes the value from the version held so far.
    int32_t v[3] = {iridFwVersion.api[0], iridFwVersion.api[1], iridFwVersion.api[2]};
    getInt(entry, "major", &v[0]);
    getInt(entry, "minor", &v[1]);
    getInt(entry, "patch", &v[2]);
    const bool supported = v[0] == 1;
    if (foundSupported && !supported) continue;
    // An entry wins as the first one, as the first supported one even if its number is lower, or
    // by a higher number. From 2.0.0, 1.5.0, 1.7.2 the choice goes to 2.0.0, then 1.5.0, then
    // 1.7.2.
    if (!found || (supported && !foundSupported) || versionNumber(v) > versionNumber(best)) {
      std::memcpy(best, v, sizeof best);
      found = true;
      foundSupported = foundSupported || supported;
    }
  }
  if (!found) return;
  std::memcpy(iridFwVersion.api, best, sizeof best);
}

void negotiateApi() {
  if (json_object* answer = takeOkJson(iridGetJspr(kJsprApiVersion))) {
    chooseApiVersion(answer);
    json_object_put(answer);
    iridApiVerNum = versionNumber(iridFwVersion.api);
  }
  char members[128];
  std::snprintf(members, sizeof members, putApiVersionPayload,
                static_cast<long>(iridFwVersion.api[0]), static_cast<long>(iridFwVersion.api[1]),
                static_cast<long>(iridFwVersion.api[2]));
  // Sent even when the modem did not list its versions; the version held from an earlier cycle
  // then serves again.
  jsprResp r = iridPutJspr(kJsprApiVersion, members);
  iridFreeJspr(&r);
}

void readHwInfo() {
  json_object* answer = takeOkJson(iridGetJspr(kJsprHwInfo));
  if (answer == nullptr) return;
  if (const char* s = getString(answer, "hw_version")) iridHwVersion.set(s);
  if (const char* s = getString(answer, "serial_number")) iridSerial.set(s);
  if (const char* s = getString(answer, "imei")) iridImei.set(s);
  getInt(answer, "board_temp", &iridBoardTemp);
  json_object_put(answer);
}

void copyErrorLog() {
  json_object* answer = takeOkJson(iridGetJspr(kJsprErrorLog));
  if (answer == nullptr) return;
  // Set once the modem has answered, even with an empty log, so later power cycles do not copy the
  // entries again. A failed read leaves it clear and the next cycle retries.
  bLoggedErrors = 1;
  if (json_object* errors = getArray(answer, "errors")) {
    for (size_t i = 0; i < json_object_array_length(errors); ++i) {
      json_object* e = json_object_array_get_idx(errors, i);
      json_object* code = nullptr;
      json_object* lbfn = nullptr;
      if (!json_object_object_get_ex(e, "code", &code) ||
          !json_object_object_get_ex(e, "lbfn_timestamp", &lbfn))
        continue;
      appLog("Iridium Error: %ld, LBFN: %llu", static_cast<long>(json_object_get_int(code)),
             static_cast<unsigned long long>(json_object_get_uint64(lbfn)));
    }
  }
  json_object_put(answer);
}

// For requests whose answer decides nothing. It waits like any exchange and so must not be called
// from the dispatcher, which delivers the answer.
void sendPut(uint8_t command, const char* members) {
  jsprResp r = iridPutJspr(command, members);
  iridFreeJspr(&r);
}

void sendPccConfig() {
  const char* prod = cfgUtilsGetDeviceString("VAMprodId", -1);
  char members[192];
  std::snprintf(
      members, sizeof members, putPccConfig, prod != nullptr ? prod : iridDefaultVAMprodId,
      static_cast<long>(tavDefaultGetAppVer(0)), static_cast<long>(tavDefaultGetAppVer(1)),
      static_cast<long>(tavDefaultGetAppVer(2)));
  sendPut(kJsprPccConfig, members);
}

void sendPosition() {
  // Cleared before the position is read, so an event that arrives meanwhile causes another send
  // rather than being lost.
  bUpdateFix = 0;
  char* json = gnssGetPositionJson();
  if (json == nullptr) return;
  // The members without the object's braces.
  const size_t n = std::strlen(json);
  if (n >= 2 && json[0] == '{' && json[n - 1] == '}') {
    // {"a":1} becomes "a":1, the form in which the fixed payloads are written too. The block is
    // freed below by its original pointer, not by the shifted one.
    json[n - 1] = '\0';
    sendPut(kJsprGnssPosition, json + 1);
  }
  vPortFree(json);
}

bool topicsOrServicesKnown() {
  MutexLock lock(iridTopicMutex);
  return iridNumTopics > 0 || iridNumDataServices > 0;
}

void fetchTopics() {
  osDelay(kProvisioningDelayMs);
  if (json_object* list = takeOkJson(iridGetJspr(kJsprMessageProvisioning))) takeTopicList(list);
  // Checked even when the request failed, since the list or the services may have come in as
  // events. If neither is known, the modem stays offline and the loop in runNormal tries again.
  if (topicsOrServicesKnown()) {
    iridOnline = 1;
    setLed(kLedConnected);
    appLog("Iridium connected");
  }
}

void runNormal() {
  sendPut(kJsprSimConfig, putSimConfigInternal);
  osDelay(kSimConfigSettleMs);
  // Tested between groups of requests, so a pending mode change does not have to wait for the
  // whole set-up.
  if (!cycleWanted(kModeNormal)) return;
  // The answer is thrown away: bProvisioningStatus is set only by the dispatcher's
  // onProvisioningStatus.
  jsprResp r = iridGetJspr(kJsprProvisioningStatus);
  iridFreeJspr(&r);
  if (json_object* sim = takeOkJson(iridGetJspr(kJsprSimStatus))) {
    storeSimInfo(sim);
    json_object_put(sim);
  }
  if (!bLoggedErrors) copyErrorLog();
  if (!cycleWanted(kModeNormal)) return;
  if (iridApiVerNum > 10599) sendPccConfig();
  if (iridApiVerNum > 10499) sendPut(kJsprServiceConfig, putServiceConfig);
  if (!cycleWanted(kModeNormal)) return;
  r = iridPutJspr(kJsprOperationalState, putOperationalStateActive);
  if (r.code == kJsprOk) setLed(kLedActive);
  iridFreeJspr(&r);
  // Also when the modem did not say yes: one that never answers is brought
  // back by the restart like one that never gets provisioned.
  osTimerStart(iridDeafTimerId, kDeafPeriodMs);
  while (cycleWanted(kModeNormal)) {
    if (bProvisioningStatus && !iridOnline) fetchTopics();
    if (bUpdateFix) sendPosition();
    osDelay(kLoopMs);
  }
}

void runLoopback() {
  jsprResp r = iridPutJspr(kJsprOperationalState, putOperationalStateLoopback);
  // After any other answer the loop below still runs: the modem stays powered but offline until
  // another mode is asked for.
  if (r.code == kJsprOk) {
    stopDeafTimer();
    setLed(kLedLoopback);
    // The message pumps run in loopback too: the modem returns each message
    // sent as a received one.
    iridOnline = 1;
  }
  iridFreeJspr(&r);
  while (cycleWanted(kModeLoopback)) osDelay(kLoopMs);
}

void powerDown() {
  HAL_GPIO_WritePin(kModemOffPort, kModemOffPin, GPIO_PIN_RESET);
  while (pinHigh(kModemBootedPort, kModemBootedPin)) osDelay(1);
  // iridiumDeinit leaves this flag to be cleared here. It has to be down before modemDown, which
  // can free the originate pump; the pump then finds the modem offline and announces nothing.
  iridOnline = 0;
  irid_link::modemDown();
  setLed(kLedOff);
  HAL_UART_DMAStop(iridUart);
  HAL_UART_DeInit(iridUart);
  HAL_GPIO_WritePin(kModemAuxPort, kModemAuxPin, GPIO_PIN_RESET);
}

// Waits while the mode is off; resumes a carried-out request when due.
void waitWhileOff() {
  while (iridMode == kModeOff) {
    takeModeRequest();
    // Cancels a resume that was set up before iridiumDeinit was called.
    if (iridHeld) iridResume.active = false;
    // The signed difference works across the tick wrap: due at 1000 and now 900 gives -100, so it
    // goes on waiting.
    if (iridResume.active && static_cast<int32_t>(osKernelGetTickCount() - iridResume.at) >= 0) {
      iridResume.active = false;
      iridMode = iridResume.mode;
      if (iridResume.counted) ++iridRestartCnt;
      break;
    }
    osDelay(kLoopMs);
  }
}

void powerCycle() {
  waitWhileOff();
  // The cycle keeps its own copy, which cycleWanted compares with iridMode to notice a change.
  const uint8_t mode = iridMode;
  // Reception starts before the enable lines go high, so that the boot event finds a listening
  // UART.
  startReception();
  for (size_t i = 0; i < sizeof kEnablePins / sizeof kEnablePins[0]; ++i)
    HAL_GPIO_WritePin(kEnablePorts[i], kEnablePins[i], GPIO_PIN_SET);
  const bool up = waitFor([] { return pinHigh(kModemBootedPort, kModemBootedPin); }, mode, 1) &&
                  waitForBootInfo(mode);
  if (up) {
    negotiateApi();
    if (cycleWanted(mode)) {
      jsprResp r = iridGetJspr(kJsprOperationalState);
      iridFreeJspr(&r);
      readHwInfo();
      // A pending modem firmware update runs here once its transfer exists.
      if (cycleWanted(mode)) {
        if (mode == kModeNormal) {
          runNormal();
        } else if (mode == kModeLoopback) {
          runLoopback();
        }
      }
    }
  }
  // Reached on every path, also when the modem never came up, so that the next cycle starts with
  // the power off and the UART released.
  powerDown();
}

void iridDeafTimer(void*) {
  // Called by the timer and, from waitForBootInfo, by the modem task itself. It only posts, so
  // neither of them switches the power here.
  postModeRequest(kModeNormal, kRestartDelayMs, true,
                  "Iridium connection time-out. Modem restarting");
}

void createModemTask() {
  if (iridTaskId == nullptr) iridTaskId = taskMapCreate(TaskId::Iridium);
}

void configurePins() {
  // A port ignores writes to its registers until its clock runs, so the clocks come before the pin
  // set-up.
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  __HAL_RCC_GPIOE_CLK_ENABLE();
  GPIO_InitTypeDef out{};
  out.Mode = GPIO_MODE_OUTPUT_PP;
  out.Pull = GPIO_NOPULL;
  out.Speed = GPIO_SPEED_FREQ_LOW;
  out.Pin = GPIO_PIN_5 | GPIO_PIN_8;
  HAL_GPIO_Init(GPIOB, &out);
  out.Pin = kModemAuxPin;
  HAL_GPIO_Init(kModemAuxPort, &out);
  out.Pin = GPIO_PIN_6;
  HAL_GPIO_Init(GPIOE, &out);
  GPIO_InitTypeDef in{};
  in.Mode = GPIO_MODE_INPUT;
  in.Pull = GPIO_NOPULL;
  in.Pin = kModemBootedPin;
  HAL_GPIO_Init(kModemBootedPort, &in);
}

}  // namespace

// ---- control ----

void iridiumInit(UART_HandleTypeDef* uart, UART_HandleTypeDef*, uint8_t mode) {
  if (mode > kModeLoopback) mode = kModeOff;
  iridUart = uart;
  iridHeld = false;
  // Created here rather than in iridTask, because host commands may ask for topics before that
  // task has got to its set-up. Its existence also marks the first call, so the pins are
  // configured once.
  if (iridTopicMutex == nullptr) {
    osMutexAttr_t attr{};
    attr.name = "iridTopicMutex";
    attr.attr_bits = osMutexPrioInherit;
    iridTopicMutex = osMutexNew(&attr);
    configurePins();
  }
  iridMode = mode;
  createModemTask();
}

void iridiumDeinit() {
  // Set first: a request that the modem task takes from now on leaves no resume behind.
  iridHeld = true;
  {
    CriticalSection cs;
    iridModeRequest = ModeRequest{};
  }
  // Returns before the modem is off: the modem task notices the changed mode at its next check and
  // powers down itself.
  iridMode = kModeOff;
  iridGotBootInfo = 0;
  stopDeafTimer();
}

osStatus_t iridiumRestart() {
  // Comes back in normal mode even from loopback. The call returns at once, and after
  // iridiumDeinit the request has no effect.
  postModeRequest(kModeNormal, kRestartDelayMs, true, nullptr);
  if (iridUart != nullptr) createModemTask();
  return osOK;
}

int32_t iridSetLoopback(uint8_t mode) {
  if (mode > kModeLoopback) return 0;
  // Mode 1 leads back from loopback to normal. The shorter delay applies, and the change is not
  // counted as a restart.
  postModeRequest(mode, kLoopbackDelayMs, false, nullptr);
  if (iridUart != nullptr) createModemTask();
  return 0;
}

void iridSetUpdateFix() {
  bUpdateFix = 1;
}

// ---- requests ----

void iridFreeJspr(jsprResp* response) {
  if (response == nullptr) return;
  vPortFree(response->text);
  // Cleared so that a second call on the same response does no harm.
  response->text = nullptr;
}

namespace {

// Waits until the transmit buffer's last request has left.
void txDrained() {
  // Bounded, so that a stuck transmitter cannot hold the request lock for good. At 230400 baud,
  // 200 ms are enough for about 4600 bytes. If the UART is still busy after that, the HAL refuses
  // the next transmission and transmit returns false.
  for (int i = 0; i < 200 && iridUart->gState == HAL_UART_STATE_BUSY_TX; ++i) osDelay(1);
}

jsprResp exchange(uint8_t command, const char* members) {
  // Code 0 with a null text tells the caller that no answer came.
  jsprResp answer{.code = 0, .text = nullptr};
  if (iridJsprMutex == nullptr || iridJsprQ == nullptr || iridUart == nullptr) return answer;
  irid_link::RequestLock lock;
  txDrained();
  const size_t n =
      jsprFormatRequest(reinterpret_cast<char*>(iridTxMsgA), sizeof iridTxMsgA, command, members);
  if (n == 0 || !irid_link::transmit(n)) return answer;
  for (int tries = 0; tries < kResponseTries; ++tries) {
    jsprResp got{};
    if (!irid_link::nextResponse(&got, kResponseWaitMs)) continue;
    // The text now belongs to the caller, who frees it. A response to some other command is
    // dropped and uses up one of the tries.
    if (jsprLineCommand(got.text) == command) return got;
    iridFreeJspr(&got);
  }
  return answer;
}

}  // namespace

// ---- what the pumps use of the link ----

namespace irid_link {

RequestLock::RequestLock()
    : held_(iridJsprMutex != nullptr && osMutexAcquire(iridJsprMutex, osWaitForever) == osOK) {}

RequestLock::~RequestLock() {
  if (!held_) return;
  // Counted before the mutex is released, so the dispatcher sees this release even if another task
  // takes the lock in the same instant.
  ++iridJsprReleases;
  osMutexRelease(iridJsprMutex);
}

char* txBuffer() {
  return reinterpret_cast<char*>(iridTxMsgA);
}

bool transmit(size_t length) {
  if (iridUart == nullptr || iridJsprQ == nullptr || length == 0 || length > kJsprTxSize)
    return false;
  // Answers to requests that timed out are no one's any more.
  jsprResp stale{};
  while (osMessageQueueGet(iridJsprQ, &stale, nullptr, 0) == osOK) iridFreeJspr(&stale);
  txDrained();
  // True means that the DMA has started, not that the bytes have left; the buffer stays in use
  // until the UART is idle again.
  return HAL_UART_Transmit_DMA(iridUart, iridTxMsgA, static_cast<uint16_t>(length)) == HAL_OK;
}

bool nextResponse(jsprResp* out, uint32_t waitMs) {
  return iridJsprQ != nullptr && osMessageQueueGet(iridJsprQ, out, nullptr, waitMs) == osOK;
}

json_object* parse(std::string_view json) {
  return parseJson(json);
}

bool getInt32(json_object* obj, const char* key, int32_t* out) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
    return false;
  // Read as 64 bits and then checked, because a plain cast would turn 4294967297 into 1, a
  // plausible but wrong id.
  const int64_t n = json_object_get_int64(v);
  if (n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

const char* getText(json_object* obj, const char* key) {
  return getString(obj, key);
}

void countMsg(uint32_t topic, uint32_t IridMsgStats::*field) {
  MutexLock lock(iridTopicMutex);
  if (iridMsgStats == nullptr) return;
  for (uint32_t i = 0; i < iridNumTopics; ++i) {
    if (iridMsgStats[i].topic == topic) {
      ++(iridMsgStats[i].*field);
      // Stops at the first entry for the topic, the same one whose index iridGetTopicNdx returns.
      return;
    }
  }
}

}  // namespace irid_link

jsprResp iridGetJspr(uint8_t command) {
  return exchange(command, nullptr);
}

jsprResp iridPutJspr(uint8_t command, const char* members) {
  // A null pointer is how iridGetJspr marks a request without members, so a PUT without any passes
  // an empty string instead.
  return exchange(command, members != nullptr ? members : "");
}

// ---- raw reception ----

void iridSetRawMode() {
  {
    CriticalSection cs;
    rawRx = RawRx{};
    // Reading starts at the current write position, so bytes that arrived before the switch are
    // not delivered as raw data.
    rawRx.lastWritePos = dmaRunning() ? dmaWritePos() : 0;
    rawRx.readIdx = rawRx.lastWritePos;
  }
  // Set last, once the counters are ready. From here on the framer cuts no lines and the
  // dispatcher discards those still queued, so requests get no answer.
  iridPortModeA = 1;
}

uint32_t iridGetRxQSize() {
  if (iridPortModeA != 1) return 0;
  sampleRaw();
  CriticalSection cs;
  uint32_t unread = rawRx.written - rawRx.read;
  // Exactly one ring of unread bytes is still intact; one more and the oldest has been
  // overwritten. The reader then loses everything unread and goes on at the write position, with
  // the overrun noted.
  if (unread > kJsprRingSize) {
    // The DMA has lapped the reader: what is left in the ring is newer than
    // what the reader expects next.
    rawRx.overrun = true;
    rawRx.readIdx = rawRx.lastWritePos;
    rawRx.read = rawRx.written;
    unread = 0;
  }
  return unread;
}

uint8_t iridGetRxChar() {
  // 0 is also a valid received byte, so a caller asks iridGetRxQSize first to tell the two apart.
  if (iridGetRxQSize() == 0) return 0;
  CriticalSection cs;
  const uint8_t c = iridRxBufferA[rawRx.readIdx];
  rawRx.readIdx = (rawRx.readIdx + 1) % kJsprRingSize;
  ++rawRx.read;
  return c;
}

uint8_t iridGetRxOverrun() {
  // Reading and clearing together, so an overrun noted in between is not lost.
  CriticalSection cs;
  const bool o = rawRx.overrun;
  rawRx.overrun = false;
  return o ? 1 : 0;
}

// ---- accessors ----

const char* iridGetImei() {
  return iridImei.get();
}
const char* iridGetSerial() {
  return iridSerial.get();
}
const char* iridGetIccId() {
  return iridIccId.get();
}
const char* iridGetHwVersion() {
  return iridHwVersion.get();
}
int32_t iridGetFwVersion(uint8_t index) {
  return index < 3 ? iridFwVersion.fw[index] : 0;
}
uint32_t iridGetApiVersion() {
  return iridApiVerNum;
}
int32_t iridGetSignalBars() {
  return iridSignalBars;
}
int32_t iridGetSignalLevel() {
  return iridSignalLevel;
}
IridProvisioningStatus iridGetProvisioningStatus() {
  return iridProvisioningStatus;
}
uint8_t iridIsOnline() {
  return iridOnline;
}
uint32_t iridGetModemRestarts() {
  return iridRestartCnt;
}

int32_t iridGetProvisionedTopic(uint32_t index, char* name, size_t nameSize) {
  // Emptied first, so each early return leaves a valid empty name along with the result 0.
  if (name != nullptr && nameSize > 0) name[0] = '\0';
  MutexLock lock(iridTopicMutex);
  if (jProvisionedTopics == nullptr) return 0;
  json_object* topics = getArray(jProvisionedTopics, "provisioning");
  if (topics == nullptr || index >= json_object_array_length(topics)) return 0;
  json_object* entry = json_object_array_get_idx(topics, index);
  if (name != nullptr && nameSize > 0) {
    if (const char* n = getString(entry, "topic_name")) {
      std::strncpy(name, n, nameSize - 1);
      // strncpy adds no terminator when the name fills the space. The copy is made under the lock
      // because the text belongs to the list, which the dispatcher may replace.
      name[nameSize - 1] = '\0';
    }
  }
  int32_t topic = 0;
  return getInt(entry, "topic_id", &topic) ? topic : 0;
}

uint8_t iridGetTopicStats(uint32_t index, IridMsgStats* out) {
  // A copy is handed out rather than a pointer, since a new topic list frees the whole array.
  MutexLock lock(iridTopicMutex);
  if (iridMsgStats == nullptr || index >= iridNumTopics || out == nullptr) return 0;
  *out = iridMsgStats[index];
  return 1;
}

int32_t iridGetTopicNdx(uint32_t topic) {
  MutexLock lock(iridTopicMutex);
  if (iridMsgStats == nullptr) return -1;
  for (uint32_t i = 0; i < iridNumTopics; ++i) {
    // The index holds only until the next topic list arrives, which may order the topics
    // differently.
    if (iridMsgStats[i].topic == topic) return static_cast<int32_t>(i);
  }
  return -1;
}

void iridIncMtMsgs(uint32_t topic) {
  irid_link::countMsg(topic, &IridMsgStats::mtReceived);
}

bool iridIsMoAllowed(uint32_t topic) {
  // A list of exclusions: a topic that is not provisioned passes as well.
  for (uint32_t refused : kMoRefusedTopics) {
    if (topic == refused) return false;
  }
  return true;
}

void iridSelfTest(json_object* report) {
  json_object* s = json_object_new_object();
  if (s == nullptr) return;
  json_object_object_add(s, "Booted",
                         json_object_new_boolean(pinHigh(kModemBootedPort, kModemBootedPin)));
  // Empty until readHwInfo has had its first answer; json-c copies the text.
  json_object_object_add(s, "IMEI", json_object_new_string(iridGetImei()));
  json_object_object_add(s, "SerialNumber", json_object_new_string(iridGetSerial()));
  json_object_object_add(s, "Version", json_object_new_string(iridGetHwVersion()));
  json_object_object_add(s, "ICCID", json_object_new_string(iridGetIccId()));
  json_object_object_add(s, "fwMajor", json_object_new_int(iridGetFwVersion(0)));
  json_object_object_add(s, "fwMinor", json_object_new_int(iridGetFwVersion(1)));
  json_object_object_add(s, "fwPatch", json_object_new_int(iridGetFwVersion(2)));
  // The report takes over the object, so it is not released here.
  json_object_object_add(report, "Iridium", s);
}

// ---- interrupt hooks ----

void iridRxTerminatingCharacterA() {
  // May run before iridTask has created the semaphore.
  if (iridRxPollSemaphoreA != nullptr) osSemaphoreRelease(iridRxPollSemaphoreA);
}

void iridRxStartDMAHandlerA() {
  if (iridUart != nullptr) restartRx();
}

// ---- tasks ----

void iridRxDmaPollTaskA(void*) {
  for (;;) {
    osSemaphoreAcquire(iridRxPollSemaphoreA, osWaitForever);
    // Tested and cleared in one step, so a restart that comes during this pass is seen on the next
    // one.
    if (iridRxRestarted.exchange(false)) {
      iridRxFramer = JsprFramer{};
      CriticalSection cs;
      // In raw mode a line error loses bytes: the reader hears of it.
      if (iridPortModeA == 1) rawRx.overrun = true;
      // The DMA has begun again at index 0, so both positions follow it, and setting the counts
      // equal drops what was unread.
      rawRx.lastWritePos = 0;
      rawRx.readIdx = 0;
      rawRx.read = rawRx.written;
    }
    if (!dmaRunning()) continue;
    if (iridPortModeA == 1) {
      sampleRaw();
      continue;
    }
    // Every complete line up to the write position: one wake-up may stand
    // for several carriage returns.
    jsprFrame(iridRxFramer, iridRxBufferA, dmaWritePos(), postLine, nullptr);
  }
}

void iridRxTaskA(void*) {
  for (;;) {
    char* line = nullptr;
    if (osMessageQueueGet(iridMsgRxQueueA, &line, nullptr, osWaitForever) != osOK) continue;
    if (iridPortModeA == 1) {
      // The receive path belongs to the firmware update until the restart.
      vPortFree(line);
      continue;
    }
    dispatchLine(line);
  }
}

void iridTask(void*) {
  osDelay(kTaskStartDelayMs);
  // The order matters from here on: queues, locks, timer and semaphore have to exist before the
  // pumps and the dispatcher start, because those use them at once.
  iridJsprQ = osMessageQueueNew(5, sizeof(jsprResp), nullptr);
  osMutexAttr_t jsprAttr{};
  jsprAttr.name = "iridJsprMutex";
  jsprAttr.attr_bits = osMutexPrioInherit;
  iridJsprMutex = osMutexNew(&jsprAttr);
  osMutexAttr_t parseAttr{};
  parseAttr.name = "iridJsonParseMutex";
  parseAttr.attr_bits = osMutexPrioInherit;
  iridJsonParseMutex = osMutexNew(&parseAttr);
  osTimerAttr_t timerAttr{};
  timerAttr.name = "iridDeafTimer";
  // Periodic, so it asks for a restart every two minutes until something stops it: topics,
  // services, loopback, or the restart itself.
  iridDeafTimerId = osTimerNew(iridDeafTimer, osTimerPeriodic, nullptr, &timerAttr);
  iridMsgRxQueueA = osMessageQueueNew(30, sizeof(char*), nullptr);
  // Starts empty, so the framer sleeps until reception is started or a carriage return arrives.
  iridRxPollSemaphoreA = osSemaphoreNew(1, 0, nullptr);
  irid_link::pumpsStart();
  taskMapCreate(TaskId::IridRx);
  msgUtil_init();
  for (;;) powerCycle();
}

