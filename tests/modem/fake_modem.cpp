/*
 * Plays the far end of a simulated UART and power pin. Bytes the MCU writes are gathered into
 * lines; a line goes to the message flow or to a lookup table, and the reply is scheduled as a
 * simulated interrupt that puts bytes on the receive line. Message jobs wait in one queue whose
 * front is the message in hand; a power-off empties it and bumps a generation number that voids
 * message callbacks still pending. The other functions stand in for the link's neighbours, several
 * of them driven by or recorded in `collab`. A modem must exist before the link powers up, since
 * it learns of power from pin edges.
 */
#include "fake_modem.h"

#include <json-c/json.h>
#include <mbedtls/base64.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "FreeRTOS.h"
#include "ble/Tavik-BLE.h"
#include "cmsis_os2.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/task-map.h"
#include "gnss/Tavik-GNSS.h"
#include "host/user-serial.h"
#include "indicators/Tavik-led-task.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "stm32l4xx_hal.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"

namespace modem_fakes {

Collaborators collab;

namespace {
osThreadId_t hostTask = nullptr;
// Points at the caller's function object, which stays alive because onHostTask does not return
// before the job is done.
const std::function<void()>* hostJob = nullptr;
bool hostJobDone = false;
}  // namespace

void resetCollaborators() {
  collab = Collaborators{};
  // A handle left from a reset kernel would make onHostTask skip creating the task and then wait
  // forever for a job nobody runs.
  hostTask = nullptr;
}

void onHostTask(const std::function<void()>& fn) {
  if (hostTask == nullptr) {
    osThreadAttr_t attr{};
    attr.name = "host";
    attr.stack_size = 8192;
    hostTask = osThreadNew(
        [](void*) {
          for (;;) {
            if (hostJob != nullptr) {
              (*hostJob)();
              hostJob = nullptr;
              hostJobDone = true;
            }
            // Blocking for a tick lets the other tasks and the virtual clock move on; a new job is
            // therefore picked up within about one tick.
            osDelay(1);
          }
        },
        nullptr, &attr);
  }
  // Cleared before the job is published, so a leftover true from the previous call cannot end the
  // wait below early.
  hostJobDone = false;
  hostJob = &fn;
  while (!hostJobDone) rtos_sim::runFor(rtos_sim::kUsPerTick);
}

namespace {
FakeModem* active = nullptr;
// A byte takes ten bit times (start, 8 data, stop), about 43 us at this rate, so a line of 1000
// bytes needs about 43 ms.
const hal_sim::LineSettings kLine{.baud = 230400, .dataBits = 8, .parity = 'N', .stopBits = 1};
}  // namespace

// The sinks capture nothing and reach the object through `active`, which is why a second modem
// would take the traffic away from the first.
FakeModem::FakeModem() {
  active = this;
  setDefaults();
  hal_sim::setUartTxSink(
      [](int uart, hal_sim::Time, std::uint16_t value, const hal_sim::LineSettings&) {
        if (uart == kModemUart && active != nullptr) active->onByte(value);
      });
  hal_sim::setGpioSink([](int port, int pin, bool level, hal_sim::Time) {
    if (active != nullptr) active->onPin(port, pin, level);
  });
}

// Scheduled callbacks capture `this`, so the clock must not run on after destruction while some
// are pending.
FakeModem::~FakeModem() {
  hal_sim::setUartTxSink(nullptr);
  hal_sim::setGpioSink(nullptr);
  active = nullptr;
}

// Replaces both tables whole, so entries a test changed are lost; delays, flags and recorded lines
// keep their values.
void FakeModem::setDefaults() {
  answers = {
      {"GET apiVersion",
       R"(200 apiVersion {"supported_versions":[{"major":1,"minor":4,"patch":0},{"major":1,"minor":5,"patch":2}],"active_version":{"major":1,"minor":4,"patch":0}})"},
      {"PUT apiVersion", R"(200 apiVersion {"active_version":{"major":1,"minor":5,"patch":2}})"},
      {"GET operationalState", R"(200 operationalState {"state":"inactive"})"},
      {"GET hwInfo",
       R"(200 hwInfo {"hw_version":"R1.2","serial_number":"A12345","imei":"300534061234560","board_temp":31})"},
      {"PUT simConfig", R"(200 simConfig {"interface":"internal"})"},
      {"GET provisioningStatus", R"(200 provisioningStatus {"provisioning_valid":true})"},
      {"GET simStatus",
       R"(200 simStatus {"card_present":true,"sim_connected":true,"iccid":"8988169312345678901"})"},
      {"GET errorLog", R"(200 errorLog {"errors":[]})"},
      {"PUT pccConfig", R"(200 pccConfig {})"},
      {"PUT serviceConfig", R"(200 serviceConfig {"resync":true})"},
      {"PUT operationalState", R"(200 operationalState {"state":"active"})"},
      {"GET messageProvisioning",
       R"(200 messageProvisioning {"provisioning":[{"topic_id":244,"topic_name":"default"},{"topic_id":247,"topic_name":"management"}]})"},
      {"PUT gnssPosition", R"(200 gnssPosition {})"},
  };
  // These two events are what makes the link see signal and provisioning after activation. Tests
  // clear the table to hold the link in the unprovisioned state.
  after = {
      {"PUT operationalState",
       {R"(299 constellationState {"constellation_visible":true,"signal_bars":4,"signal_level":-95})",
        R"(299 provisioningStatus {"provisioning_valid":true,"fully_compatible":true,"voice":false,"packet_data":false,"messaging":true})"}},
  };
}

// Queues all bytes at once with future arrival times and does not advance the clock. Starting at
// the later of now and `lineFree_` keeps two sends from overlapping on the wire.
void FakeModem::send(const std::string& bytes) {
  hal_sim::Time t = std::max(rtos_sim::now(), lineFree_);
  for (char c : bytes) {
    // Added before the byte is queued, because a byte arrives when its frame ends: on an idle line
    // the first one lands one frame time from now.
    t += hal_sim::frameTime(kLine);
    hal_sim::uartReceive(kModemUart, t, static_cast<std::uint8_t>(c), kLine);
  }
  lineFree_ = t;
}

int FakeModem::find(const std::string& prefix, size_t from) const {
  for (size_t i = from; i < received.size(); ++i) {
    // rfind with position 0 matches only at the start of the line. "PUT messageOriginate" also
    // matches the Segment requests; a trailing space in the prefix tells them apart.
    if (received[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

int FakeModem::count(const std::string& prefix) const {
  int n = 0;
  for (const std::string& line : received) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void FakeModem::onByte(std::uint16_t value) {
  const char c = static_cast<char>(value);
  if (c != '\r') {
    partial_ += c;
    return;
  }
  // Taken out and cleared first, so the next byte starts a fresh line whichever way this method
  // returns.
  const std::string line = partial_;
  partial_.clear();
  received.push_back(line);
  receivedAt.push_back(rtos_sim::now());
  // A line sent to an unpowered modem is still recorded in `received`, but gets no hook call and
  // no answer.
  if (!powered) return;
  // Runs before the lookup, so the hook may change the answer to this very request.
  if (onRequest) onRequest(line);
  if (servesMessages && serveMessageLine(line)) return;
  // "GET name {...}" -> key "GET name".
  const size_t sp = line.find(' ', 4);
  // The search starts just past the four characters of the verb, so it finds the second space:
  // "GET hwInfo {}" gives sp 10 and key "GET hwInfo". Without a second space the whole line is the
  // key.
  const std::string key = line.substr(0, sp);
  const auto answer = answers.find(key);
  // An unknown or silenced request also withholds its `after` lines.
  if (answer == answers.end() || answer->second.empty()) return;
  // Copied now, so a test that edits the tables during the delay does not alter an answer already
  // on its way.
  std::vector<std::string> lines{answer->second};
  const auto extra = after.find(key);
  if (extra != after.end()) lines.insert(lines.end(), extra->second.begin(), extra->second.end());
  rtos_sim::scheduleIsr(rtos_sim::now() + answerDelay, [this, lines] {
    for (const std::string& l : lines) sendLine(l);
  });
}

void FakeModem::onPin(int port, int pin, bool level) {
  if (port != kPortB || pin != 8) return;
  // Only changes count; writing the same level again neither boots the modem nor adds to
  // `powerUps`.
  if (level && !powered) {
    powered = true;
    ++powerUps;
    // Ties the boot to this power-up. With power on at 0, off at 100 ms and on again at 200 ms,
    // the first callback at 300 ms sees powerUps 2 and does nothing; the boot comes at 500 ms.
    const int generation = powerUps;
    rtos_sim::scheduleIsr(rtos_sim::now() + bootDelay, [this, generation] {
      if (powered && generation == powerUps) boot();
    });
  } else if (!level && powered) {
    powered = false;
    partial_.clear();
    moJobs_.clear();
    // Message answers, deadlines and reports scheduled before the power loss compare this number
    // and drop out.
    ++generation_;
    rtos_sim::scheduleIsr(rtos_sim::now() + 50000,
                          [] { hal_sim::setInputLevel(kPortB, 4, false); });
  }
}

// ---- the message flows ----

namespace {

// The caller owns the result and releases it with json_object_put. It is null when the line has no
// brace or the JSON does not parse.
json_object* bodyOf(const std::string& line) {
  const size_t brace = line.find('{');
  return brace == std::string::npos ? nullptr : json_tokener_parse(line.c_str() + brace);
}

// A missing key, a value that is not an integer and a null object all give `otherwise`, so callers
// need not check the body first.
long long member(json_object* o, const char* key, long long otherwise = -1) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_int)
             ? json_object_get_int64(v)
             : otherwise;
}

bool containsNoCase(const std::string& text, const std::string& word) {
  std::string a = text;
  std::string b = word;
  // tolower is undefined for negative values, which a plain char above 0x7F may be; hence the
  // unsigned char.
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a.find(b) != std::string::npos;
}

std::optional<std::string> unbase64(const std::string& text) {
  size_t n = 0;
  // Decoded text is never longer than its Base64 form, so this size suffices; `n` then trims it to
  // the real length.
  std::string out(text.size(), '\0');
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

// Yields the members without braces, so that callers can append more: ids(244, 3) is
// "topic_id":244,"message_id":3.
std::string ids(long long topic, long long id) {
  return "\"topic_id\":" + std::to_string(topic) + ",\"message_id\":" + std::to_string(id);
}

}  // namespace

// Works from the top bit with start value 0. For the single byte 0x01 the register is 0x0100,
// seven shifts make it 0x8000, and the eighth gives 0x1021.
std::uint16_t crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (unsigned char c : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// High byte first makes the CRC over payload plus trailer come out as 0, which finishMo relies on:
// 01 becomes 01 10 21.
std::string withTrailer(const std::string& payload) {
  const std::uint16_t crc = crc16(payload);
  return payload + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

std::string base64(const std::string& bytes) {
  size_t n = 0;
  // Four characters per started group of three, plus one for the terminator mbedtls writes: 4
  // bytes need 9, and `n` is then 8.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(n);
  return out;
}

std::vector<std::string> FakeModem::mtLines(int topic, int id, const std::string& bytes,
                                            std::size_t segment) {
  std::vector<std::string> lines;
  lines.push_back("299 messageTerminate {" + ids(topic, id) +
                  ",\"message_length_max\":" + std::to_string(bytes.size()) + "}");
  // `segment` must be above zero or the loop never ends. With 3000 bytes and 1446 per segment the
  // pieces are 0/1446, 1446/1446 and 2892/108; an empty message has no segments.
  for (std::size_t start = 0; start < bytes.size(); start += segment) {
    const std::string piece = bytes.substr(start, segment);
    lines.push_back("299 messageTerminateSegment {" + ids(topic, id) +
                    ",\"segment_length\":" + std::to_string(piece.size()) +
                    ",\"segment_start\":" + std::to_string(start) + ",\"data\":\"" +
                    base64(piece) + "\"}");
  }
  lines.push_back("299 messageTerminateStatus {" + ids(topic, id) +
                  ",\"final_mt_status\":\"complete\"}");
  return lines;
}

void FakeModem::sendLines(const std::vector<std::string>& lines, hal_sim::Time gap) {
  hal_sim::Time at = rtos_sim::now();
  for (const std::string& line : lines) {
    // Remembered per line, so a power cycle in the middle of the sequence silences the rest of it.
    const int generation = generation_;
    rtos_sim::scheduleIsr(at, [this, line, generation] {
      if (powered && generation == generation_) sendLine(line);
    });
    at += gap;
  }
}

bool FakeModem::serveMessageLine(const std::string& line) {
  // The trailing space in both prefixes keeps the two request names apart. Any other line returns
  // false and falls through to the table.
  const bool segment = line.rfind("PUT messageOriginateSegment ", 0) == 0;
  if (!segment && line.rfind("PUT messageOriginate ", 0) != 0) return false;
  json_object* body = bodyOf(line);
  const int generation = generation_;
  // Answer and next segment request leave from one callback, so the request always follows the
  // answer on the wire.
  auto answerLater = [this, generation](hal_sim::Time delay, std::string text, bool next) {
    rtos_sim::scheduleIsr(rtos_sim::now() + delay, [this, generation, text, next] {
      if (!powered || generation != generation_) return;
      if (!text.empty()) sendLine(text);
      if (next) requestSegment();
    });
  };
  if (!segment) {
    const long long topic = member(body, "topic_id");
    const long long ref = member(body, "request_reference");
    if (firstAnnounceAt == 0) firstAnnounceAt = rtos_sim::now();
    if (originateAnswer) {
      const std::string text = *originateAnswer;
      originateAnswer.reset();
      if (!text.empty()) answerLater(answerDelay, "200 messageOriginate " + text, false);
    } else {
      MoJob job;
      job.topic = static_cast<int>(topic);
      job.id = nextMoId;
      // Message ids run from 0 to 255 and then start again at 0.
      nextMoId = (nextMoId + 1) & 0xFF;
      job.length = static_cast<std::size_t>(std::max(0LL, member(body, "message_length", 0)));
      moJobs_.push_back(job);
      // Segments are asked for right away only if this job is alone in the queue; one behind
      // another is started by the report in finishMo.
      answerLater(answerDelay,
                  "200 messageOriginate {" + ids(topic, job.id) +
                      ",\"request_reference\":" + std::to_string(ref) +
                      ",\"message_response\":\"message_accepted\"}",
                  moJobs_.size() == 1);
    }
    json_object_put(body);
    return true;
  }
  const long long topic = member(body, "topic_id");
  const long long id = member(body, "message_id");
  const long long length = member(body, "segment_length");
  const long long start = member(body, "segment_start");
  json_object* data = nullptr;
  const std::string text = json_object_object_get_ex(body, "data", &data)
                               ? std::string(json_object_get_string(data))
                               : std::string();
  // `text` is already a copy, since the string json-c hands out is freed along with the body.
  json_object_put(body);
  const std::string echo = "{" + ids(topic, id) + ",\"segment_length\":" + std::to_string(length) +
                           ",\"segment_start\":" + std::to_string(start) + "}";
  // An answer must match the outstanding request in topic, id, start and length. Anything else
  // gets a 400 and leaves the job alone, its deadline still running.
  if (moJobs_.empty() || !moJobs_.front().awaiting || moJobs_.front().topic != topic ||
      moJobs_.front().id != id || static_cast<long long>(moJobs_.front().reqStart) != start ||
      static_cast<long long>(moJobs_.front().reqLength) != length) {
    answerLater(1000, "400 messageOriginateSegment " + echo, false);
    return true;
  }
  MoJob& job = moJobs_.front();
  // Disarms the deadline callback of this request.
  job.awaiting = false;
  const auto bytes = unbase64(text);
  // A request past the end of the message can't be met, so even a matching answer to it fails the
  // message.
  if (job.outside || !bytes || bytes->size() != job.reqLength) {
    answerLater(1000, "400 messageOriginateSegment " + echo, false);
    finishMo("segment_error");
    return true;
  }
  job.data += *bytes;
  const bool whole = job.data.size() >= job.length;
  // Scheduled before finishMo pops the job, after which `job` no longer refers to anything.
  answerLater(1000, "200 messageOriginateSegment " + echo, !whole);
  if (whole) finishMo("");
  return true;
}

void FakeModem::requestSegment() {
  if (moJobs_.empty() || !powered) return;
  MoJob& job = moJobs_.front();
  job.outside = nextRequestOutside;
  nextRequestOutside = false;
  // The bytes gathered so far are the next offset. A 3000-byte message in steps of 1447 is asked
  // for as 0/1447, 1447/1447 and 2894/106.
  job.reqStart = job.data.size();
  job.reqLength = job.outside ? job.length - job.reqStart + 1
                              : std::min(segmentSize, job.length - job.reqStart);
  job.awaiting = true;
  // Unique per request, so the timer of an already answered one cannot time out its successor.
  job.token = ++moToken_;
  sendLine("299 messageOriginateSegment {" + ids(job.topic, job.id) +
           ",\"segment_length\":" + std::to_string(job.reqLength) +
           ",\"segment_start\":" + std::to_string(job.reqStart) + "}");
  const std::uint64_t token = job.token;
  const int generation = generation_;
  // Counted from the moment the request's last byte has left the line, not from when it was
  // queued.
  rtos_sim::scheduleIsr(lineFree_ + segmentDeadline, [this, token, generation] {
    if (generation != generation_ || moJobs_.empty()) return;
    if (!moJobs_.front().awaiting || moJobs_.front().token != token) return;
    finishMo("segment_timeout");
  });
}

// Needs a job in the queue. An empty `given` means all segments came and the trailer decides the
// status; otherwise it is the status itself.
void FakeModem::finishMo(const std::string& given) {
  MoJob job = moJobs_.front();
  moJobs_.pop_front();
  const bool intact = given.empty() && crc16(job.data) == 0;
  std::string status = given.empty() ? (intact ? "mo_ack_received" : "user_supplied_crc_error")
                                     : given;
  // A scripted status replaces the reported text only; a message with a bad trailer is still not
  // put in `delivered`.
  if (!moStatus.empty()) {
    status = moStatus.front();
    moStatus.pop_front();
  }
  const bool acked = intact && containsNoCase(status, "mo_ack_received");
  const int generation = generation_;
  rtos_sim::scheduleIsr(rtos_sim::now() + statusDelay, [this, job, status, acked, generation] {
    if (!powered || generation != generation_) return;
    sendLine("299 messageOriginateStatus {" + ids(job.topic, job.id) +
             ",\"final_mo_status\":\"" + status + "\"}");
    finalStatuses.push_back(status);
    lastReportAt = rtos_sim::now();
    if (acked) delivered.push_back(Delivered{job.topic, job.id, job.data});
    // The next queued message starts only after the report on this one.
    if (!moJobs_.empty()) requestSegment();
  });
}

void FakeModem::boot() {
  hal_sim::setInputLevel(kPortB, 4, true);
  if (sendsBootInfo)
    sendLine(
        R"(299 bootInfo {"version":{"major":7,"minor":3,"patch":1},"boot_reason":"power_on"})");
}

}  // namespace modem_fakes

// ---- the link's collaborators ----

using modem_fakes::collab;

// The length decides where the text ends; no terminator is needed.
std::uint8_t fileUtilAppLog(const char* text, std::size_t length) {
  collab.appLog.emplace_back(text, length);
  return 1;
}

// Only counts, so unlike on the board the caller goes on running.
extern "C" void reboot(void) {
  ++collab.reboots;
}

int32_t tavDefaultGetAppVer(uint8_t index) {
  constexpr int32_t kVersion[3] = {2, 1, 7};
  return index < 3 ? kVersion[index] : 0;
}

const char* cfgUtilsGetDeviceString(const char* key, int32_t) {
  if (std::strcmp(key, "VAMprodId") == 0) return collab.vamProdId;
  return nullptr;
}

// Hands out a fresh copy from the kernel heap, terminator included, which has to be released
// there; null when no position is set.
char* gnssGetPositionJson() {
  if (collab.positionJson == nullptr) return nullptr;
  const size_t n = std::strlen(collab.positionJson) + 1;
  auto* p = static_cast<char*>(pvPortMalloc(n));
  if (p != nullptr) std::memcpy(p, collab.positionJson, n);
  return p;
}

void indicatorsIridState(uint8_t state) {
  collab.ledStates.push_back(state);
}

// ---- the message store's collaborators: the clock, the time-to-live, the
// watchdog and a PSRAM behind the copy routines ----

uint64_t gnssRtcGetUtc() {
  return collab.utc;
}

uint32_t cfgUtilsGetUserImtDefaultTTL() {
  return collab.ttl;
}

void WatchdogReload() {}

namespace {
std::vector<std::uint8_t>& psram() {
  // Filled with a pattern other than zero, so code that reads memory it never wrote does not find
  // convenient zeros.
  static std::vector<std::uint8_t> mem(4u * 1024 * 1024, 0xA5);
  return mem;
}
bool psramHolds(std::uint32_t address, std::uint32_t length) {
  // Summed in 64 bits, because in 32 bits address 0xFFFFFFF0 plus length 0x20 would wrap to 0x10
  // and pass.
  return std::uint64_t{address} + length <= psram().size();
}
}  // namespace

std::uint8_t lfsQspiBd_memcpyFrom(void* dest, std::uint32_t address, std::uint32_t length) {
  if (!psramHolds(address, length)) return 0;
  std::memcpy(dest, psram().data() + address, length);
  return 1;
}

std::uint8_t lfsQspiBd_memcpyTo(std::uint32_t address, const void* src, std::uint32_t length) {
  if (!psramHolds(address, length)) return 0;
  std::memcpy(psram().data() + address, src, length);
  return 1;
}

// Interrupt hooks of the other UARTs, routed by the core's peripheral file.
void gnssRxTerminatingCharacter() {}
void gnssRxStartDMAHandler() {}
void gnssRxUartError(UART_HandleTypeDef*) {}
void gnssRxDmaWrapped(UART_HandleTypeDef*) {}
void bleOutCmplt() {}
void bleRxStartDMAReceive() {}
void bleRxDmaWrapped() {}
void userSerialOutCmplt() {}
void userSerialRxStartReceive() {}

// Finds the row by id and starts its task; an id outside the table gives null.
osThreadId_t taskMapCreate(TaskId id) {
  // The rows of the real task map that the modem link creates.
  struct Row {
    TaskId id;
    const char* name;
    uint32_t stack;
    osPriority_t priority;
    osThreadFunc_t entry;
  };
  static constexpr Row kRows[] = {
      {TaskId::Iridium, "IridiumTask", 3072, osPriorityNormal, iridTask},
      {TaskId::IridRx, "iridRxTaskA", 8192, osPriorityNormal, iridRxTaskA},
      {TaskId::IridRxDmaPoll, "iridRxDmaPollTaskA", 2048, osPriorityNormal, iridRxDmaPollTaskA},
      {TaskId::IridMsgPump, "iridImtMsgPump", 8192, osPriorityBelowNormal, iridImtMsgPump},
      {TaskId::IridSegPump, "iridImtSegPump", 8192, osPriorityNormal, iridMoSegPump},
      {TaskId::MsgUtil, "msgUtilTask", 2048, osPriorityLow, msgUtilTask},
  };
  for (const Row& row : kRows) {
    if (row.id != id) continue;
    osThreadAttr_t attr{};
    attr.name = row.name;
    attr.stack_size = row.stack;
    attr.priority = row.priority;
    return osThreadNew(row.entry, nullptr, &attr);
  }
  return nullptr;
}
