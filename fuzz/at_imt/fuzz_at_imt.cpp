// The messaging commands on the real message store: the input is host text
// on the serial port (command lines, their arguments, binary payloads), with
// a received message waiting in the MT queue. After each input a binary
// write still open must end by its idle window, the store's headers must
// agree with their members, clearing everything must give every PSRAM byte
// back, and the engine must still answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "host/user-serial-imt.h"
#include "host/user-serial.h"
#include "main.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"
#include "storage/alloc-QSPI-RAM.h"

namespace {

constexpr int kHostUart = 2;
constexpr const char* kCgmi = "+CGMI: Quenmar Orbita\rOK\r";

std::string serialOut;
uint32_t poolBase = 0;

void require(bool ok) {
  if (!ok) std::abort();
}

void runUntil(rtos_sim::Time end) {
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}
void runMs(std::uint64_t ms) { runUntil(rtos_sim::now() + ms * rtos_sim::kUsPerTick); }

void serialBytes(const std::uint8_t* p, std::size_t n) {
  const hal_sim::LineSettings host;
  hal_sim::Time t = rtos_sim::now();
  for (std::size_t i = 0; i < n; ++i) {
    t += hal_sim::frameTime(host);
    hal_sim::uartReceive(kHostUart, t, p[i], host);
  }
  runUntil(t);
}

void sendText(const char* s) {
  serialBytes(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
}

// Runs `fn` on a task (the store's locks need one): one helper task for
// the whole run, since a task made per input would stay allocated.
osSemaphoreId_t workSem = nullptr;
void (*volatile pending)() = nullptr;
volatile bool done = false;

void onTask(void (*fn)()) {
  if (workSem == nullptr) {
    workSem = osSemaphoreNew(1, 0, nullptr);
    osThreadAttr_t attr{};
    attr.name = "fuzzTask";
    attr.stack_size = 4096;
    attr.priority = osPriorityNormal;
    osThreadNew(
        [](void*) {
          for (;;) {
            osSemaphoreAcquire(workSem, osWaitForever);
            pending();
            done = true;
          }
        },
        nullptr, &attr);
  }
  pending = fn;
  done = false;
  osSemaphoreRelease(workSem);
  for (int i = 0; i < 1000 && !done; ++i) runMs(1);
  require(done);
}

void queueReceived() {
  static const char kText[] = "received\0text";
  MsgRecord* r = msgUtil_createMsg(sizeof kText + 1, 0, 0);
  require(r != nullptr);
  std::uint8_t buf[sizeof kText + 2];
  std::memcpy(buf, kText, sizeof kText);
  msgUtil_AppendCrc(buf, sizeof kText);
  require(msgUtil_writeRamBlock(r->psramBlock, 0, buf, sizeof buf) == sizeof buf);
  r->topic = 244;
  r->modemMsgId = 5;
  require(msgUtil_addMtMsg(r) == 1);
}

void clearAll() {
  msgUtil_deleteMoLst(0);
  msgUtil_deleteMtLst();
  msgUtil_deleteSntLst();
}

void bootOnce() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  rtos_sim::reset();
  hal_sim::resetForTest();
  host_fakes::reset();
  hal_sim::setUartTxSink([](int uart, hal_sim::Time, std::uint16_t value, const hal_sim::LineSettings&) {
    if (uart == kHostUart) serialOut += static_cast<char>(value);
  });
  hal_sim::setUartDePin(kHostUart, 0, 1);
  require(osKernelInitialize() == osOK);
  MX_GPIO_Init();
  MX_CRC_Init();
  msgUtil_init();
  userSerialInit(&huart2);
  runMs(500);
  onTask([] { qspiRamBlockFree(qspiRamBlockAlloc(1)); });
  poolBase = qspiRamBlockGetFreeSpace();
}

void checkQueue(const MsgQueueHeader& q) {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  const MsgRecord* prev = nullptr;
  for (const MsgRecord* r = q.head; r != nullptr; r = r->next) {
    require(r->prev == prev && r->queue == &q);
    ++count;
    bytes += r->length;
    prev = r;
    require(count <= 100000);
  }
  require(q.tail == prev && q.count == count && q.bytes == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootOnce();
  onTask(queueReceived);
  serialBytes(data, size);
  // A write left open by the input ends by its idle window: error 4.
  static const std::uint8_t kCr[] = {'\r'};
  serialBytes(kCr, 1);
  runMs(61000);
  require(userSerialPortMode == kPortModeCommand);
  require(theMsg == nullptr);
  for (const MsgQueueHeader* q : {&moMsgLst, &mtMsgLst, &sntMsgLst}) checkQueue(*q);
  onTask(clearAll);
  require(moMsgLst.count == 0 && mtMsgLst.count == 0 && sntMsgLst.count == 0);
  require(qspiRamBlockGetFreeSpace() == poolBase);
  bUnsState = 1;
  // The ring timer may still run for a message the input never acknowledged.
  sendText("AT+IMTA\r");
  runMs(20);
  serialOut.clear();
  sendText("AT+CGMI\r");
  runMs(20);
  require(serialOut.find(kCgmi) != std::string::npos);
  serialOut.clear();
  return 0;
}
