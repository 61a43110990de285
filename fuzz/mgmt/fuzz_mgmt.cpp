// Stored management frames through the request routine, as either transport
// delivers them. Besides "no fault": the kernel heap and the PSRAM blocks
// are back at their figures after each frame; an answer is a frame whose CRC
// checks, no longer than the frame buffer, carrying the request's id and the
// response member of the request's own row (the handler table never hands a
// payload to a handler that does not own it).
//
// Input: a control byte (bit 0: transport), then the stored frame.
#include <pb_decode.h>

#include <cstdint>
#include <cstdlib>

#include "FreeRTOS.h"
#include "Tavik-CDM.h"
#include "cmsis_os2.h"
#include "rig.h"
#include "rtos_sim.h"

namespace {

using namespace mgmt_rig;

void require(bool ok) {
  if (!ok) std::abort();
}

// The request's own tag and id as a plain decoder reads them, or 0.
pb_size_t requestTag(const Bytes& f, std::uint64_t& id) {
  static meridia_tallow_tallow_message_t m;
  m = meridia_tallow_tallow_message_t_init_zero;
  if (f.size() <= 2) return 0;
  pb_istream_t s = pb_istream_from_buffer(f.data(), f.size() - 2);
  if (!pb_decode(&s, meridia_tallow_tallow_message_t_fields, &m)) return 0;
  id = m.id;
  return m.which_payload;
}

// One frame through the routine, with the checks; runs on the worker task.
void runOne(const Bytes& input, std::uint8_t transport) {
  std::uint64_t id = 0;
  const pb_size_t tag = requestTag(input, id);
  const std::size_t heap = rtos_sim::heapStats().freeBytes;
  const unsigned blocks = rig().liveBlocks;
  MsgRecord* req = record(input);
  MsgRecord* resp = msgUtil_createMsg(kCdmFrameBytes, 1, kCdmFrameBytes);
  require(resp != nullptr);
  const std::uint32_t n = cmdHandleMessage(req, resp, kCdmFrameBytes, transport);
  if (n != 0) {
    require(tag != 0);
    require(resp->length == n + 2 && resp->length <= kCdmFrameBytes);
    static meridia_tallow_tallow_message_t out;
    require(decodeFrame(stored(resp), out));
    require(out.id == id);
    const pb_size_t expected =
        tag == meridia_tallow_tallow_message_t_location_request_tag ? 72 : tag + 1;
    require(out.which_payload == expected);
  }
  drop(req);
  drop(resp);
  pendingReboot = 0;
  rig().stlCalls.clear();
  require(rtos_sim::heapStats().freeBytes == heap);
  require(rig().liveBlocks == blocks);
}

// A task of the kernel stand-in is never reclaimed, so one worker serves
// every input, woken from an interrupt.
struct Work {
  Bytes input;
  std::uint8_t transport = 0;
  bool done = true;
};
Work work;
osSemaphoreId_t go = nullptr;

void worker(void*) {
  for (;;) {
    (void)osSemaphoreAcquire(go, osWaitForever);
    runOne(work.input, work.transport);
    work.done = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] {
    fresh();
    require(onTask([] {
      cdmHandleSem = osSemaphoreNew(1, 1, nullptr);
      go = osSemaphoreNew(1, 0, nullptr);
      osThreadAttr_t attr{};
      attr.name = "fuzzWorker";
      attr.stack_size = 8192;
      attr.priority = osPriorityNormal;
      require(osThreadNew(worker, nullptr, &attr) != nullptr);
    }));
    return true;
  }();
  (void)started;
  if (size == 0) return 0;
  work.transport = data[0] & 1;
  work.input.assign(data + 1, data + size);
  work.done = false;
  rtos_sim::scheduleIsr(rtos_sim::now(), [] { (void)osSemaphoreRelease(go); });
  for (int ms = 0; !work.done; ++ms) {
    require(ms < 60000);
    runMs(1);
  }
  return 0;
}
