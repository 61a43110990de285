#include "Tavik-CDM.h"

#include <pb_encode.h>

#include <algorithm>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-CDM-handlers.h"
#include "ble/Tavik-BLE.h"
#include "config/Tavik-cfgUtils.h"
#include "io/Tavik-Disc-Io.h"
#include "core/Tavik-default-task.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "modem/Tavik-Iridium-9770.h"
#include "storage/fileUtil.h"

std::uint8_t pendingReboot = 0;
std::uint8_t cdmImtTopicProvisioned = 0;
std::uint8_t reportEventTriggered = 0;
osSemaphoreId_t cdmHandleSem = nullptr;
osMutexId_t cdmMsgMutex = nullptr;

namespace {

using Row = CdmHandlerRow;

#define TAG(member) meridia_tallow_tallow_message_t_##member##_tag

}  // namespace

// The file transfer handlers are still to come: their rows answer nothing.
constexpr std::array<CdmHandlerRow, 44> cdmHandlerTable{{
    {.tag = TAG(reboot_request), .handler = cdmHandleRebootRequest},
    {.tag = TAG(gnss_fix_request), .handler = cdmHandleGnssFixRequest},
    {.tag = TAG(mt_transfer_request), .handler = nullptr},
    {.tag = TAG(mo_transfer_request), .handler = nullptr},
    {.tag = TAG(transfer_block), .handler = nullptr},
    {.tag = TAG(lan_request), .handler = cdmHandleLanRequest},
    {.tag = TAG(update_lan_request), .handler = cdmHandleUpdateLanRequest},
    {.tag = TAG(serial_request), .handler = cdmHandleSerialRequest},
    {.tag = TAG(update_serial_request), .handler = cdmHandleUpdateSerialRequest},
    {.tag = TAG(sleep_request), .handler = cdmHandleSleepRequest},
    {.tag = TAG(update_sleep_request), .handler = cdmHandleUpdateSleepRequest},
    {.tag = TAG(ble_request), .handler = cdmHandleBleRequest},
    {.tag = TAG(update_ble_request), .handler = cdmHandleUpdateBleRequest},
    {.tag = TAG(gnss_request), .handler = cdmHandleGnssRequest},
    {.tag = TAG(update_gnss_request), .handler = cdmHandleUpdateGnssRequest},
    {.tag = TAG(sensors_request), .handler = cdmHandleSensorsRequest},
    {.tag = TAG(update_sensors_request), .handler = cdmHandleUpdateSensorsRequest},
    {.tag = TAG(io_request), .handler = cdmHandleIoRequest},
    {.tag = TAG(update_io_request), .handler = cdmHandleUpdateIoRequest},
    {.tag = TAG(imt_request), .handler = cdmHandleImtRequest},
    {.tag = TAG(update_imt_request), .handler = cdmHandleUpdateImtRequest},
    {.tag = TAG(leds_request), .handler = cdmHandleLedsRequest},
    {.tag = TAG(update_leds_request), .handler = cdmHandleUpdateLedsRequest},
    {.tag = TAG(firewall_request), .handler = cdmHandleFirewallRequest},
    {.tag = TAG(update_firewall_request), .handler = cdmHandleUpdateFirewallRequest},
    {.tag = TAG(config_request), .handler = cdmHandleConfigRequest},
    {.tag = TAG(buzzer_request), .handler = cdmHandleBuzzerRequest},
    {.tag = TAG(update_buzzer_request), .handler = cdmHandleUpdateBuzzerRequest},
    {.tag = TAG(usb_request), .handler = cdmHandleUsbRequest},
    {.tag = TAG(update_usb_request), .handler = cdmHandleUpdateUsbRequest},
    {.tag = TAG(mt_transfer_block_with_acknowledge_request), .handler = nullptr},
    {.tag = TAG(apnt_info_request), .handler = cdmHandleStlInfoRequest},
    {.tag = TAG(update_apnt_key_request), .handler = cdmHandleUpdateStlKeyRequest},
    {.tag = TAG(reset_apnt_key_request), .handler = cdmHandleResetStlKeyRequest},
    {.tag = TAG(location_request), .handler = cdmHandleLocationRequest},
    {.tag = TAG(status_request), .handler = cdmHandleStatusRequest},
    {.tag = TAG(indicate_request), .handler = cdmHandleIndicateRequest},
    {.tag = TAG(svi_request), .handler = cdmHandleSviRequest},
    {.tag = TAG(update_svi_request), .handler = cdmHandleUpdateSviRequest},
    {.tag = TAG(chart_request), .handler = cdmHandleChartRequest},
    {.tag = TAG(update_chart_request), .handler = cdmHandleUpdateChartRequest},
    {.tag = TAG(gnss_spoof_request), .handler = cdmHandleGnssSpoofRequest},
    {.tag = TAG(io_value_request), .handler = cdmHandleIoValueRequest},
    {.tag = TAG(update_io_value_request), .handler = cdmHandleUpdateIoValueRequest},
}};

namespace {

// Every row a payload tag, none twice, and none of the tags that are never
// answered (the start-up event, the location response, the grain,
// clear-queued and nudge requests).
constexpr bool tableSound() {
  for (std::size_t i = 0; i < cdmHandlerTable.size(); ++i) {
    const std::uint32_t t = cdmHandlerTable[i].tag;
    if (t < 2 || t > 95) return false;
    for (std::size_t j = i + 1; j < cdmHandlerTable.size(); ++j)
      if (cdmHandlerTable[j].tag == t) return false;
    // No row for the tags that are never requests.
    if (t == 88 || t == 90 || t == 92 || t == 6 || t == 72) return false;
  }
  return true;
}
static_assert(tableSound(), "handler table: tags 2-95, each once, requests only");

// The decoded request and the response live on the heap for one request.
// Allocating by sizeof keeps the decode inside its allocation whatever the
// generated layout; the budget keeps an eye on the heap.
constexpr std::size_t kEnvelopeBytes = sizeof(CdmEnvelope);
static_assert(kEnvelopeBytes <= 4096, "management envelope outgrew its heap budget");

// Thread flags of CDMImtTask: the report events it builds for their callers.
constexpr std::uint32_t kFlagLocationReport = 0x0001;
constexpr std::uint32_t kFlagIoValueReport = 0x0002;
constexpr std::uint32_t kReportFlags = kFlagLocationReport | kFlagIoValueReport;
// A request reached the management list, or a restart was acknowledged.
constexpr std::uint32_t kFlagWork = 0x0004;

constexpr std::uint32_t kRebootDelaySatelliteMs = 10000;
constexpr std::uint32_t kRebootDelayBleMs = 1000;
constexpr std::uint32_t kNoRecordPauseMs = 1000;
constexpr std::uint32_t kProvisionPollMs = 1000;
constexpr std::uint32_t kPassMs = 10;
// With nothing queued the task sleeps until kFlagWork; the bound is only a
// safety net.
constexpr std::uint32_t kIdleWaitMs = 1000;

osThreadId_t imtTaskId = nullptr;
osThreadId_t transferPumpId = nullptr;

// Reads a stored frame from its record's PSRAM block in pieces, so that the
// decoder's one-byte reads do not each cost a PSRAM transfer.
struct PsramReader {
  QspiRamBlock* block;
  std::uint32_t offset;  // next byte of the block to fetch
  std::uint32_t end;     // the envelope's length, without the CRC
  std::uint32_t have;    // bytes in piece
  std::uint32_t used;    // of which the decoder has taken
  std::uint8_t piece[64];
};

bool readPsram(pb_istream_t* stream, pb_byte_t* buf, std::size_t count) {
  auto* r = static_cast<PsramReader*>(stream->state);
  while (count > 0) {
    if (r->used == r->have) {
      const std::uint32_t n = std::min<std::uint32_t>(sizeof r->piece, r->end - r->offset);
      if (n == 0 ||
          msgUtil_readRamBlock(r->block, r->offset, r->piece, n) != static_cast<std::int32_t>(n)) {
        return false;
      }
      r->offset += n;
      r->have = n;
      r->used = 0;
    }
    const std::size_t take = std::min<std::size_t>(count, r->have - r->used);
    std::memcpy(buf, r->piece + r->used, take);
    r->used += static_cast<std::uint32_t>(take);
    buf += take;
    count -= take;
  }
  return true;
}

// The heap envelopes of one request, freed on every way out.
class Envelope {
 public:
  Envelope() : msg_(static_cast<CdmEnvelope*>(pvPortMalloc(kEnvelopeBytes))) {
    if (msg_ != nullptr) std::memset(msg_, 0, kEnvelopeBytes);
  }
  ~Envelope() { vPortFree(msg_); }
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
  CdmEnvelope* get() const { return msg_; }

 private:
  CdmEnvelope* msg_;
};

const CdmHandlerRow* rowFor(std::uint32_t tag) {
  for (const CdmHandlerRow& row : cdmHandlerTable)
    if (row.tag == tag) return &row;
  return nullptr;
}

// Encodes `msg` into buf (at most limit bytes), appends the CRC and copies
// the frame to the record's PSRAM block. Returns the envelope's length, or 0.
std::uint32_t encodeFrame(const CdmEnvelope* msg, MsgRecord* record, std::uint8_t* buf,
                          std::uint32_t limit) {
  pb_ostream_t out = pb_ostream_from_buffer(buf, limit);
  if (!pb_encode(&out, meridia_tallow_tallow_message_t_fields, msg)) return 0;
  const auto length = static_cast<std::uint32_t>(out.bytes_written);
  record->length = msgUtil_AppendCrc(buf, length);
  if (msgUtil_writeRamBlock(record->psramBlock, 0, buf, record->length) !=
      static_cast<std::int32_t>(record->length)) {
    return 0;
  }
  return length;
}

void discard(MsgRecord* record) {
  msgUtil_discard(record);
  vPortFree(record);
}

// Builds an envelope that nobody asked for (id 0) with `fill` and queues it
// for satellite sending. Returns 1 when queued.
template <typename Fill>
std::uint8_t sendEvent(Fill fill) {
  MutexLock lock(cdmMsgMutex);
  MsgRecord* record = msgUtil_createMsg(kCdmFrameBytes, 0, kCdmFrameBytes + kCdmCrcBytes);
  if (record == nullptr) return 0;
  Envelope env;
  if (env.get() == nullptr || !fill(env.get()) ||
      encodeFrame(env.get(), record, record->workBuffer, kCdmFrameBytes - kCdmCrcBytes) == 0) {
    discard(record);
    return 0;
  }
  record->topic = kCdmTopic;
  if (msgUtil_addMoMsg(record) == 0) {
    discard(record);
    return 0;
  }
  return 1;
}

// A report event runs the request's handler with no request; a handler not
// built yet sends nothing.
std::uint8_t sendReport(std::uint32_t requestTag) {
  const CdmHandlerRow* row = rowFor(requestTag);
  if (row == nullptr || row->handler == nullptr) return 0;
  return sendEvent([&](CdmEnvelope* env) {
    reportEventTriggered = requestTag == TAG(location_request) ? 1 : 0;
    const std::uint8_t ok = row->handler(nullptr, env, kCdmTransportSatellite);
    reportEventTriggered = 0;
    return ok != 0;
  });
}

void sendStartupEvent() {
  (void)sendEvent([](CdmEnvelope* env) {
    env->which_payload = TAG(startup_event);
    auto& ev = env->payload.startup_event;
    ev.has_system_info = ev.has_modem_info = true;
    cdmPopulateSystemInfo(&ev.system_info);
    cdmPopulateIridiumInfo(&ev.modem_info);
    return true;
  });
}

// One request of `list`: answered into a new record queued with `queue`.
void serve(MsgRecord* request, std::uint8_t transport, std::uint8_t (*queue)(MsgRecord*)) {
  MutexLock lock(cdmMsgMutex);
  MsgRecord* response = msgUtil_createMsg(kCdmFrameBytes, 1, kCdmFrameBytes);
  if (response == nullptr) {
    osDelay(kNoRecordPauseMs);
    return;
  }
  if (cmdHandleMessage(request, response, kCdmFrameBytes, transport) == 0) {
    discard(response);
    return;
  }
  if (transport == kCdmTransportSatellite) response->topic = kCdmTopic;
  if (queue(response) == 0) discard(response);
}

}  // namespace

std::uint32_t cmdHandleMessage(MsgRecord* request, MsgRecord* response, std::uint32_t outputSize,
                               std::uint8_t transport) {
  if (request == nullptr || response == nullptr || response->workBuffer == nullptr ||
      outputSize <= kCdmCrcBytes) {
    return 0;
  }
  Envelope req;
  Envelope resp;
  if (req.get() == nullptr || resp.get() == nullptr) return 0;
  SemaphoreLock handling(cdmHandleSem);

  req.get()->cb_payload.funcs.decode = cdmOneOfDecodeCallback;
  if (request->length <= kCdmCrcBytes) return 0;
  const std::uint32_t length = request->length - kCdmCrcBytes;
  PsramReader reader{request->psramBlock, 0, length, 0, 0, {}};
  pb_istream_t in{readPsram, &reader, length, nullptr};
  if (!pb_decode(&in, meridia_tallow_tallow_message_t_fields, req.get())) return 0;
  resp.get()->id = req.get()->id;

  const CdmHandlerRow* row = rowFor(req.get()->which_payload);
  if (row == nullptr || row->handler == nullptr) return 0;
  if (row->handler(req.get(), resp.get(), transport) == 0) return 0;

  const std::uint32_t encoded =
      encodeFrame(resp.get(), response, response->workBuffer, outputSize - kCdmCrcBytes);
  if (encoded == 0) return 0;
  if (pendingReboot == 3) {
    response->callback = cdmMoRebootAck;
    pendingReboot = 0;
  }
  return encoded;
}

bool cdmOneOfDecodeCallback(pb_istream_t*, const pb_field_t*, void**) {
  return true;
}

std::uint8_t cdmLocationReportEvent() {
  if (cdmImtTopicProvisioned == 0 || imtTaskId == nullptr) return 0;
  osThreadFlagsSet(imtTaskId, kFlagLocationReport);
  return 1;
}

std::uint8_t cdmIoValueReportEvent() {
  if (cdmImtTopicProvisioned == 0 || imtTaskId == nullptr) return 0;
  osThreadFlagsSet(imtTaskId, kFlagIoValueReport);
  return 1;
}

void cdmMoRebootAck(std::int32_t outcome) {
  if (outcome > 0) {
    pendingReboot = 1;
    if (imtTaskId != nullptr) osThreadFlagsSet(imtTaskId, kFlagWork);
    return;
  }
  static constexpr char kLine[] = "Reboot cancelled: reboot response not delivered";
  (void)fileUtilAppLog(kLine, sizeof kLine - 1);
}

void cdmImtTask(void*) {
  for (;;) {
    if (cdmImtTopicProvisioned == 0) {
      if (iridGetTopicNdx(kCdmTopic) < 0) {
        osDelay(kProvisionPollMs);
        continue;
      }
      cdmImtTopicProvisioned = 1;
      if (cfgUtilsIsStartupEventEnabled() != 0) sendStartupEvent();
    }
    if (pendingReboot == 1) {
      osDelay(kRebootDelaySatelliteMs);
      pendingReboot = 0;
      reboot();
      continue;
    }
    MsgRecord* head = msgUtil_getCdmMsgHead();
    if (head != nullptr) {
      if (head->topic == kCdmTopic) serve(head, kCdmTransportSatellite, msgUtil_addMoMsg);
      (void)msgUtil_deleteCdmMsg(head);
    }
    // The pass's pause, cut short by a report event; with the list empty it
    // lasts until something arrives.
    const std::uint32_t wait = head != nullptr ? kPassMs : kIdleWaitMs;
    const std::uint32_t flags =
        osThreadFlagsWait(kReportFlags | kFlagWork, osFlagsWaitAny, wait);
    if ((flags & osFlagsError) == 0) {
      if ((flags & kFlagLocationReport) != 0) (void)sendReport(TAG(location_request));
      if ((flags & kFlagIoValueReport) != 0) (void)sendReport(TAG(io_value_request));
    }
  }
}

void cdmBleTask(void*) {
  for (;;) {
    if (pendingReboot == 2) {
      osDelay(kRebootDelayBleMs);
      pendingReboot = 0;
      reboot();
      continue;
    }
    MsgRecord* head = bleMtRequestHead();
    if (head == nullptr) {
      osDelay(kPassMs);
      continue;
    }
    serve(head, kCdmTransportBle, bleQueueResponse);
    (void)msgUtil_deleteMtBleMsg(head);
  }
}

// Block transfers out of the terminal are not built yet: the pump ends.
void cdmMoTransferPump(void*) {
  osThreadExit();
}

void cdmInit() {
  if (cdmHandleSem == nullptr) cdmHandleSem = osSemaphoreNew(1, 1, nullptr);
  imtTaskId = taskMapCreate(TaskId::CdmImt);
  msgUtil_setCdmNotify([] {
    if (imtTaskId != nullptr) osThreadFlagsSet(imtTaskId, kFlagWork);
  });
  // CDMBleTask starts with the BLE link, which fills its list; until then
  // it would only poll an empty list every 10 ms.
  // The transfer pump starts with block transfers out of the terminal.
  static const osMutexAttr_t kAttr = {
      .name = "cdmMsgMutex", .attr_bits = osMutexPrioInherit, .cb_mem = nullptr, .cb_size = 0};
  cdmMsgMutex = osMutexNew(&kAttr);
  // Edges and report periods flagged before this point go with the first report.
  tavDiscIoSetReportEvent(cdmIoValueReportEvent);
}

void cdmDeinit() {
  tavDiscIoSetReportEvent(nullptr);
  msgUtil_setCdmNotify(nullptr);
  for (osThreadId_t* t : {&imtTaskId, &transferPumpId}) {
    if (*t != nullptr) (void)osThreadTerminate(*t);
    *t = nullptr;
  }
  if (cdmMsgMutex != nullptr) (void)osMutexDelete(cdmMsgMutex);
  cdmMsgMutex = nullptr;
  (void)msgUtil_deleteMtBleLst();
  (void)msgUtil_deleteCdmLst();
}
