// The board process: sets up the MCU's peripherals from the board table and
// the state directory, attaches the on-board devices, runs the firmware and
// serves the world's grants from the kernel's start hook.
#include "board.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "board_table.h"
#include "hal_sim.h"
#include "libc_heap.h"
#include "protocol.h"

#ifndef ORBITA_FW_VERSION_MAJOR
#define ORBITA_FW_VERSION_MAJOR 1
#define ORBITA_FW_VERSION_MINOR 0
#define ORBITA_FW_VERSION_PATCH 0
#endif
#ifndef ORBITA_BL_VERSION_MAJOR
#define ORBITA_BL_VERSION_MAJOR 1
#define ORBITA_BL_VERSION_MINOR 0
#define ORBITA_BL_VERSION_PATCH 0
#endif

namespace board {

int (*firmwareEntry)() = nullptr;

namespace {

using board_proto::Message;
using board_proto::Type;
using Time = rtos_sim::Time;

int sock = -1;
std::string inbuf;
std::string outbuf;
std::string dirPath;
std::map<std::string, FaultHandler, std::less<>> faults;
std::optional<Time> pendingGrant;  // world time
bool stopped = false;

// Offsets between the kernel's clock and the world's.
Time offset() {
  return hal_sim::worldNow() - rtos_sim::now();
}
Time toWorld(Time boardTime) {
  return boardTime + offset();
}
Time toBoard(Time worldTime) {
  const Time off = offset();
  const Time t = worldTime > off ? worldTime - off : 0;
  return t < rtos_sim::now() ? rtos_sim::now() : t;
}

void queue(const Message& m) {
  board_proto::encode(m, outbuf);
}

void flush() {
  if (!outbuf.empty() && !board_proto::writeAll(sock, outbuf)) _exit(0);
  outbuf.clear();
}

void sendIdle(Time deadlineWorld) {
  Message m;
  m.type = Type::Idle;
  m.t = hal_sim::worldNow();
  m.deadline = deadlineWorld;
  queue(m);
  flush();
}

[[noreturn]] void endProcess(board_proto::EndCause cause) {
  Message m;
  m.type = Type::Reset;
  m.c = static_cast<std::uint8_t>(cause);
  m.t = hal_sim::worldNow();
  queue(m);
  flush();
  _exit(0);
}

Message nextMessage() {
  Message m;
  if (!board_proto::readMessage(sock, inbuf, &m)) _exit(0);  // the world is gone
  return m;
}

void applyFault(const Message& m) {
  auto it = faults.find(m.text);
  if (it == faults.end()) {
    note("unknown fault '" + m.text + "'");
    return;
  }
  it->second(m.args);
}

void setPin(std::uint8_t port, std::uint8_t pin, bool level) {
  hal_sim::setInputLevel(port, pin, level);
}

// An input from the world while the MCU runs.
void apply(const Message& m) {
  switch (m.type) {
    case Type::UartRx:
      hal_sim::uartReceive(m.a, toBoard(m.t), static_cast<std::uint8_t>(m.value), m.line);
      break;
    case Type::Pin: {
      const Time t = toBoard(m.t);
      const std::uint8_t port = m.a, pin = m.b;
      const bool level = m.c != 0;
      rtos_sim::scheduleIsr(t, [port, pin, level] { setPin(port, pin, level); });
      break;
    }
    case Type::Fault:
      applyFault(m);
      break;
    default:
      break;
  }
}

// Runs grants until the kernel is told to stop; never returns.
void grantLoop() {
  for (;;) {
    if (!pendingGrant) {
      const Time next = rtos_sim::nextDeadline();
      sendIdle(next == rtos_sim::kNever ? board_proto::kNever : toWorld(next));
      for (;;) {
        Message m = nextMessage();
        if (m.type == Type::Grant) {
          pendingGrant = m.t;
          break;
        }
        apply(m);
      }
    }
    const Time until = toBoard(*pendingGrant);
    pendingGrant.reset();
    rtos_sim::runUntil(until);
  }
}

// While the MCU does not run (Stop 2, or halted): time passes only in the
// world. Returns once `wake` says so (after the grant that follows).
template <typename WakeFn>
void frozen(WakeFn wake) {
  sendIdle(board_proto::kNever);
  bool woken = false;
  for (;;) {
    Message m = nextMessage();
    // The world's clock moved on without the MCU: to the input's time, or to
    // the end of a grant it answers at once.
    const bool catchUp = m.type == Type::Pin || (m.type == Type::Grant && !woken);
    const Time now = hal_sim::worldNow();
    if (catchUp && m.t > now) hal_sim::addWorldTimeOffset(m.t - now);
    switch (m.type) {
      case Type::Grant:
        if (woken) {
          pendingGrant = m.t;
          return;
        }
        sendIdle(board_proto::kNever);
        break;
      case Type::Pin: {
        const bool was = hal_sim::inputLevel(m.a, m.b);
        setPin(m.a, m.b, m.c != 0);
        if (wake(PinRef{m.a, m.b}, was, m.c != 0)) woken = true;
        break;
      }
      case Type::Fault:
        applyFault(m);
        break;
      default:
        break;  // characters sent to a stopped MCU are lost
    }
  }
}

void enterStop2() {
  if (hal_sim::inputLevel(kWakePin.port, kWakePin.pin)) return;  // edge already pending
  stopped = true;
  flush();
  frozen([](PinRef ref, bool was, bool level) { return ref == kWakePin && !was && level; });
  stopped = false;
  // Let the outer loop take the grant that came with the wake-up.
  rtos_sim::requestStop();
}

[[noreturn]] void halted() {
  frozen([](PinRef, bool, bool) { return false; });
  _exit(0);
}

// Livelock report: the world sends SIGUSR1 when a grant gets no answer.
char livelockText[8192];
char livelockFrame[8192 + 16];

void onLivelockSignal(int) {
  rtos_sim::ThreadInfo threads[64];
  const std::size_t n = rtos_sim::listThreads(threads, 64);
  std::size_t len = 0;
  for (std::size_t i = 0; i < n && i < 64 && len < sizeof livelockText - 128; ++i) {
    int w = std::snprintf(livelockText + len, sizeof livelockText - len, "  %-20s %-10s %s\n",
                          threads[i].name ? threads[i].name : "?",
                          threads[i].state ? threads[i].state : "?",
                          threads[i].waitingOn ? threads[i].waitingOn : "");
    if (w > 0) len += static_cast<std::size_t>(w);
  }
  const std::uint32_t body = static_cast<std::uint32_t>(1 + 4 + len);
  std::size_t k = 0;
  for (int i = 0; i < 4; ++i) livelockFrame[k++] = static_cast<char>(body >> (8 * i));
  livelockFrame[k++] = static_cast<char>(Type::Livelock);
  for (int i = 0; i < 4; ++i) livelockFrame[k++] = static_cast<char>(len >> (8 * i));
  std::memcpy(livelockFrame + k, livelockText, len);
  k += len;
  ssize_t unused = ::write(sock, livelockFrame, k);
  (void)unused;
  _exit(3);
}

hal_sim::ResetCause causeFromBoot(std::uint8_t c) {
  switch (c) {
    case 1:
      return hal_sim::ResetCause::Pin;
    case 2:
      return hal_sim::ResetCause::Software;
    case 3:
      return hal_sim::ResetCause::Watchdog;
    case 4:
      return hal_sim::ResetCause::LowPower;
    default:
      return hal_sim::ResetCause::PowerOn;
  }
}

// The bootloader's version block and the application header words that
// carry the version, as a freshly programmed board has them.
void writeVersionBlocks() {
  const std::uint32_t bl[3] = {ORBITA_BL_VERSION_MAJOR, ORBITA_BL_VERSION_MINOR,
                               ORBITA_BL_VERSION_PATCH};
  hal_sim::flashWrite(0x0001FFF0u, bl, sizeof bl);
  const std::uint32_t app[3] = {ORBITA_FW_VERSION_MAJOR, ORBITA_FW_VERSION_MINOR,
                                ORBITA_FW_VERSION_PATCH};
  hal_sim::flashWrite(0x00020000u + 6 * 4, app, sizeof app);
}

void uartErrorFault(std::string_view args) {
  // "[UART] framing|noise|overrun|parity"; the host port by default.
  int uart = kHostUart;
  std::string_view kind = args;
  if (!args.empty() && args[0] >= '1' && args[0] <= '6' && args.size() > 2 && args[1] == ' ') {
    uart = args[0] - '0';
    kind = args.substr(2);
  }
  hal_sim::UartError e;
  if (kind == "framing") {
    e = hal_sim::UartError::Framing;
  } else if (kind == "noise") {
    e = hal_sim::UartError::Noise;
  } else if (kind == "overrun") {
    e = hal_sim::UartError::Overrun;
  } else if (kind == "parity") {
    e = hal_sim::UartError::Parity;
  } else {
    note("uart-error: unknown kind '" + std::string(kind) + "'");
    return;
  }
  hal_sim::uartInjectError(uart, e);
}

// The monitor's "threads": the list as one note, read between grants.
void threadsFault(std::string_view) {
  rtos_sim::ThreadInfo threads[64];
  const std::size_t n = std::min<std::size_t>(rtos_sim::listThreads(threads, 64), 64);
  std::string text = "threads:";
  for (std::size_t i = 0; i < n; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "\n  %-20s %-10s %s", threads[i].name ? threads[i].name : "?",
                  threads[i].state ? threads[i].state : "?",
                  threads[i].waitingOn ? threads[i].waitingOn : "");
    text += line;
  }
  note(text);
}

void powerCutFault(std::string_view args) {
  unsigned ms = 100;
  if (!args.empty())
    ms = static_cast<unsigned>(std::strtoul(std::string(args).c_str(), nullptr, 10));
  powerCut(ms);
}

}  // namespace

const std::string& stateDir() {
  return dirPath;
}

void powerCut(unsigned offMs) {
  // Nothing that has not left yet leaves; the world restarts the board.
  outbuf.clear();
  Message m;
  m.type = Type::Reset;
  m.c = static_cast<std::uint8_t>(board_proto::EndCause::PowerCut);
  m.t = hal_sim::worldNow();
  m.number = offMs;
  std::string frame;
  board_proto::encode(m, frame);
  board_proto::writeAll(sock, frame);
  _exit(0);
}

void stateFileFailed(std::string_view text) {
  flush();
  Message m;
  m.type = Type::Reset;
  m.c = static_cast<std::uint8_t>(board_proto::EndCause::StateError);
  m.t = hal_sim::worldNow();
  m.text = std::string(text);
  std::string frame;
  board_proto::encode(m, frame);
  board_proto::writeAll(sock, frame);
  _exit(0);
}

bool registerFault(std::string_view name, FaultHandler handler) {
  // The scenario parser checks names against the board table: a name
  // missing there could never be sent.
  if (!knownFault(name)) {
    note("fault '" + std::string(name) + "' is registered but not in the board table");
    halted();
  }
  return faults.emplace(std::string(name), std::move(handler)).second;
}

void note(std::string_view text) {
  Message m;
  m.type = Type::Note;
  m.text = std::string(text);
  queue(m);
}

void runBoardProcess(int fd, const std::string& stateDirectory) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sock = fd;
  dirPath = stateDirectory;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGUSR1, onLivelockSignal);

  Message boot = nextMessage();
  if (boot.type != Type::Boot) _exit(2);
  namespace fs = std::filesystem;
  hal_sim::Config cfg;
  if (!dirPath.empty()) {
    cfg.flashImagePath = (fs::path(dirPath) / "flash.bin").string();
    cfg.rtcPath = (fs::path(dirPath) / "rtc.bin").string();
    cfg.resetFlagsPath = (fs::path(dirPath) / "reset-flags.bin").string();
  }
  std::error_code ec;
  const bool fresh = cfg.flashImagePath.empty() || !fs::exists(cfg.flashImagePath, ec);
  cfg.cause = causeFromBoot(boot.c);
  cfg.worldTimeAtBoot = boot.t;
  std::string error;
  if (!hal_sim::boot(cfg, &error)) stateFileFailed("board set-up failed: " + error);
  if (fresh) writeVersionBlocks();
  for (std::size_t i = 0; i + 3 <= boot.pins.size(); i += 3) {
    hal_sim::setInputLevel(boot.pins[i], boot.pins[i + 1], boot.pins[i + 2] != 0);
  }
  for (const auto& u : kUarts) {
    if (u.driverEnable) hal_sim::setUartDePin(u.number, u.driverEnable->port, u.driverEnable->pin);
  }
  hal_sim::setUartTxSink(
      [](int uart, Time t, std::uint16_t value, const hal_sim::LineSettings& line) {
        Message m;
        m.type = Type::UartTx;
        m.a = static_cast<std::uint8_t>(uart);
        m.t = toWorld(t);
        m.value = value;
        m.line = line;
        queue(m);
      });
  hal_sim::setGpioSink([](int port, int pin, bool level, Time t) {
    Message m;
    m.type = Type::Gpio;
    m.a = static_cast<std::uint8_t>(port);
    m.b = static_cast<std::uint8_t>(pin);
    m.c = level ? 1 : 0;
    m.t = toWorld(t);
    queue(m);
  });
  hal_sim::setResetHandler([](hal_sim::ResetCause cause) {
    endProcess(cause == hal_sim::ResetCause::Watchdog   ? board_proto::EndCause::Watchdog
               : cause == hal_sim::ResetCause::LowPower ? board_proto::EndCause::LowPower
                                                        : board_proto::EndCause::Software);
  });
  hal_sim::setStop2Handler(enterStop2);
  registerFault("uart-error", uartErrorFault);
  registerFault("power-cut", powerCutFault);
  registerFault("watchdog-starve", [](std::string_view) { hal_sim::starveWatchdog(); });
  registerFault("threads", threadsFault);
  for (const auto& dev : devices()) {
    if (dev.attach) dev.attach();
  }
  rtos_sim::setKernelStartHook(grantLoop);
  if (firmwareEntry == nullptr) {
    note("no firmware to run");
    halted();
  }
  // As on the MCU, the C library's allocations come from the kernel heap.
  libc_heap::routeToKernelHeap();
  firmwareEntry();
  note("the firmware's main returned");
  halted();
}

}  // namespace board
