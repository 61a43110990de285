// The originate pump's payload throughput: one 100000-byte MO message (its
// trailer included) from the store to the scripted modem over UART4 in
// segments of 1447 bytes, on the kernel stand-in. The figure is virtual
// time: from the announcement's end to the last segment's carriage return,
// against the ideal of the same segment lines (header, Base64, closing
// characters) back to back at 230400 baud (ten bit times a character); and
// against the ideal that counts the modem's request and answer of each
// segment too, which the protocol puts between the terminal's lines.
// Wall time per message is what the run costs this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fake_modem.h"
#include "hal_sim.h"
#include "main.h"
#include "modem/Tavik-Iridium-9770.h"
#include "msgstore/msgUtil.h"
#include "rtos_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kCharsPerSecond = 230400.0 / 10.0;

void runMs(std::uint64_t ms) {
  const rtos_sim::Time end = rtos_sim::now() + ms * rtos_sim::kUsPerTick;
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}

modem_fakes::FakeModem* modem = nullptr;

bool startOnce() {
  static bool ok = [] {
    rtos_sim::reset();
    hal_sim::resetForTest();
    modem_fakes::resetCollaborators();
    static modem_fakes::FakeModem m;
    modem = &m;
    if (osKernelInitialize() != osOK) return false;
    MX_CRC_Init();
    iridiumInit(&huart4, nullptr, 1);
    for (int i = 0; i < 3000 && !iridIsOnline(); ++i) runMs(10);
    return iridIsOnline() != 0;
  }();
  return ok;
}

bool queueMessage(const std::string& bytes) {
  struct Call {
    const std::string* bytes;
    bool done;
    bool ok;
  };
  static Call call;
  call = Call{&bytes, false, false};
  osThreadAttr_t attr{};
  attr.name = "producer";
  attr.stack_size = 4096;
  osThreadNew(
      [](void*) {
        const std::string& b = *call.bytes;
        MsgRecord* r = msgUtil_createMsg(static_cast<std::uint32_t>(b.size()), 0, 0);
        if (r != nullptr &&
            msgUtil_writeRamBlock(r->psramBlock, 0, b.data(), static_cast<std::uint32_t>(b.size())) ==
                static_cast<std::int32_t>(b.size())) {
          r->topic = 244;
          call.ok = msgUtil_addMoMsg(r) == 1;
        }
        call.done = true;
        osThreadExit();
      },
      nullptr, &attr);
  while (!call.done) rtos_sim::runFor(rtos_sim::kUsPerTick);
  return call.ok;
}

void MoThroughput100k(benchmark::State& state) {
  if (!startOnce()) {
    state.SkipWithError("the link did not connect");
    return;
  }
  std::string payload(99998, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  const std::string bytes = modem_fakes::withTrailer(payload);
  modem->segmentSize = static_cast<std::size_t>(state.range(0));
  double fraction = 0;
  double exchangeFraction = 0;
  double virtualMs = 0;
  double idealMs = 0;
  for (auto _ : state) {
    const std::size_t from = modem->received.size();
    const std::size_t delivered = modem->delivered.size();
    if (!queueMessage(bytes)) {
      state.SkipWithError("the message could not be queued");
      return;
    }
    for (int i = 0; i < 6000 && modem->delivered.size() == delivered; ++i) runMs(10);
    if (modem->delivered.size() == delivered || modem->delivered.back().bytes != bytes) {
      state.SkipWithError("the message did not arrive whole");
      return;
    }
    rtos_sim::Time announced = 0;
    rtos_sim::Time lastSegment = 0;
    double chars = 0;
    for (std::size_t i = from; i < modem->received.size(); ++i) {
      const std::string& line = modem->received[i];
      if (line.rfind("PUT messageOriginate ", 0) == 0) announced = modem->receivedAt[i];
      if (line.rfind("PUT messageOriginateSegment ", 0) == 0) {
        chars += static_cast<double>(line.size() + 1);
        lastSegment = modem->receivedAt[i];
      }
    }
    // The modem's own lines of each exchange (its request, its answer),
    // which the protocol puts between the terminal's segments.
    double modemChars = 0;
    for (const auto& [t, line] : modem->sentLines) {
      if (t >= announced && (line.rfind("299 messageOriginateSegment", 0) == 0 ||
                             line.rfind("200 messageOriginateSegment", 0) == 0))
        modemChars += static_cast<double>(line.size() + 1);
    }
    const double actual = static_cast<double>(lastSegment - announced) / 1000.0;
    const double ideal = chars / kCharsPerSecond * 1000.0;
    exchangeFraction += (chars + modemChars) / kCharsPerSecond * 1000.0 / actual;
    virtualMs += actual;
    idealMs += ideal;
    fraction += ideal / actual;
    modem->received.clear();
    modem->receivedAt.clear();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["fraction_of_ideal"] = fraction / n;
  state.counters["fraction_with_modem_lines"] = exchangeFraction / n;
  state.counters["virtual_ms"] = virtualMs / n;
  state.counters["ideal_ms"] = idealMs / n;
  state.counters["payload_kbyte_per_virtual_s"] = 100000.0 / (virtualMs / n);
}
// The modem's default segment, and the largest whose answer fits the
// transmit buffer.
BENCHMARK(MoThroughput100k)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1447)->Arg(1680);

}  // namespace

BENCHMARK_MAIN();
