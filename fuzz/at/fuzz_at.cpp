// The AT engine end to end on the kernel stand-in: bytes reach the serial
// receive interrupt at the line's character rate and the USB intake pair in
// chunks from the USB interrupt, then the receive task frames lines and
// dispatches them. After every input the ring and the intake buffer are in
// bounds and the engine still answers a command on both ports.
//
// Input: a control byte (bits 0-1: 0 serial only, 1 USB only, 2 and 3
// alternate chunks between the ports; bits 2-7: chunk length - 1), then the
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmsis_os2.h"
#include "core/peripherals.h"
#include "fakes.h"
#include "hal_sim.h"
#include "host/user-serial.h"
#include "main.h"
#include "rtos_sim.h"

namespace {

constexpr int kHostUart = 2;
constexpr const char* kCgmi = "+CGMI: Quenmar Orbita\rOK\r";

std::string serialOut;

void require(bool ok) {
  if (!ok) std::abort();
}

// The UART stops a run at each character it puts out; keep going.
void runUntil(rtos_sim::Time end) {
  while (rtos_sim::now() < end) rtos_sim::runUntil(end);
}
void runMs(std::uint64_t ms) { runUntil(rtos_sim::now() + ms * rtos_sim::kUsPerTick); }

// One terminal for the whole run: the engine keeps its state from input to
// input, as it does between a host's lines.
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
  userSerialInit(&huart2);
  runMs(500);
}

void serialBytes(const std::uint8_t* p, std::size_t n) {
  const hal_sim::LineSettings host;
  hal_sim::Time t = rtos_sim::now();
  for (std::size_t i = 0; i < n; ++i) {
    t += hal_sim::frameTime(host);
    hal_sim::uartReceive(kHostUart, t, p[i], host);
  }
  runUntil(t);
}

// One USB chunk the way the CDC receive callback offers it: ask for a
// destination, copy what is allowed, report it, repeat.
void usbChunk(const std::uint8_t* p, std::size_t n) {
  static std::string chunk;
  chunk.assign(reinterpret_cast<const char*>(p), n);
  rtos_sim::scheduleIsr(rtos_sim::now(), [] {
    std::size_t taken = 0;
    while (taken < chunk.size()) {
      std::uint32_t allowed = 0;
      std::uint8_t* dest = userSerialGetGetReceiveBuffer(static_cast<std::uint32_t>(chunk.size() - taken), &allowed);
      if (dest == nullptr || allowed == 0) break;
      std::memcpy(dest, chunk.data() + taken, allowed);
      userSerialCdcReceived(allowed);
      taken += allowed;
    }
  });
  runMs(1);
}

std::string usbText() {
  std::string all;
  for (const std::string& s : host_fakes::usbOut) all += s;
  return all;
}

void checkBounds() {
  require(userSerialRxQHead < kUserSerialRxRingSize);
  require(userSerialRxQTail < kUserSerialRxRingSize);
  require(userSerialRxQSize < kUserSerialRxRingSize);
  require((userSerialRxQHead + userSerialRxQSize) % kUserSerialRxRingSize == userSerialRxQTail);
  require(cdcLen < kUserSerialLineSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bootOnce();
  if (size == 0) return 0;
  const unsigned route = data[0] & 3;
  const std::size_t chunk = (data[0] >> 2) + 1;
  bool usb = route == 1;
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t n = size - at < chunk ? size - at : chunk;
    if (usb) {
      usbChunk(data + at, n);
    } else {
      serialBytes(data + at, n);
    }
    checkBounds();
    if (route >= 2) usb = !usb;
  }
  // Whatever the input left unfinished ends here; the next command is then
  // answered on each port.
  static const std::uint8_t kCr[] = {'\r'};
  serialBytes(kCr, 1);
  usbChunk(kCr, 1);
  runMs(20);
  checkBounds();
  serialOut.clear();
  host_fakes::usbOut.clear();
  static const char kProbe[] = "AT+CGMI\r";
  serialBytes(reinterpret_cast<const std::uint8_t*>(kProbe), sizeof kProbe - 1);
  runMs(20);
  require(serialOut.find(kCgmi) != std::string::npos);
  usbChunk(reinterpret_cast<const std::uint8_t*>(kProbe), sizeof kProbe - 1);
  runMs(20);
  require(usbText().find(kCgmi) != std::string::npos);
  serialOut.clear();
  host_fakes::usbOut.clear();
  return 0;
}
