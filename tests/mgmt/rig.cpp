/*
 * Answers the management dispatcher's calls to the message store, modem, configuration, discrete
 * I/O and positioning from one shared Rig, and notes there what the dispatcher did. A record
 * starts in msgUtil_createMsg with a host buffer behind its PSRAM block, is filled through
 * record() or the RAM block calls, and is then owned by the queue it is put in. The Rig, the
 * psram() map and the globals outlive a test, so fresh() has to run between tests. Code that needs
 * a task context goes through onTask(), which also moves virtual time forward.
 */
#include "rig.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "FreeRTOS.h"
#include "Tavik-CDM.h"
#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS-control.h"
#include "gnss/Tavik-GNSS-spoof.h"
#include "gnss/Tavik-GNSS-stl.h"
#include "gnss/Tavik-GNSS-store.h"
#include "gnss/Tavik-GNSS-ubx.h"
#include "gnss/Tavik-GNSS.h"
#include "gnss/nmea-Parse.h"
#include "io/Tavik-Disc-Io.h"
#include "modem/Tavik-Iridium-9770.h"
#include "rtos_sim.h"

namespace mgmt_rig {
namespace {

// Host bytes behind the PSRAM blocks, keyed by block address. A block missing here counts as
// unknown, so the RAM block calls refuse it.
std::map<const QspiRamBlock*, Bytes>& psram() {
  static std::map<const QspiRamBlock*, Bytes> m;
  return m;
}

struct TaskCall {
  const std::function<void()>* fn;
  bool done;
};

// Sets done before osThreadExit(), which does not return; a flag set after it would leave onTask()
// waiting until its limit.
void trampoline(void* arg) {
  auto* call = static_cast<TaskCall*>(arg);
  (*call->fn)();
  call->done = true;
  osThreadExit();
}

// Queues a record and takes ownership of it. The work buffer is freed here, so the content has to
// be in the PSRAM block before the call. A null record answers 0 and leaves the queue as it was.
std::uint8_t add(std::deque<MsgRecord*>& q, MsgRecord* r) {
  if (r == nullptr) return 0;
  vPortFree(r->workBuffer);
  r->workBuffer = nullptr;
  q.push_back(r);
  return 1;
}

// Frees the record only if it is in this queue; otherwise it answers 0 and leaves the record
// alone, so a pointer from another queue is not freed by mistake.
std::uint8_t remove(std::deque<MsgRecord*>& q, MsgRecord* r) {
  auto it = std::find(q.begin(), q.end(), r);
  if (it == q.end()) return 0;
  q.erase(it);
  drop(r);
  return 1;
}

}  // namespace

Rig& rig() {
  static Rig r;
  return r;
}

void fresh() {
  rtos_sim::reset();
  osKernelInitialize();
  // The queues are walked before rig() is overwritten, because that assignment discards the lists
  // through which the blocks are found.
  for (auto* q : {&rig().cdm, &rig().mtBle, &rig().mo, &rig().moBle})
    for (MsgRecord* r : *q) delete r->psramBlock;
  psram().clear();
  // Puts back the defaults written in the Rig declaration, among them liveBlocks 0, topicNdx -1
  // and no registered callbacks.
  rig() = Rig{};
  pendingReboot = 0;
  cdmImtTopicProvisioned = 0;
  reportEventTriggered = 0;
  cdmHandleSem = nullptr;
  cdmMsgMutex = nullptr;
  gnssFixData = apntFixData = filteredGnssFixData = filteredApntFixData = GnssFix{};
  pjltStatFrame = PjltStatFrame{};
  pjltPosFrame = PjltPosFrame{};
  bGnssInitalised = 1;
}

// Runs fn in a new thread and returns true once it has finished. False means that the thread could
// not be created or that fn was still running at the limit.
bool onTask(const std::function<void()>& fn, std::uint32_t limitMs) {
  TaskCall call{&fn, false};
  osThreadAttr_t attr{};
  attr.name = "testTask";
  attr.stack_size = 8192;
  attr.priority = osPriorityNormal;
  if (osThreadNew(trampoline, &call, &attr) == nullptr) return false;
  // One millisecond is taken as one kernel tick. The limit is widened to 64 bits before the
  // multiplication, so a long limit does not wrap.
  const rtos_sim::Time end = rtos_sim::now() + std::uint64_t{limitMs} * rtos_sim::kUsPerTick;
  // Time moves one tick at a time, so the clock stops close to the moment fn returns instead of
  // running on to the limit.
  while (!call.done && rtos_sim::now() < end)
    rtos_sim::runUntil(std::min(end, rtos_sim::now() + rtos_sim::kUsPerTick));
  // One more tick gives a task that has just set done the chance to get through its
  // osThreadExit().
  rtos_sim::runFor(rtos_sim::kUsPerTick);
  return call.done;
}

void runMs(std::uint64_t ms) {
  rtos_sim::runFor(ms * rtos_sim::kUsPerTick);
}

std::uint64_t nowMs() {
  return rtos_sim::now() / rtos_sim::kUsPerTick;
}

// Each byte enters at the top of the register and is shifted out high bit first, with the cast
// dropping the bit that leaves. For the single byte 0x01 the register starts at 0x0100, reaches
// 0x8000 after seven shifts, and the eighth gives 0x1021. Running it over data followed by its own
// CRC, high byte first, gives 0, which decodeFrame() relies on.
std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Returns an empty vector when the message does not encode, for instance because it needs more
// than the 8192 bytes of the buffer.
Bytes frame(const meridia_tallow_tallow_message_t& msg) {
  Bytes out(8192);
  pb_ostream_t s = pb_ostream_from_buffer(out.data(), out.size());
  if (!pb_encode(&s, meridia_tallow_tallow_message_t_fields, &msg)) return {};
  // Cut to the encoded size first, so that the CRC covers the envelope and not the unused rest of
  // the buffer.
  out.resize(s.bytes_written);
  const std::uint16_t crc = crc16(out.data(), out.size());
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
  out.push_back(static_cast<std::uint8_t>(crc));
  return out;
}

// The record is not queued, so the caller owns it until it is added to a queue or given to drop().
// The payload is stored as it is, so it has to carry its CRC already if one is wanted.
MsgRecord* record(const Bytes& payload, std::uint32_t topic) {
  MsgRecord* r = msgUtil_createMsg(static_cast<std::uint32_t>(payload.size()), 0, 0);
  // A failed create ends the whole test program; do not call this while failCreates is above 0.
  if (r == nullptr) std::abort();
  r->topic = topic;
  r->length = static_cast<std::uint32_t>(payload.size());
  std::copy(payload.begin(), payload.end(), psram()[r->psramBlock].begin());
  return r;
}

Bytes stored(const MsgRecord* r) {
  // at() throws for a block that is not in the map, where operator[] would quietly add an empty
  // one. Only r->length bytes are copied, so the spare bytes at the end of the block stay out.
  const Bytes& b = psram().at(r->psramBlock);
  return Bytes(b.begin(), b.begin() + r->length);
}

bool decodeFrame(const Bytes& f, meridia_tallow_tallow_message_t& out) {
  // The CRC runs over the whole frame including its last two bytes, so an intact frame leaves 0.
  // The size test is still needed: an empty frame and two zero bytes also give 0. A frame refused
  // here leaves out unchanged.
  if (f.size() <= 2 || crc16(f.data(), f.size()) != 0) return false;
  out = meridia_tallow_tallow_message_t_init_zero;
  pb_istream_t s = pb_istream_from_buffer(f.data(), f.size() - 2);
  return pb_decode(&s, meridia_tallow_tallow_message_t_fields, &out);
}

// The contents go first because msgUtil_discard() reads the record. The queues are not touched, so
// a queued record has to be taken out beforehand.
void drop(MsgRecord* r) {
  msgUtil_discard(r);
  vPortFree(r);
}

}  // namespace mgmt_rig

using mgmt_rig::rig;

// ---- the message store ----

MsgRecord* msgUtil_createMsg(std::uint32_t length, std::uint8_t priority,
                             std::uint32_t workBufferLength) {
  // Each forced failure uses up one count, so failCreates = 2 makes two calls fail and lets the
  // third through.
  if (rig().failCreates > 0) {
    --rig().failCreates;
    return nullptr;
  }
  auto* r = static_cast<MsgRecord*>(pvPortMalloc(sizeof(MsgRecord)));
  if (r == nullptr) return nullptr;
  std::memset(r, 0, sizeof *r);
  // Set after the memset, since the unset id is -1 and not 0. The length field stays 0 until the
  // caller sets it.
  r->modemMsgId = -1;
  r->priority = priority;
  if (workBufferLength != 0) {
    r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(workBufferLength));
    if (r->workBuffer == nullptr) {
      // Nothing has been counted in liveBlocks yet, so freeing the record is all the undoing this
      // failure needs.
      vPortFree(r);
      return nullptr;
    }
  }
  // The block size is the length plus two bytes for a CRC, rounded up to a multiple of 512: 510
  // gives 512, while 511 gives 1024.
  r->psramBlock = new QspiRamBlock{0, (length + 2 + 511) / 512 * 512, 1, nullptr, nullptr};
  // The host buffer holds exactly length + 2 bytes, not the rounded size, so an access beyond them
  // is refused even where the block would have room. The 0xEE filling makes bytes that were not
  // written stand out from zeros.
  mgmt_rig::psram()[r->psramBlock] = mgmt_rig::Bytes(length + 2, 0xEE);
  ++rig().liveBlocks;
  return r;
}

// Releases what the record holds but not the record itself. Clearing both pointers lets a second
// call do nothing, so liveBlocks drops once per block.
void msgUtil_discard(MsgRecord* r) {
  if (r == nullptr) return;
  vPortFree(r->workBuffer);
  r->workBuffer = nullptr;
  if (r->psramBlock != nullptr) {
    mgmt_rig::psram().erase(r->psramBlock);
    delete r->psramBlock;
    r->psramBlock = nullptr;
    --rig().liveBlocks;
  }
}

std::int32_t msgUtil_writeRamBlock(QspiRamBlock* block, std::uint32_t offset, const void* source,
                                   std::uint32_t length) {
  auto it = mgmt_rig::psram().find(block);
  // The sum is made in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
  // pass the test. A refused call copies nothing.
  if (it == mgmt_rig::psram().end() || std::uint64_t{offset} + length > it->second.size())
    return -1;
  std::memcpy(it->second.data() + offset, source, length);
  return static_cast<std::int32_t>(length);
}

std::int32_t msgUtil_readRamBlock(QspiRamBlock* block, std::uint32_t offset, void* destination,
                                  std::uint32_t length) {
  auto it = mgmt_rig::psram().find(block);
  if (it == mgmt_rig::psram().end() || std::uint64_t{offset} + length > it->second.size())
    return -1;
  std::memcpy(destination, it->second.data() + offset, length);
  return static_cast<std::int32_t>(length);
}

// The buffer needs two free bytes after length. High byte first, as in frame(), so that
// decodeFrame() accepts the result.
std::uint32_t msgUtil_AppendCrc(std::uint8_t* buffer, std::uint32_t length) {
  const std::uint16_t crc = mgmt_rig::crc16(buffer, length);
  buffer[length] = static_cast<std::uint8_t>(crc >> 8);
  buffer[length + 1] = static_cast<std::uint8_t>(crc);
  return length + 2;
}

std::uint8_t msgUtil_addMoMsg(MsgRecord* r) {
  return mgmt_rig::add(rig().mo, r);
}
std::uint8_t msgUtil_addMoBleMsg(MsgRecord* r) {
  return mgmt_rig::add(rig().moBle, r);
}
// Only keeps the callback; putting a record in rig().cdm does not run it.
void msgUtil_setCdmNotify(void (*notify)()) {
  rig().cdmNotify = notify;
}
// The record stays in the queue and is still owned by it; the pointer ends with
// msgUtil_deleteCdmMsg() or msgUtil_deleteCdmLst().
MsgRecord* msgUtil_getCdmMsgHead() {
  return rig().cdm.empty() ? nullptr : rig().cdm.front();
}
MsgRecord* msgUtil_getMtBleMsgHead() {
  return rig().mtBle.empty() ? nullptr : rig().mtBle.front();
}
std::uint8_t msgUtil_deleteCdmMsg(MsgRecord* r) {
  return mgmt_rig::remove(rig().cdm, r);
}
std::uint8_t msgUtil_deleteMtBleMsg(MsgRecord* r) {
  return mgmt_rig::remove(rig().mtBle, r);
}
std::uint8_t msgUtil_deleteCdmLst() {
  while (!rig().cdm.empty()) mgmt_rig::remove(rig().cdm, rig().cdm.front());
  return 1;
}
std::uint8_t msgUtil_deleteMtBleLst() {
  while (!rig().mtBle.empty()) mgmt_rig::remove(rig().mtBle, rig().mtBle.front());
  return 1;
}
// The BLE link's hand-over, without a link: every request is the phone's.
MsgRecord* bleMtRequestHead() {
  return msgUtil_getMtBleMsgHead();
}
std::uint8_t bleQueueResponse(MsgRecord* r) {
  return msgUtil_addMoBleMsg(r);
}

// ---- collaborators ----

// Only the management tasks are asked for; their rows are read at compile
// time so that the other tasks' entries need not link.
osThreadId_t taskMapCreate(TaskId id) {
  static constexpr TaskSpec kImt = taskSpec(TaskId::CdmImt);
  static constexpr TaskSpec kBle = taskSpec(TaskId::CdmBle);
  static constexpr TaskSpec kPump = taskSpec(TaskId::CdmMoTransferPump);
  const TaskSpec& spec = id == TaskId::CdmImt ? kImt : id == TaskId::CdmBle ? kBle : kPump;
  osThreadAttr_t attr{};
  attr.name = spec.name;
  attr.stack_size = spec.stackBytes;
  attr.priority = spec.priority;
  return osThreadNew(spec.entry, nullptr, &attr);
}

int32_t iridGetTopicNdx(uint32_t topic) {
  return topic == 247 ? rig().topicNdx : -1;
}
uint8_t cfgUtilsIsStartupEventEnabled() {
  return rig().startupEnabled;
}
// Counts the request and returns, so the calling code carries on where the device would restart.
// Times are virtual milliseconds.
extern "C" void reboot(void) {
  ++rig().reboots;
  rig().rebootTimesMs.push_back(mgmt_rig::nowMs());
}
std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  rig().appLog.emplace_back(text, length);
  return 1;
}

// Status sources: fixed values.
const char* cfgUtilsGetDeviceString(const char* key, int32_t index) {
  static const char* const kWords[] = {"T100", "B7", "00042"};
  return std::strcmp(key, "Tern3Names") == 0 && index >= 0 && index < 3 ? kWords[index] : nullptr;
}
uint8_t cfgUtilsIsOem() {
  return 0;
}
uint8_t cfgUtilsIs2000() {
  return 0;
}
uint8_t cfgUtilsIs0183() {
  return 1;
}
uint8_t cfgUtilsGetDeviceStlFitted() {
  return rig().stlFitted;
}
int32_t tavDefaultGetAppVer(uint8_t i) {
  return i == 0 ? 1 : i == 1 ? 2 : 3;
}
int32_t blGetFwVersion(uint8_t i) {
  return i == 0 ? 2 : 0;
}
int32_t iridGetFwVersion(uint8_t i) {
  return 4 + i;
}
std::uint32_t bleGetFwVersion(int i) {
  return i == 0 ? 7 : i == 1 ? 4 : 12;
}
std::uint8_t bleIsUpdating() {
  return rig().bleUpdating;
}
uint32_t ubxGetFwVersion(uint8_t which) {
  return which == 0 ? 5 : which == 1 ? 10 : 0;
}
const char* ubxGetFwType() {
  return rig().ubxType;
}
const char* iridGetImei() {
  return "300534061234560";
}
const char* iridGetSerial() {
  return "R12345";
}
const char* iridGetIccId() {
  return "8988169771000012345";
}
int32_t iridGetSignalBars() {
  return 4;
}
int32_t iridGetSignalLevel() {
  return -92;
}
IridProvisioningStatus iridGetProvisioningStatus() {
  return {1, 1, 0, 0, 1};
}
float brioIo_getMcuTemp() {
  return rig().mcuTemp;
}
float i2cSensorsGetTemperature() {
  return rig().pcbTemp;
}

// The channel model's interface over rig().io; indices past the four
// channels answer 0 and change nothing, as the model does.
namespace {
mgmt_rig::Rig::IoChannel* ioChannel(uint32_t c) {
  return c < 4 ? &rig().io[c] : nullptr;
}
}  // namespace
uint8_t tavDiscIoGetIpMode(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->mode : 0;
}
uint8_t tavDiscIoGetIpState(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->ipState : 0;
}
uint32_t tavDiscIoGetIpPulseCount(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->pulses : 0;
}
float tavDiscIoGetChannelVoltage(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->volts : 0;
}
float tavDiscIoGetChannelCurrent(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->amps : 0;
}
// Channel numbers start at 1, which leaves 0 for no channel: index 3 gives 4, index 4 gives 0.
uint32_t tavDiscIoGetChannelIndex(uint32_t c) {
  return ioChannel(c) != nullptr ? c + 1 : 0;
}
uint8_t tavDiscIoGetIpReport(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->report : 0;
}
uint8_t tavDiscIoSetIpReport(uint32_t c, uint8_t flag) {
  if (ioChannel(c) != nullptr) ioChannel(c)->report = flag;
  return 1;
}
bool tavDiscIoIsOutput(uint32_t c) {
  return ioChannel(c) != nullptr &&
         (ioChannel(c)->mode == kIoModeDigitalOutput || ioChannel(c)->mode == kIoModeOutConfirmed);
}
uint8_t tavDiscIoGetOpState(uint32_t c) {
  return ioChannel(c) != nullptr ? ioChannel(c)->opState : 0;
}
// Accepts states 1 and 2 only; another value answers 0 and keeps the present state.
uint8_t tavDiscIoSetOutputState(uint32_t c, uint8_t state) {
  if (ioChannel(c) == nullptr || (state != 1 && state != 2)) return 0;
  ioChannel(c)->opState = state;
  return 1;
}
void tavDiscIoSetReportEvent(TavDiscIoReportEvent event) {
  rig().ioReportEvent = event;
}
// Stays the same while virtual time runs, so timestamps taken from it are repeatable.
uint64_t gnssRtcGetUtc() {
  return 1797000000;
}
uint64_t upTimeSecs = 0;
extern "C" {
uint32_t currFreeHeap = 0;
}
uint8_t resetCause = 0;

// Configuration sections: present when their flag is set.
const meridia_tallow_tallow_conf_t* cfgUtilsGetConfig() {
  return &rig().conf;
}
// The getter's pointer leads into rig().conf, so a later set shows through it. The setter copies
// the whole section, which replaces fields the caller left unset too.
#define RIG_SECTION(Name, name)                                                \
  const meridia_tallow_tallow_##name##_t* cfgUtilsGet##Name() {                \
    return rig().conf.has_##name ? &rig().conf.name : nullptr;                 \
  }                                                                            \
  uint8_t cfgUtilsSet##Name(const meridia_tallow_tallow_##name##_t* section) { \
    rig().conf.name = *section;                                                \
    rig().conf.has_##name = true;                                              \
    ++rig().sets;                                                              \
    return 1;                                                                  \
  }
// This line gives cfgUtilsGetSerial and cfgUtilsSetSerial, working on conf.serial and
// conf.has_serial.
RIG_SECTION(Serial, serial)
RIG_SECTION(Ble, ble)
RIG_SECTION(Gnss, gnss)
RIG_SECTION(Sensors, sensors)
RIG_SECTION(Io, io)
RIG_SECTION(Imt, imt)
RIG_SECTION(Sleep, sleep)
RIG_SECTION(Leds, leds)
RIG_SECTION(Buzzer, buzzer)
RIG_SECTION(Usb, usb)
RIG_SECTION(Svi, svi)
RIG_SECTION(Chart, chart)
uint8_t cfgUtilsGetGnssApntFilterPosition() {
  return rig().apntFilter;
}
uint8_t cfgUtilsGetDeviceCanFitted() {
  return rig().canFitted;
}

// Positioning.
GnssFix gnssFixData{};
GnssFix apntFixData{};
GnssFix filteredGnssFixData{};
GnssFix filteredApntFixData{};
PjltStatFrame pjltStatFrame{};
PjltPosFrame pjltPosFrame{};
volatile uint8_t bGnssInitalised = 1;
// Comes from the Rig, unlike the position getters below, which read gnssFixData; a test sets the
// two separately.
uint64_t gnssGetFixTime() {
  return rig().fixTime;
}
double gnssGetFixLat() {
  return gnssFixData.latitude;
}
double gnssGetFixLong() {
  return gnssFixData.longitude;
}
double gnssGetFixAlt() {
  return gnssFixData.altitude;
}
double gnssGetFixHeading() {
  return gnssFixData.course;
}
double gnssGetFixSpeed() {
  return gnssFixData.speed;
}
double gnssGetFixHdop() {
  return gnssFixData.hdop;
}
int32_t gnssGetFixNumSats() {
  return gnssFixData.satellites;
}
// Fields are copied unchanged, so they follow struct tm: months from 0, years from 1900. timegm()
// reads them as UTC whatever the host's time zone. Year 70, month 0, day 2 at midnight gives
// 86400.
int64_t gnssUtcFromTime(const GnssTime& t) {
  std::tm tm{};
  tm.tm_sec = t.tm_sec;
  tm.tm_min = t.tm_min;
  tm.tm_hour = t.tm_hour;
  tm.tm_mday = t.tm_mday;
  tm.tm_mon = t.tm_mon;
  tm.tm_year = t.tm_year;
  return static_cast<int64_t>(timegm(&tm));
}
int32_t nmeaPjltPosPfom(const PjltPosFrame&) {
  return rig().pfom;
}
// PFOM 1-8 as 3, 6, 12, ... metres; 9 as 5000; 0 unknown.
uint32_t gnssPfomToEpe(int32_t pfom) {
  if (pfom == 9) return 5000;
  // The range test keeps zero and negative values away from the shift; 4 gives 3 << 3 = 24.
  return pfom >= 1 && pfom <= 8 ? 3u << (pfom - 1) : 0;
}
const char* gnssGetStlSerial() {
  return rig().stlSerial.c_str();
}
const char* gnssGetStlFwVersion() {
  return "2.1.7";
}
const char* gnssGetStlSubStart() {
  return "2026-01-01";
}
const char* gnssGetStlSubEnd() {
  return "2027-01-01";
}
const char* gnssGetStlSubValid() {
  return "VALID";
}
const char* gnssGetStlSubStatus() {
  return "INACTIVE";
}
const char* gnssGetStlSubFeature() {
  return "APNT,TIME";
}
uint8_t gnssSetStlKey(const StlKeyRecord& record) {
  rig().stlCalls.push_back(std::string("key ") + record.serialNumber + " " + record.key);
  return 1;
}
uint8_t gnssResetStlKey() {
  rig().stlCalls.emplace_back("reset");
  return 1;
}
void gnssSpoofTest(uint8_t direction, uint32_t metres) {
  // to_string() writes direction as a number, where appending the uint8_t itself would add a
  // character: direction 1 and 250 metres give "spoof 1 250".
  rig().stlCalls.push_back("spoof " + std::to_string(direction) + " " + std::to_string(metres));
}
void gnssTimeSpoofTest(uint8_t direction, uint32_t seconds) {
  rig().stlCalls.push_back("time " + std::to_string(direction) + " " + std::to_string(seconds));
}
void gnssJamTest() {
  rig().stlCalls.emplace_back("jam");
}
