// Receiver bring-up, the sentence dispatcher and the sentence cache.
#include "Tavik-GNSS.h"

#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "Tavik-GNSS-cache.h"
#include "Tavik-GNSS-control.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-spoof.h"
#include "Tavik-GNSS-stl.h"
#include "Tavik-GNSS-store.h"
#include "config/Tavik-cfgUtils.h"
#include "core/Tavik-default-task.h"
#include "core/freertos-locks.h"
#include "core/task-map.h"
#include "host/user-serial.h"
#include "marine/Tavik-GNSS-ais.h"
#include "main.h"
#include "nmea-Parse.h"
#include "storage/fileUtil.h"
#include "storage/lfs-qspi-bd.h"

PjltStatFrame pjltStatFrame;
PjltPosFrame pjltPosFrame;
// Set before a sentence is checked, so even one with a bad checksum counts; the receive task does
// not set it back to 0.
volatile uint8_t bGnssOk = 0;

// A singly linked list in order of arrival, oldest at the start. Start and end are null together,
// cachedNmeaSize is the sum of the listed lengths, and the code here changes all three under
// gnssCacheSem.
CachedNmeaSentence* cachedSentenceLstStart = nullptr;
CachedNmeaSentence* cachedSentenceLstEnd = nullptr;
int32_t cachedNmeaSize = 0;
osMutexId_t gnssCacheSem = nullptr;

namespace {

osThreadId_t rxTask = nullptr;
osThreadId_t cullTask = nullptr;

constexpr uint32_t kSviFlags = CFG_FLAG_SVI | CFG_FLAG_CHART;

// The note is written once per start of the firmware.
bool positionNoted = false;

// Waits until the selected fix has both its valid flags. The flag is set before the write, so a
// failed log write is not tried again.
void notePositionOnce() {
  if (positionNoted) return;
  const GnssFix& fix = gnssSelectedFix();
  if (fix.rmcValid == 0 || fix.ggaValid == 0) return;
  positionNoted = true;
  char text[96];
  const int n =
      std::snprintf(text, sizeof text, "Valid position acquired. Lat: %f Long: %f Alt: %f",
                    static_cast<double>(fix.latitude), static_cast<double>(fix.longitude),
                    static_cast<double>(fix.altitude));
  if (n > 0) (void)fileUtilAppLog(text, std::strlen(text));
}

// PJLT sentences feed the satellite-view report while it is configured.
void cacheIf(uint8_t option, const char* sentence, size_t length) {
  if (option != 0 && cfgUtilsGetGnssSviDuration() != 0)
    gnssCacheNmeaSentence(sentence, static_cast<uint32_t>(length));
}

// AIS goes out on the host port while the AISVDO sentence and NMEA
// forwarding are on and no CAN bus takes the marine output instead.
bool aisOutputOn() {
  return cfgUtilsGetNmeaSentenceAisvdo() != 0 && cfgUtilsGetNmeaFwdEnabled() != 0 &&
         cfgUtilsGetDeviceCanFitted() == 0;
}

bool sentFrom(const char* s, const char* talker) {
  return s[0] == '$' && s[1] == talker[0] && s[2] == talker[1];
}

// The own position from the GNSS receiver; the rings and the checks from
// the STL receiver's, centred on the GNSS fix. A lost GNSS fix is cleared
// to 0,0, which a plotter would draw in the Gulf of Guinea: the own
// position then goes out as AIS's "not available" (91 N, 181 E) and no
// rings are drawn, while the checks still run.
void rmcOutputs(const char* s) {
  if (!aisOutputOn()) return;
  const bool valid = gnssFixData.rmcValid != 0 && gnssFixData.ggaValid != 0;
  const auto lat = static_cast<float>(gnssGetFixLat());
  const auto lon = static_cast<float>(gnssGetFixLong());
  // The sentence's text is not used beyond its talker, which selects the output; the position
  // comes from the fix store. Talkers other than GN and GP send nothing.
  if (sentFrom(s, "GN")) {
    gnssCreateAndForwardLocationAis(kAisOwnMmsi, valid ? lat : 91.0f, valid ? lon : 181.0f);
    gnssCreateAndForwardAisStaticVoyage(kAisOwnMmsi, "GNSS", "GNSS POSITION");
  } else if (sentFrom(s, "GP")) {
    if (valid) gnssDisplayEpeViaAis(lat, lon, 0);
    gnssCheckSpoof(0);
  }
}

// Which sentences reach a plotter on the host port, and the switch of
// each; a null talker matches any.
struct ForwardRule {
  int kind;
  const char* talker;
  uint8_t (*enabled)();
};
constexpr ForwardRule kForwardRules[] = {
    {kNmeaGga, "GN", cfgUtilsGetNmeaSentenceGngga},
    {kNmeaGga, "GP", cfgUtilsGetNmeaSentenceGpgga},
    {kNmeaRmc, "GN", cfgUtilsGetNmeaSentenceGnrmc},
    {kNmeaRmc, "GP", cfgUtilsGetNmeaSentenceGprmc},
    {kNmeaGsv, nullptr, cfgUtilsGetNmeaSentenceGpzda},
    {kNmeaZda, nullptr, cfgUtilsGetNmeaSentenceGpzda},
    {kNmeaPjltStat, nullptr, cfgUtilsGetNmeaSentencePjltstat},
    {kNmeaPjltVel, nullptr, cfgUtilsGetNmeaSentencePjltstat},
    {kNmeaPjltSvi, nullptr, cfgUtilsGetNmeaSentencePjltsvi},
    {kNmeaPjltPos, nullptr, cfgUtilsGetNmeaSentencePjltpos},
};

// As received, checksum and CR LF included; with a CAN bus fitted the
// NMEA 2000 output takes this role.
void forwardSentence(int kind, const char* s, size_t length) {
  if (cfgUtilsGetNmeaFwdEnabled() == 0 || cfgUtilsGetDeviceCanFitted() != 0) return;
  // The first rule that fits kind and talker decides, even when its switch is off. Kinds without a
  // rule, bad-checksum and unknown sentences among them, are not forwarded.
  for (const ForwardRule& r : kForwardRules) {
    if (r.kind != kind || (r.talker != nullptr && !sentFrom(s, r.talker))) continue;
    if (r.enabled() != 0)
      userSerialForwardPacket(reinterpret_cast<const uint8_t*>(s), static_cast<uint32_t>(length));
    return;
  }
}

// Identifies the sentence, stores what it carries, then offers the unchanged text for forwarding.
// A sentence with a bad checksum lands in the default case and is neither parsed nor cached.
void dispatch(const char* s, size_t length) {
  const int kind = nmeaSentenceId(s, length);
  switch (kind) {
    case kNmeaGga: {
      // Zeroed first because a failed scan leaves the later fields unwritten; gnssApplyGga gets
      // the frame even then, with ok false.
      NmeaGgaFrame f{};
      const bool ok = nmeaParseGga(&f, s);
      gnssApplyGga(f, ok, s);
      break;
    }
    case kNmeaRmc: {
      NmeaRmcFrame f{};
      const bool ok = nmeaParseRmc(&f, s);
      gnssApplyRmc(f, ok, s);
      // Comes after gnssApplyRmc, since the outputs read the fix store and not f.
      rmcOutputs(s);
      break;
    }
    case kNmeaPjltStat:
      (void)nmeaParsePjltStat(&pjltStatFrame, s);
      cacheIf(cfgUtilsGetNmeaSentencePjltstat(), s, length);
      break;
    case kNmeaPjltPos:
      (void)nmeaParsePjltPos(&pjltPosFrame, s);
      break;
    case kNmeaPjltSvi:
      cacheIf(cfgUtilsGetNmeaSentencePjltsvi(), s, length);
      break;
    case kNmeaPjltVel:
      cacheIf(cfgUtilsGetNmeaSentencePjltstat(), s, length);
      break;
    default:
      break;
  }
  forwardSentence(kind, s, length);
}

}  // namespace

void gnssInit(UART_HandleTypeDef* primary, UART_HandleTypeDef* secondary, RTC_HandleTypeDef* rtc) {
  const bool stl = cfgUtilsGetDeviceStlFitted() != 0;
  gnssStoreInit(rtc, stl);
  if (primary == nullptr) return;
  gnssPrimaryUart = primary;
  gnssSecondaryUart = secondary;
  gnssRxIntakeSetPorts(primary, secondary, stl && primary == &huart3);
  // Queue and cache mutex have to exist before the tasks below: a task may run as soon as it is
  // created, and the receive task goes on to use both.
  gnssRxIntakeCreate();
  gnssCacheCreate();
  gnssStlCreate();
  rxTask = taskMapCreate(TaskId::GnssRx);
  cullTask = taskMapCreate(TaskId::GnssCullCache);
  if (rxTask != nullptr) cfgRegisterThreadToNotify(rxTask);
}

void gnssDeinit() {
  // A null gnssPrimaryUart marks that no intake is running, as after an earlier gnssDeinit; a
  // second call therefore does nothing.
  if (gnssPrimaryUart == nullptr) return;
  if (rxTask != nullptr) {
    (void)osThreadTerminate(rxTask);
    rxTask = nullptr;
  }
  if (gnssRtcMutex != nullptr) {
    (void)osMutexDelete(gnssRtcMutex);
    gnssRtcMutex = nullptr;
  }
  (void)HAL_UART_DMAStop(gnssPrimaryUart);
  (void)HAL_UART_DeInit(gnssPrimaryUart);
  gnssRxIntakeSetPorts(nullptr, gnssSecondaryUart, false);
  gnssPrimaryUart = nullptr;
  gnssStoreForgetRtc();
  gnssPowerOff();
}

// Takes sentences off gnssRxQueue one at a time and, between them, acts on configuration flags.
// Each entry points to a heap string that this task frees after dispatch, so whatever handles a
// sentence has to copy what it wants to keep, as the cache does.
void gnssRxTask(void*) {
  stlCharCount = 0;
  std::memset(stlRxBuffer, 0, sizeof stlRxBuffer);
  gnssStoreCreateMutex();
  gnssLoadConfiguration();
  for (;;) {
    if (bGnssEnabled != 0) {
      char* s = nullptr;
      // The wait is limited to 1000 ticks so that the flags below are still looked at when no
      // sentence comes.
      const osStatus_t st = osMessageQueueGet(gnssRxQueue, &s, nullptr, 1000);
      if (st == osOK && s != nullptr) {
        bGnssOk = 1;
        dispatch(s, std::strlen(s));
        notePositionOnce();
        vPortFree(s);
      } else if (st != osErrorTimeout) {
        // Errors other than a timeout can return at once; without the pause the loop would spin.
        osDelay(1000);
      }
    }
    const uint32_t flags = osThreadFlagsGet();
    if ((flags & CFG_FLAG_GNSS) != 0) {
      (void)osThreadFlagsClear(flags);
      // Loaded after the clear, so a flag raised during the load stays set and is picked up on the
      // next pass.
      gnssLoadConfiguration();
    } else if ((flags & kSviFlags) != 0) {
      (void)osThreadFlagsClear(flags);
    } else if (bGnssEnabled == 0) {
      // With the receiver disabled the queue wait is skipped, so this delay is what lets
      // lower-priority tasks run.
      osDelay(1000);
    }
  }
}

int32_t gnssGetStlBursts() {
  return pjltStatFrame.fields[2];
}

int32_t gnssGetStlProcBursts() {
  return pjltStatFrame.fields[3];
}

void gnssCacheCreate() {
  if (gnssCacheSem == nullptr) gnssCacheSem = osMutexNew(nullptr);
}

// The text goes to a QSPI RAM block, the list node to the heap. The length is kept in the node
// because no NUL is stored with the text. If an allocation or the copy fails, the sentence is
// dropped and the list stays unchanged.
void gnssCacheNmeaSentence(const char* sentence, uint32_t length) {
  MutexLock lock(gnssCacheSem);
  auto* node = static_cast<CachedNmeaSentence*>(pvPortMalloc(sizeof(CachedNmeaSentence)));
  if (node == nullptr) return;
  QspiRamBlock* block = qspiRamBlockAlloc(length);
  if (block == nullptr || lfsQspiBd_memcpyTo(block->start, sentence, length) != 0) {
    qspiRamBlockFree(block);
    vPortFree(node);
    return;
  }
  *node = {.time = static_cast<uint32_t>(gnssRtcGetUtc()),
           .length = length,
           .block = block,
           .next = nullptr};
  if (cachedSentenceLstEnd != nullptr) {
    cachedSentenceLstEnd->next = node;
  } else {
    cachedSentenceLstStart = node;
  }
  cachedSentenceLstEnd = node;
  cachedNmeaSize += static_cast<int32_t>(length);
}

void gnssCullCachedSentences(uint64_t now, uint32_t maxAge) {
  MutexLock lock(gnssCacheSem);
  while (cachedSentenceLstStart != nullptr) {
    CachedNmeaSentence* n = cachedSentenceLstStart;
    // Unsigned 32-bit age. With now 1000 and maxAge 120, a node of time 879 is 121 s old and goes,
    // one of 880 stays. After the clock is set back, a time ahead of now wraps to a huge age and
    // counts as old.
    const bool old = static_cast<uint32_t>(now) - n->time > maxAge;
    // Younger nodes go only while the total is at or above kCachedNmeaCeiling. The first node that
    // may stay ends the cull, since those behind it arrived later.
    if (!(old ? cachedNmeaSize > 0 : cachedNmeaSize >= kCachedNmeaCeiling)) break;
    cachedSentenceLstStart = n->next;
    // Otherwise the next append would write through a pointer to the freed node.
    if (cachedSentenceLstStart == nullptr) cachedSentenceLstEnd = nullptr;
    cachedNmeaSize -= static_cast<int32_t>(n->length);
    qspiRamBlockFree(n->block);
    vPortFree(n);
    // A long backlog is freed in one call, so the watchdog is reloaded for each node.
    WatchdogReload();
  }
}

void gnssCullCacheTask(void*) {
  for (;;) {
    const uint32_t d = cfgUtilsGetGnssSviDuration();
    if (d == 0) {
      osDelay(1000);
      continue;
    }
    // With d = 60, nodes older than 120 s go about every 60 s, so one that just misses a cull can
    // live to about 180 s. A changed duration is seen only after the current sleep.
    gnssCullCachedSentences(gnssRtcGetUtc(), 2 * d);
    osDelay(d * 1000);
  }
}

// Location reports and the self-test section come with the receiver
// control; until then the report has nothing to schedule.
void gnssReportInit() {}
void gnssReportProcess(uint64_t) {}

void gnssSelfTest(json_object* report) {
  if (report == nullptr) return;
  json_object* g = json_object_new_object();
  if (g == nullptr) return;
  if (cfgutilsIsGnssEnabled() == 0) {
    for (const char* key : {"IC301", "latitude", "longitude", "altitude"})
      json_object_object_add(g, key, json_object_new_string("OFF"));
  } else {
    json_object_object_add(g, "IC301", json_object_new_int(bGnssOk));
    json_object_object_add(g, "latitude", json_object_new_double(gnssGetFixLat()));
    json_object_object_add(g, "longitude", json_object_new_double(gnssGetFixLong()));
    json_object_object_add(g, "altitude",
                           json_object_new_int(static_cast<int32_t>(gnssGetFixAlt())));
    if (cfgUtilsGetDeviceStlFitted() != 0) {
      json_object_object_add(g, "J6", json_object_new_int(bStlOk));
      json_object_object_add(g, "APNT_SerialNumber", json_object_new_string(gnssGetStlSerial()));
      json_object_object_add(g, "APNT_FW", json_object_new_string(gnssGetStlFwVersion()));
      json_object_object_add(g, "APNT_KeyStart", json_object_new_string(gnssGetStlSubStart()));
      json_object_object_add(g, "APNT_KeyEnd", json_object_new_string(gnssGetStlSubEnd()));
      json_object_object_add(g, "APNT_Bursts", json_object_new_int(gnssGetStlBursts()));
      json_object_object_add(g, "APNT_ProcBursts", json_object_new_int(gnssGetStlProcBursts()));
    }
  }
  // json-c passes ownership of g to the report here, so g is not released separately.
  json_object_object_add(report, "GNSS", g);
}
