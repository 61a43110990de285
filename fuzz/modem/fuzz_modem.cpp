// The modem link's receive path on random byte streams, two ways:
// - the framer alone over the input laid in its ring, the write position
//   moving in steps the input chooses: every line it hands out lies in the
//   ring, starts with three digits and ends in its carriage return, and is
//   no longer than the longest line;
// - the whole link on the kernel stand-in against the scripted modem: the
//   bytes reach UART4 at the line's rate (with line errors where the input
//   asks), the framer and the dispatcher take them, and afterwards the link
//   still applies a good line (it is back online first if the input
//   restarted the modem).
// The message pumps ride along: an MO message is kept queued for the
// originate and segment handlers to chew on, and after each input a good MT
// message still arrives byte for byte, whatever reached the host's and
// management's queues has an intact trailer, and once the modem boots the
// PSRAM pool holds exactly the queued MO messages again.
//
// Input: a control byte (bits 0-5: chunk length - 1; bit 6: a line error
// after each chunk; bit 7: a framer step size from the next byte), then the
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "fake_modem.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "modem/Tavik-Iridium-9770-jspr.h"
#include "core/peripherals.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"

namespace {

void dumpLink();

#define require(ok) check((ok), #ok)
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_modem: %s does not hold\n", what);
  dumpLink();
  std::abort();
}

bool checkLine(void*, const std::uint8_t* ring, std::uint32_t start, std::uint32_t length) {
  require(start < kJsprRingSize && length >= 4 && length <= kJsprMaxLine);
  std::string line(length, '\0');
  jsprRingCopy(ring, start, length, reinterpret_cast<std::uint8_t*>(line.data()));
  for (int i = 0; i < 3; ++i)
    require(line[static_cast<size_t>(i)] >= '0' && line[static_cast<size_t>(i)] <= '9');
  require(line.back() == '\r');
  return true;
}

void framerAlone(const std::uint8_t* data, std::size_t size, std::uint32_t step) {
  static std::vector<std::uint8_t> ring(kJsprRingSize);
  JsprFramer f;
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = std::min<std::size_t>(step, size - i);
    for (std::size_t k = 0; k < n; ++k) {
      ring[w] = data[i + k];
      w = (w + 1) % kJsprRingSize;
    }
    i += n;
    jsprFrame(f, ring.data(), w, checkLine, nullptr);
    require(f.scan == w && f.start < kJsprRingSize && f.count < kJsprRingSize);
  }
}

void runUntil(rtos_sim::Time end) {
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}
void runMs(std::uint64_t ms) {
  runUntil(rtos_sim::now() + ms * rtos_sim::kUsPerTick);
}

modem_fakes::FakeModem* modem = nullptr;

// What a failed check needs to be understood: the link's state, the last
// lines the MCU sent and the log.
void dumpLink() {
  if (modem == nullptr) return;
  std::fprintf(stderr, "at %llu ms: bars %d, online %d, modem powered %d, power-ups %d\n",
               static_cast<unsigned long long>(rtos_sim::now() / 1000),
               static_cast<int>(iridGetSignalBars()), iridIsOnline(), modem->powered,
               modem->powerUps);
  std::fprintf(
      stderr, "uart4: gState %#x RxState %#x rx dma %s, remaining %u; free heap %zu\n",
      static_cast<unsigned>(huart4.gState), static_cast<unsigned>(huart4.RxState),
      huart4.hdmarx != nullptr ? "linked" : "none",
      huart4.hdmarx != nullptr ? static_cast<unsigned>(__HAL_DMA_GET_COUNTER(huart4.hdmarx)) : 0U,
      xPortGetFreeHeapSize());
  rtos_sim::dumpThreads(stderr);
  const std::size_t n = modem->received.size();
  for (std::size_t i = n > 15 ? n - 15 : 0; i < n; ++i)
    std::fprintf(stderr, "sent: %s\n", modem->received[i].c_str());
  const auto& out = modem->sentLines;
  for (std::size_t i = out.size() > 15 ? out.size() - 15 : 0; i < out.size(); ++i)
    std::fprintf(stderr, "modem at %llu ms: %.100s\n",
                 static_cast<unsigned long long>(out[i].first / 1000), out[i].second.c_str());
  const auto& log = modem_fakes::collab.appLog;
  for (std::size_t i = log.size() > 10 ? log.size() - 10 : 0; i < log.size(); ++i)
    std::fprintf(stderr, "log: %s\n", log[i].c_str());
}

bool runUntilOnline(std::uint64_t limitMs) {
  for (std::uint64_t t = 0; t < limitMs; t += 10) {
    if (iridIsOnline()) return true;
    runMs(10);
  }
  return iridIsOnline() != 0;
}

void onTask(const std::function<void()>& fn) {
  modem_fakes::onHostTask(fn);
}

std::uint32_t poolStart = 0;

// Pool bytes held by the queued MO messages.
std::uint32_t moHeld() {
  std::uint32_t held = 0;
  onTask([&held] {
    for (MsgRecord* r = moMsgLst.head; r != nullptr; r = r->next)
      held += r->psramBlock != nullptr ? r->psramBlock->size : 0;
  });
  return held;
}

void keepAnMoMessageQueued() {
  if (msgUtil_getMoCount() != 0) return;
  onTask([] {
    const std::string bytes = modem_fakes::withTrailer(std::string(3000, 'm'));
    MsgRecord* r = msgUtil_createMsg(static_cast<std::uint32_t>(bytes.size()), 0, 0);
    require(r != nullptr);
    require(msgUtil_writeRamBlock(r->psramBlock, 0, bytes.data(),
                                  static_cast<std::uint32_t>(bytes.size())) ==
            static_cast<std::int32_t>(bytes.size()));
    r->topic = 244;
    require(msgUtil_addMoMsg(r) == 1);
  });
}

// Whatever the input got queued for the host or management is whole and
// intact; the queues are emptied for the next input.
void checkAndEmptyReceived() {
  onTask([] {
    for (MsgQueueHeader* q : {&mtMsgLst, &cdmMsgLst}) {
      while (MsgRecord* r = q->head) {
        require(r->length >= 3 && r->length <= 100002);
        r->workBuffer = static_cast<std::uint8_t*>(pvPortMalloc(512));
        require(msgUtil_getCrc(r) == 0);
        require(q == &mtMsgLst ? msgUtil_deleteMtMsg(r) == 1 : msgUtil_deleteCdmMsg(r) == 1);
      }
    }
  });
}

// A good MT message after whatever the input did.
void probeMt() {
  static int id = 0;
  id = (id + 1) % 256;
  const std::string bytes = modem_fakes::withTrailer("probe " + std::to_string(id));
  for (const std::string& line : modem_fakes::FakeModem::mtLines(244, id, bytes, 5)) {
    modem->sendLine(line);
    runMs(5);
  }
  for (int t = 0; t < 1000 && msgUtil_getMtCount() == 0; t += 10) runMs(10);
  std::string got;
  onTask([&got] {
    MsgRecord* h = msgUtil_getMtMsgHead();
    if (h == nullptr) return;
    got.resize(h->length);
    msgUtil_readRamBlock(h->psramBlock, 0, got.data(), h->length);
  });
  require(got == bytes);
}

// One terminal for the whole run, connected once.
void bootOnce() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  rtos_sim::reset();
  hal_sim::resetForTest();
  modem_fakes::resetCollaborators();
  static modem_fakes::FakeModem m;
  modem = &m;
  require(osKernelInitialize() == osOK);
  MX_CRC_Init();
  iridiumInit(&huart4, nullptr, 1);
  require(runUntilOnline(20000));
  poolStart = qspiRamBlockGetFreeSpace();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::size_t at = 1;
  std::uint32_t step = 64;
  if ((control & 0x80) && at < size) step = 1U + data[at++] * 23U;
  framerAlone(data + at, size - at, step);

  bootOnce();
  keepAnMoMessageQueued();
  const std::size_t chunk = (control & 0x3F) + 1U;
  for (std::size_t i = at; i < size; i += chunk) {
    const std::size_t n = std::min(chunk, size - i);
    modem->send(std::string(reinterpret_cast<const char*>(data + i), n));
    runMs(1 + n / 20);
    if (control & 0x40)
      hal_sim::uartInjectError(modem_fakes::kModemUart, hal_sim::UartError::Framing);
  }
  // A restart the input asked for (systemEvent code 1) is taken at the modem
  // task's next look and brings the link back; a boot event the input's
  // bytes buried costs a deaf period more.
  runMs(300);
  require(runUntilOnline(150000));
  static int probe = 0;
  probe = (probe + 1) % 6;
  modem->send("\r");
  modem->sendLine("299 constellationState {\"signal_bars\":" + std::to_string(probe) + "}");
  // A pump waiting for an answer (up to a minute for an announcement) holds
  // the request lock, and each stray response then holds the dispatcher up
  // to half a second.
  for (int t = 0; t < 70000 && iridGetSignalBars() != probe; t += 10) runMs(10);
  require(iridGetSignalBars() == probe);
  checkAndEmptyReceived();
  probeMt();
  checkAndEmptyReceived();
  // A boot lets go of the messages in reception (the second boot event
  // only asks the fakes for a reboot).
  modem->sendLine(R"(299 bootInfo {"version":{"major":7,"minor":3,"patch":1}})");
  runMs(20);
  require(qspiRamBlockGetFreeSpace() + moHeld() == poolStart);
  return 0;
}
