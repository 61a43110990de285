// The board process: sets up the MCU's peripherals from the board table and
// the state directory, attaches the on-board devices, runs the firmware and
// serves the world's grants from the kernel's start hook.
#include "board.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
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
std::deque<Message> inq;  // the rest of a batch from the world
std::string outbuf;
std::string dirPath;
std::map<std::string, FaultHandler, std::less<>> faults;
std::map<std::uint8_t, LinkHandler> links;
std::optional<Message> pendingGrant;
bool stopped = false;

// What ends the grant in progress besides its limit: output the world
// answers at once (the stop mask), or the moment the output the world waits
// for appears (the watch). Until the first grant, every output does.
struct Rules {
  Time horizon = rtos_sim::kNever;  // board time: no limit grows past it
  Time cap = board_proto::kNever;   // a limit is at most this after the last output
  std::uint32_t stopMask = board_proto::kStopOnAll;
  std::array<int, 32> stopAfter = [] {
    std::array<int, 32> none{};
    none.fill(-1);
    return none;
  }();  // per UART: the one character that stops the board; -1 none
  int watchUart = 0;
  hal_sim::LineSettings watchLine;
  std::string watchText, seen;
  bool watchPin = false;
  PinRef pin{};
  bool level = false;
};
Rules rules;
bool inGrant = false;

// Output leaves in batches at the end of a grant. Where the world would have
// seen the grant end (at the end of each instant with output), an Instant
// mark says so, so that it takes the output in the same steps as if the
// board had stopped there. `committed` is how much of outbuf would have left
// already: what a power cut keeps.
bool instantOpen = false;
Time instantAt = 0;  // world time
std::size_t committed = 0;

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

// A character that ends its instant travels as an entry of a UartTxRun
// (the character and the Instant mark in one), so that a line leaves as one
// message: `lastTx` is the UartTx at the end of outbuf, `run` the run that
// ends outbuf or ends just before it. `npos` where there is none.
constexpr std::size_t kNone = std::string::npos;
struct TxAtEnd {
  std::size_t start = kNone, end = kNone;
  std::uint8_t uart = 0;
  hal_sim::LineSettings line;
  Time t = 0;
  std::uint16_t value = 0;
};
TxAtEnd lastTx, run;

void forgetRuns() {
  lastTx.start = run.start = kNone;
}

// Anything queued after the output instant's time closes that instant.
void closeInstant(Time worldT) {
  if (!instantOpen || worldT <= instantAt) return;
  if (lastTx.start != kNone && lastTx.end == outbuf.size() && lastTx.t == instantAt) {
    // The instant's output is that one character: it joins the run.
    outbuf.resize(lastTx.start);
    if (run.start != kNone && run.end == outbuf.size() && run.uart == lastTx.uart &&
        run.line == lastTx.line) {
      board_proto::extendTxRun(run.start, lastTx.t, lastTx.value, outbuf);
    } else {
      run = lastTx;
      board_proto::startTxRun(lastTx.uart, lastTx.line, lastTx.t, lastTx.value, outbuf);
    }
    run.end = outbuf.size();
    lastTx.start = kNone;
  } else {
    Message mark;
    mark.type = Type::Instant;
    mark.t = instantAt;
    board_proto::encode(mark, outbuf);
  }
  instantOpen = false;
  committed = outbuf.size();
}

void queue(const Message& m, Time worldT) {
  closeInstant(worldT);
  board_proto::encode(m, outbuf);
}

// One frame per flush: several messages travel as a batch.
void flush() {
  if (outbuf.empty()) return;
  const std::string frame = board_proto::oneFrame(std::move(outbuf));
  outbuf.clear();
  committed = 0;
  forgetRuns();
  if (!board_proto::writeAll(sock, frame)) _exit(0);
}

void sendIdle(Time deadlineWorld) {
  Message m;
  m.type = Type::Idle;
  m.t = hal_sim::worldNow();
  m.deadline = deadlineWorld;
  queue(m, m.t);
  instantOpen = false;
  flush();
}

[[noreturn]] void endProcess(board_proto::EndCause cause) {
  Message m;
  m.type = Type::Reset;
  m.c = static_cast<std::uint8_t>(cause);
  m.t = hal_sim::worldNow();
  queue(m, m.t);
  flush();
  _exit(0);
}

Message nextMessage() {
  for (;;) {
    if (!inq.empty()) {
      Message m = std::move(inq.front());
      inq.pop_front();
      return m;
    }
    Message m;
    if (!board_proto::readMessage(sock, inbuf, &m)) _exit(0);  // the world is gone
    if (m.type != Type::Batch) return m;
    board_proto::unbatch(m, inq);
  }
}

// A grant's end in world time: its limit, or sooner by the cap.
Time grantEnd(const Message& g) {
  const Time now = hal_sim::worldNow();
  if (g.deadline != board_proto::kNever && g.t > now && g.t - now > g.deadline)
    return now + g.deadline;
  return g.t;
}

void takeRules(const Message& g) {
  rules = Rules{};
  rules.horizon = toBoard(g.t);
  rules.cap = g.deadline;
  rules.stopMask = g.number;
  for (std::size_t i = 0; i + 1 < g.stopAfter.size(); i += 2)
    if (g.stopAfter[i] < rules.stopAfter.size()) rules.stopAfter[g.stopAfter[i]] = g.stopAfter[i + 1];
  rules.watchUart = g.a;
  rules.watchLine = g.line;
  rules.watchText = g.text;
  rules.seen = g.args;
  if (g.pins.size() == 3) {
    rules.watchPin = true;
    rules.pin = PinRef{g.pins[0], g.pins[1]};
    rules.level = g.pins[2] != 0;
  }
}

// Output at board time `t` left: the instant is open, the world's next grant
// would have ended a cap after it, and whoever answers at once needs a stop.
void outputLeft(Time t, bool stop) {
  instantOpen = true;
  instantAt = toWorld(t);
  if (inGrant && rules.cap != board_proto::kNever) {
    const Time end =
        t < rules.horizon && rules.horizon - t > rules.cap ? t + rules.cap : rules.horizon;
    rtos_sim::setRunLimit(end);
  }
  if (stop) rtos_sim::requestStop();
}

// The host's view of a character: does it complete the watched text?
bool watchSees(std::uint16_t value, const hal_sim::LineSettings& boardLine) {
  if (rules.watchText.empty()) return false;
  const hal_sim::Received rc = hal_sim::decodeCharacter(boardLine, rules.watchLine, value);
  rules.seen.push_back(
      static_cast<char>(rc.word & 0xFFU & ((1U << rules.watchLine.dataBits) - 1U)));
  const std::size_t n = rules.watchText.size();
  const bool hit =
      rules.seen.size() >= n && rules.seen.compare(rules.seen.size() - n, n, rules.watchText) == 0;
  if (rules.seen.size() >= n) rules.seen.erase(0, rules.seen.size() - (n - 1));
  if (hit) rules.watchText.clear();
  return hit;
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
    case Type::UartRxBurst:
      for (const auto& [t, byte] : m.bytes) hal_sim::uartReceive(m.a, toBoard(t), byte, m.line);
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
    case Type::LinkIn:
      if (auto it = links.find(m.a); it != links.end())
        rtos_sim::scheduleIsr(toBoard(m.t), [h = it->second, bytes = m.text] { h(bytes); });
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
          pendingGrant = std::move(m);
          break;
        }
        apply(m);
      }
    }
    const Time until = toBoard(grantEnd(*pendingGrant));
    takeRules(*pendingGrant);
    pendingGrant.reset();
    inGrant = true;
    rtos_sim::runUntil(until);
    inGrant = false;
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
    const Time to = m.type == Type::Grant ? grantEnd(m) : m.t;
    if (catchUp && to > now) hal_sim::addWorldTimeOffset(to - now);
    switch (m.type) {
      case Type::Grant:
        if (woken) {
          pendingGrant = std::move(m);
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
  frozen([](PinRef ref, bool was, bool level) { return ref == kWakePin && !was && level; });
  stopped = false;
  // Let the outer loop take the grant that came with the wake-up.
  rtos_sim::requestStop();
}

[[noreturn]] void halted() {
  frozen([](PinRef, bool, bool) { return false; });
  _exit(0);
}

// The thread list, a line each ("  name state waiting-on"), into `out`;
// returns its length. No allocation: the livelock signal handler uses it.
std::size_t formatThreads(char* out, std::size_t size) {
  rtos_sim::ThreadInfo threads[64];
  const std::size_t n = rtos_sim::listThreads(threads, 64);
  std::size_t len = 0;
  for (std::size_t i = 0; i < n && i < 64 && len + 128 < size; ++i) {
    int w = std::snprintf(out + len, size - len, "  %-20s %-10s %s\n",
                          threads[i].name ? threads[i].name : "?",
                          threads[i].state ? threads[i].state : "?",
                          threads[i].waitingOn ? threads[i].waitingOn : "");
    if (w > 0) len += static_cast<std::size_t>(w);
  }
  return len < size ? len : size - 1;
}

// Livelock report: the world sends SIGUSR1 when a grant gets no answer.
char livelockText[8192];
char livelockFrame[8192 + 16];

void onLivelockSignal(int) {
  const std::size_t len = formatThreads(livelockText, sizeof livelockText);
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
  static char text[64 * 160 + 128];  // 64 threads at the widest line
  std::size_t len = formatThreads(text, sizeof text);
  if (len > 0 && text[len - 1] == '\n') --len;
  note("threads:\n" + std::string(text, len));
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
  // Nothing that has not left yet leaves (what this grant would have
  // sent at an instant before now has); the world restarts the board.
  closeInstant(hal_sim::worldNow());
  outbuf.resize(committed);
  forgetRuns();
  instantOpen = false;
  Message m;
  m.type = Type::Reset;
  m.c = static_cast<std::uint8_t>(board_proto::EndCause::PowerCut);
  m.t = hal_sim::worldNow();
  m.number = offMs;
  board_proto::encode(m, outbuf);
  flush();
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

void onLink(std::uint8_t link, LinkHandler handler) {
  links[link] = std::move(handler);
}

void sendLink(std::uint8_t link, std::string_view bytes) {
  Message m;
  m.type = Type::LinkOut;
  m.a = link;
  m.t = hal_sim::worldNow();
  m.text = std::string(bytes);
  queue(m, m.t);
  outputLeft(rtos_sim::now(), true);
}

void note(std::string_view text) {
  Message m;
  m.type = Type::Note;
  m.text = std::string(text);
  queue(m, hal_sim::worldNow());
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
        static Message m;  // one per character: kept, not made afresh
        m.type = Type::UartTx;
        m.a = static_cast<std::uint8_t>(uart);
        m.t = toWorld(t);
        m.value = value;
        m.line = line;
        closeInstant(m.t);
        const std::size_t start = outbuf.size();
        board_proto::encode(m, outbuf);
        lastTx = TxAtEnd{start, outbuf.size(), m.a, line, m.t, value};
        const bool watched = uart == rules.watchUart && watchSees(value, line);
        const bool stops = (rules.stopMask & (1u << uart)) != 0 ||
                           (uart >= 0 && uart < 32 && rules.stopAfter[uart] == value);
        outputLeft(t, watched || stops);
      });
  hal_sim::setGpioSink([](int port, int pin, bool level, Time t) {
    Message m;
    m.type = Type::Gpio;
    m.a = static_cast<std::uint8_t>(port);
    m.b = static_cast<std::uint8_t>(pin);
    m.c = level ? 1 : 0;
    m.t = toWorld(t);
    queue(m, m.t);
    const bool watched = rules.watchPin && rules.pin == PinRef{m.a, m.b} && rules.level == level;
    outputLeft(t, watched || (rules.stopMask & board_proto::kStopOnPins) != 0);
  });
  hal_sim::setOutputStopsRun(false);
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
