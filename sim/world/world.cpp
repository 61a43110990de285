#include "world.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "board.h"
#include "flashimg.h"
#include "scenario_text.h"
#include "stm32l4xx_hal_flash.h"

namespace world {
namespace {

namespace fs = std::filesystem;
using board_proto::Message;
using board_proto::Type;

std::int64_t wallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* endCauseName(std::uint8_t c) {
  switch (static_cast<board_proto::EndCause>(c)) {
    case board_proto::EndCause::Software:
      return "software";
    case board_proto::EndCause::Watchdog:
      return "watchdog";
    case board_proto::EndCause::LowPower:
      return "low-power";
    case board_proto::EndCause::PowerCut:
      return "power-cut";
    case board_proto::EndCause::Halted:
      return "halted";
    case board_proto::EndCause::StateError:
      return "state-error";
  }
  return "unknown";
}

// The state directory's memory images and their sizes: the QSPI flash and
// the MCU's internal flash.
const std::pair<const char*, std::size_t> kStateImages[] = {
    {"w25q.img", flashimg::kImageSize},
    {"flash.bin", FLASH_SIZE},
};

}  // namespace

World::World(Options options) : opts_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);
  if (!opts_.stateDir.empty()) {
    // Every board process forked from here shares the lock.
    if (!opts_.lock) opts_.lock = state_lock::Lock::acquire(opts_.stateDir, error_);
    if (!opts_.lock) return;
    // Images of the wrong size or that cannot be opened end the run before
    // it starts; the board would refuse them at every boot.
    for (const auto& [name, size] : kStateImages) {
      if (!flashimg::checkImageFile((fs::path(opts_.stateDir) / name).string(), size, error_)) {
        return;
      }
    }
    // The clock goes on from the previous run on this state, so the RTC,
    // which is anchored to it, never sees time run backwards.
    std::ifstream f(fs::path(opts_.stateDir) / "world-clock", std::ios::binary);
    Time saved = 0;
    // A damaged clock file is ignored rather than believed: the clock only
    // anchors the RTC, which holds its value if time seems to run backwards.
    if (f && f.read(reinterpret_cast<char*>(&saved), sizeof saved) && f.peek() == EOF &&
        saved < (Time{1} << 52)) {
      now_ = saved;
    }
    if (!opts_.inputLogName.empty()) {
      inputLog_ = std::fopen((fs::path(opts_.stateDir) / opts_.inputLogName).c_str(), "w");
      if (inputLog_)
        std::fprintf(inputLog_, "# external inputs of a run, replayable with --script\n");
    }
  }
  start_ = now_;
  lastInput_ = now_;
}

World::~World() {
  // The devices may be gone already; nobody is told of the end.
  devices_.clear();
  killBoard();
  saveClock();
  if (inputLog_) {
    // Up to the moment the run stopped, so that a replay sees the replies
    // to the last input too.
    if (now_ > lastInput_)
      std::fprintf(inputLog_, "wait %s\n",
                   scenario_text::formatDuration(now_ - lastInput_).c_str());
    std::fprintf(inputLog_, "# the run stopped at %s\n",
                 scenario_text::formatStamp(now_ - start_).c_str());
    std::fclose(inputLog_);
  }
}

void World::saveClock() {
  if (opts_.stateDir.empty() || !opts_.lock) return;
  std::string error;
  if (!flashimg::saveStateFile((fs::path(opts_.stateDir) / "world-clock").string(),
                               std::string(reinterpret_cast<const char*>(&now_), sizeof now_),
                               error)) {
    std::fprintf(stderr, "terminal-sim: the clock is not kept for the next run: %s\n",
                 error.c_str());
  }
}

void World::event(const std::string& text) {
  if (onEvent) onEvent(now_, text);
}

void World::logInput(std::string_view line) {
  if (!inputLog_) return;
  if (now_ > lastInput_)
    std::fprintf(inputLog_, "wait %s\n", scenario_text::formatDuration(now_ - lastInput_).c_str());
  lastInput_ = now_;
  std::fprintf(inputLog_, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(inputLog_);
}

void World::action(std::string_view line) {
  logInput(line);
  event("world: " + std::string(line));
}

void World::boardDown() {
  for (auto& [uart, dev] : devices_) dev->boardStopped(*this);
  if (onBoardDown) onBoardDown(now_);
}

void World::at(Time t, std::function<void()> fn) {
  events_.push(Event{t < now_ ? now_ : t, seq_++, std::move(fn)});
}

// ---- the board process ----

void World::send(const Message& m) {
  if (sock_ < 0) return;
  // The board must not have run past an input: the grants stop where an
  // answer may come.
  if (boardAhead()) lookaheadBroken("an input while the board ran ahead");
  toBoard_.push_back(m);
}

// What was sent since the last grant, in one frame.
void World::flushToBoard() {
  if (sock_ < 0 || toBoard_.empty()) {
    toBoard_.clear();
    return;
  }
  std::string frames;
  for (const Message& m : toBoard_) board_proto::encode(m, frames);
  ++traffic_.framesToBoard;
  traffic_.messagesToBoard += toBoard_.size();
  toBoard_.clear();
  board_proto::writeAll(sock_, board_proto::oneFrame(std::move(frames)));
}

// The board's clock (where its last grant ended) is past the world's.
bool World::boardAhead() const {
  return !ahead_.empty() && ahead_.back().t > now_;
}

void World::lookaheadBroken(const std::string& what) {
  if (!error_.empty()) return;
  error_ = "world: " + what + " (board at " + scenario_text::formatStamp(ahead_.back().t - start_) +
           ", world at " + scenario_text::formatStamp(now_ - start_) + ")";
  event(error_);
}

void World::spawn(std::uint8_t cause) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    error_ = "cannot create the board socket";
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    error_ = "cannot fork the board process";
    return;
  }
  if (pid == 0) {
    close(sv[0]);
    board::runBoardProcess(sv[1], opts_.stateDir);
  }
  close(sv[1]);
  const timeval guard{static_cast<time_t>(opts_.livelockWallMs / 1000),
                      static_cast<suseconds_t>(opts_.livelockWallMs % 1000 * 1000)};
  setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  boardPid_ = pid;
  sock_ = sv[0];
  inbuf_.clear();
  boardPins_.clear();
  ++bootCount_;
  static constexpr const char* kCauses[] = {"power-on", "pin", "software", "watchdog", "low-power"};
  lastCause_ = cause < 5 ? kCauses[cause] : "unknown";
  Message boot;
  boot.type = Type::Boot;
  boot.c = cause;
  boot.t = now_;
  boot.number = bootCount_;
  for (const auto& p : board::kPins) {
    if (p.dir != board::PinDir::In) continue;
    boot.pins.push_back(p.ref.port);
    boot.pins.push_back(p.ref.pin);
    boot.pins.push_back(drivenLevel(p.ref) ? 1 : 0);
  }
  for (const auto& [key, level] : driven_) {
    if (board::findPin(
            {static_cast<std::uint8_t>(key.first), static_cast<std::uint8_t>(key.second)}))
      continue;
    boot.pins.push_back(static_cast<std::uint8_t>(key.first));
    boot.pins.push_back(static_cast<std::uint8_t>(key.second));
    boot.pins.push_back(level ? 1 : 0);
  }
  send(boot);
  flushToBoard();
  event(std::string("board: ") + (cause == 0 ? "power on" : lastCause_ + " reset") + ", boot " +
        std::to_string(bootCount_));
  if (!readUntilIdle()) {
    livelock(now_);
    return;
  }
  // The boot's output is taken in at once, up to the board's first idle.
  while (!ahead_.empty() && takeStep() == Type::Instant) {
  }
}

void World::killBoard() {
  if (boardPid_ > 0) {
    kill(boardPid_, SIGKILL);
    waitpid(boardPid_, nullptr, 0);
    boardDown();
  }
  if (sock_ >= 0) close(sock_);
  boardPid_ = -1;
  sock_ = -1;
  boardDeadline_ = board_proto::kNever;
  boardPins_.clear();
  ahead_.clear();
  runPos_ = 0;
  toBoard_.clear();
}

void World::powerOn() {
  if (powered() || livelocked_) return;
  ++powerEpoch_;
  action("power on");
  spawn(0);
}

void World::powerOff() {
  ++powerEpoch_;
  const bool was = powered();
  if (boardAhead()) lookaheadBroken("a power off while the board ran ahead");
  // The board goes first, so that a line it was sending ends before this.
  killBoard();
  action("power off");
  if (!was) return;
  for (auto& [uart, dev] : devices_) dev->powerCycled(*this);
  saveClock();
}

void World::pinReset() {
  const bool was = powered();
  if (boardAhead()) lookaheadBroken("a reset while the board ran ahead");
  killBoard();
  action("reset");
  if (was) spawn(1);
}

void World::fault(std::string_view name, std::string_view args) {
  std::string line = "fault ";
  line.append(name);
  if (!args.empty()) line.append(" ").append(args);
  action(line);
  sendFault(name, args);
}

void World::sendFault(std::string_view name, std::string_view args) {
  Message m;
  m.type = Type::Fault;
  m.text = std::string(name);
  m.args = std::string(args);
  send(m);
}

void World::queryThreads() {
  if (!powered()) {
    event("board: powered off, no threads");
    return;
  }
  sendFault("threads", {});
  // A grant to now is answered at once, with the list.
  if (!grant(now_)) return;
}

void World::onBoardEnded(const Message& m) {
  const std::string cause = endCauseName(m.c);
  if (boardPid_ > 0) waitpid(boardPid_, nullptr, 0);
  if (sock_ >= 0) close(sock_);
  boardPid_ = -1;
  sock_ = -1;
  boardDeadline_ = board_proto::kNever;
  boardPins_.clear();
  toBoard_.clear();  // what was on its way to the board is lost with it
  if (m.t > now_) now_ = m.t;
  boardDown();
  if (static_cast<board_proto::EndCause>(m.c) == board_proto::EndCause::StateError) {
    // Nothing the run expects can happen on this state: end it now.
    error_ = "board: " + m.text;
    event(error_);
    lastCause_ = cause;
    exit_ = true;
    return;
  }
  if (static_cast<board_proto::EndCause>(m.c) == board_proto::EndCause::PowerCut) {
    event("board: power cut, off for " + std::to_string(m.number) + " ms");
    for (auto& [uart, dev] : devices_) dev->powerCycled(*this);
    // A power off (or on) by the user meanwhile overrides the restore.
    at(now_ + static_cast<Time>(m.number) * kMs, [this, epoch = powerEpoch_] {
      if (!powered() && epoch == powerEpoch_) spawn(0);
    });
    lastCause_ = cause;
    return;
  }
  // Software, watchdog and low-power resets restart the MCU at once.
  restartPending_ = true;
  lastCause_ = cause;
  spawn(m.c);
  restartPending_ = false;
}

void World::handle(const Message& m) {
  switch (m.type) {
    case Type::UartTx:
      fromBoardUart(m.a, m.t, m.value, m.line);
      break;
    case Type::Gpio: {
      boardPins_[{m.a, m.b}] = m.c != 0;
      for (auto& [uart, dev] : devices_)
        if (dev->watchesPins()) dev->boardPinChanged(*this, board::PinRef{m.a, m.b}, m.c != 0, m.t);
      if (onBoardPin) onBoardPin(board::PinRef{m.a, m.b}, m.c != 0, m.t);
      break;
    }
    case Type::Note:
      event("board: " + m.text);
      break;
    case Type::LinkOut:
      if (auto it = links_.find(m.a); it != links_.end()) it->second(m.t, m.text);
      break;
    default:
      break;
  }
}

void World::fromBoardUart(int uart, Time t, std::uint16_t value, const LineSettings& line) {
  auto it = devices_.find(uart);
  if (it != devices_.end()) it->second->fromBoard(*this, t, value, line);
}

void World::livelock(Time until) {
  kill(boardPid_, SIGUSR1);
  std::string threads;
  pollfd p{sock_, POLLIN, 0};
  const std::int64_t limit = wallUs() + 3 * 1000000;
  while (wallUs() < limit) {
    if (poll(&p, 1, 100) <= 0) continue;
    Message m;
    if (!board_proto::readMessage(sock_, inbuf_, &m)) break;
    if (m.type == Type::Livelock) {
      threads = m.text;
      break;
    }
  }
  killBoard();
  livelocked_ = true;
  error_ = "board: no progress for " + std::to_string(opts_.livelockWallMs) +
           " ms of wall time, its clock stands at " + scenario_text::formatStamp(now_ - start_) +
           " in the grant to " + scenario_text::formatStamp(until - start_) +
           " (livelock); threads:\n" + threads;
  event(error_);
}

// Reads what the board sends up to the end of its grant (its idle or its
// end) into ahead_.
bool World::readUntilIdle() {
  while (sock_ >= 0) {
    // A complete message may already be buffered.
    Message m;
    if (auto got = board_proto::decode(inbuf_)) {
      m = std::move(*got);
    } else {
      // The socket's receive time-out is the livelock guard's.
      char buf[65536];
      const ssize_t n = read(sock_, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;  // the caller reports
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int status = 0;
        waitpid(boardPid_, &status, 0);
        boardPid_ = -1;
        close(sock_);
        sock_ = -1;
        error_ =
            "board: the board process died unexpectedly (status " + std::to_string(status) + ")";
        event(error_);
        return true;
      }
      inbuf_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    ++traffic_.framesFromBoard;
    const std::size_t before = ahead_.size();
    if (m.type == Type::Batch) {
      board_proto::unbatch(m, ahead_);
    } else {
      ahead_.push_back(std::move(m));
    }
    traffic_.messagesFromBoard += ahead_.size() - before;
    for (std::size_t i = before; i < ahead_.size(); ++i) {
      if (ahead_[i].type == Type::Idle || ahead_[i].type == Type::Reset) return true;
    }
  }
  return true;
}

// Takes in the board's messages up to the next point where, stopping at
// every output, it would have ended a grant; returns the kind of that point.
Type World::takeStep() {
  while (!ahead_.empty()) {
    if (ahead_.front().type == Type::UartTxRun) {
      // A run's characters one by one, each an instant of its own.
      const Message& r = ahead_.front();
      const auto [t, value] = r.chars[runPos_];
      if (t > now_) now_ = t;
      const std::uint8_t uart = r.a;
      const LineSettings line = r.line;
      if (++runPos_ == r.chars.size()) {
        runPos_ = 0;
        ahead_.pop_front();
      }
      fromBoardUart(uart, t, value, line);
      return Type::Instant;
    }
    Message m = std::move(ahead_.front());
    ahead_.pop_front();
    switch (m.type) {
      case Type::Idle:
        if (m.t > now_) now_ = m.t;
        boardDeadline_ = m.deadline;
        return m.type;
      case Type::Instant:
        if (m.t > now_) now_ = m.t;
        return m.type;
      case Type::Reset:
        onBoardEnded(m);
        return m.type;
      case Type::UartTx:
      case Type::Gpio:
      case Type::LinkOut:
        if (m.t > now_) now_ = m.t;
        handle(m);
        break;
      default:
        handle(m);
        break;
    }
  }
  return Type::Idle;
}

bool World::grant(Time until) {
  return grant(until, Lookahead{});
}

bool World::grant(Time until, const Lookahead& ahead) {
  if (ahead_.empty()) {
    Message g;
    g.type = Type::Grant;
    g.t = until;
    g.deadline = board_proto::kNever;
    g.number = board_proto::kStopOnAll;
    if (ahead.on) {
      g.t = std::max(until, ahead.horizon);
      g.deadline = kMaxGrant;
      g.number = ahead.stopMask;
      g.stopAfter = ahead.stopAfter;
      if (const Watch* w = ahead.watch) {
        if (w->output && w->line && !w->text.empty()) {
          g.a = static_cast<std::uint8_t>(w->uart);
          g.line = *w->line;
          g.text = w->text;
          // What was seen already may be the start of the text.
          const std::string& out = *w->output;
          const std::size_t keep = w->text.size() - 1;
          std::size_t from = std::min(w->from, out.size());
          if (out.size() - from > keep) from = out.size() - keep;
          g.args = out.substr(from);
        }
        if (w->pin) g.pins = {w->pin->port, w->pin->pin, static_cast<std::uint8_t>(w->level)};
      }
    }
    if (sock_ >= 0) toBoard_.push_back(g);
    flushToBoard();
    if (!readUntilIdle()) {
      livelock(until);
      return false;
    }
  }
  takeStep();
  return true;
}

// ---- devices and pins ----

void World::attach(int uart, UartDevice* device) {
  if (device) {
    devices_[uart] = device;
  } else {
    devices_.erase(uart);
  }
}

// Characters for one UART at one line setting, one after the other, travel
// as one burst.
void World::sendToBoard(int uart, Time t, std::uint8_t byte, const LineSettings& line) {
  if (sock_ < 0) return;
  if (boardAhead()) lookaheadBroken("an input while the board ran ahead");
  if (toBoard_.empty() || toBoard_.back().type != Type::UartRxBurst || toBoard_.back().a != uart ||
      toBoard_.back().line != line) {
    Message m;
    m.type = Type::UartRxBurst;
    m.a = static_cast<std::uint8_t>(uart);
    m.line = line;
    toBoard_.push_back(std::move(m));
  }
  toBoard_.back().bytes.emplace_back(t < now_ ? now_ : t, byte);
}

void World::onLink(std::uint8_t link, std::function<void(Time, const std::string&)> handler) {
  links_[link] = std::move(handler);
}

void World::sendLink(std::uint8_t link, Time t, std::string bytes) {
  Message m;
  m.type = Type::LinkIn;
  m.a = link;
  m.t = t < now_ ? now_ : t;
  m.text = std::move(bytes);
  send(m);
}

void World::drivePin(board::PinRef pin, bool level) {
  auto name = board::pinName(pin);
  action(std::string("pin ") + name.data() + (level ? " high" : " low"));
  setPin(pin, level);
}

void World::deviceDrivePin(board::PinRef pin, bool level) {
  setPin(pin, level);
}

void World::setPin(board::PinRef pin, bool level) {
  driven_[{pin.port, pin.pin}] = level;
  Message m;
  m.type = Type::Pin;
  m.a = pin.port;
  m.b = pin.pin;
  m.c = level ? 1 : 0;
  m.t = now_;
  send(m);
}

bool World::drivenLevel(board::PinRef pin) const {
  auto it = driven_.find({pin.port, pin.pin});
  if (it != driven_.end()) return it->second;
  const board::PinDef* def = board::findPin(pin);
  return def ? def->defaultLevel : false;
}

std::optional<bool> World::boardPin(board::PinRef pin) const {
  auto it = boardPins_.find({pin.port, pin.pin});
  if (it == boardPins_.end()) return std::nullopt;
  return it->second;
}

void World::watchFd(int fd, std::function<void()> onReadable) {
  fds_.emplace_back(fd, std::move(onReadable));
}

void World::unwatchFd(int fd) {
  std::erase_if(fds_, [fd](const auto& f) { return f.first == fd; });
}

// ---- the loop ----

void World::runDueEvents() {
  while (!events_.empty() && events_.top().t <= now_) {
    auto fn = events_.top().fn;
    events_.pop();
    fn();
  }
}

// Real time: virtual time follows the wall clock; input from watched
// descriptors is taken at the virtual time it arrives.
void World::paceTo(Time t) {
  if (!wallBaseSet_) {
    wallBaseSet_ = true;
    wallBaseUs_ = wallUs();
    virtBase_ = now_;
  }
  for (;;) {
    const Time virt = virtBase_ + static_cast<Time>(wallUs() - wallBaseUs_);
    if (virt >= t) return;
    std::vector<pollfd> pfds;
    for (auto& [fd, fn] : fds_) pfds.push_back(pollfd{fd, POLLIN, 0});
    const int waitMs = static_cast<int>(std::min<Time>((t - virt + 999) / 1000, 50));
    const int r = poll(pfds.data(), pfds.size(), waitMs);
    if (r <= 0) continue;
    // Bring the board to the moment of the input, then take it.
    const Time at = std::min(t, virtBase_ + static_cast<Time>(wallUs() - wallBaseUs_));
    while (powered() && now_ < at && !livelocked_) {
      if (!grant(at)) return;
    }
    if (now_ < at) now_ = at;
    // A callback may stop watching its descriptor: call from a copy.
    const auto watched = fds_;
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) watched[i].second();
    }
    return;
  }
}

bool World::runUntil(Time t, const std::function<bool()>& stop, const Watch* watch) {
  unsigned stalls = 0;
  for (;;) {
    if (livelocked_ || exit_) return false;
    runDueEvents();
    if (stop && stop()) {
      // The caller acts now: the board must be here too.
      if (boardAhead()) lookaheadBroken("stopped on output the board did not stop at");
      return true;
    }
    if (now_ >= t) return true;
    Time next = t;
    if (!events_.empty() && events_.top().t < next) next = events_.top().t;
    Lookahead ahead;
    // Only a grant reads it: while the board's output of the last one is
    // being taken in step by step, there is none.
    if (!opts_.realtime && opts_.lookahead && ahead_.empty()) {
      // Output nobody answers at once does not end the grant: the board
      // stops where the caller's stop or a device may answer.
      ahead.on = true;
      ahead.horizon = next;
      ahead.stopMask = 0;
      for (const auto& [uart, dev] : devices_) {
        if (dev->answersAtOnce() && uart > 0 && uart < 31) {
          if (const auto c = dev->answersOnlyAfter()) {
            ahead.stopAfter.push_back(static_cast<std::uint8_t>(uart));
            ahead.stopAfter.push_back(*c);
          } else {
            ahead.stopMask |= 1u << uart;
          }
        }
        if (dev->watchesPins()) ahead.stopMask |= board_proto::kStopOnPins;
      }
      if (onBoardPin) ahead.stopMask |= board_proto::kStopOnPins;
      if (stop && !watch) {
        ahead.stopMask = board_proto::kStopOnAll;
        ahead.stopAfter.clear();
      }
      if (stop) ahead.watch = watch;
    }
    if (next > now_ + kMaxGrant) next = now_ + kMaxGrant;
    if (opts_.realtime) {
      // Follow the wall clock in short steps, and wake for the board's own
      // events, so that its output shows when it happens.
      constexpr Time kStep = 20 * kMs;
      if (powered() && boardDeadline_ > now_ && boardDeadline_ < next) next = boardDeadline_;
      if (next > now_ + kStep) next = now_ + kStep;
      const Time before = now_;
      paceTo(next);
      if (now_ != before) continue;  // input arrived: look again
    }
    if (powered()) {
      const Time before = now_;
      if (!grant(next, ahead)) return false;
      // A board that keeps answering without its time moving is stuck too.
      stalls = (now_ == before && next > before) ? stalls + 1 : 0;
      if (stalls > 1000000) {
        livelock(next);
        return false;
      }
    } else {
      now_ = next;
    }
  }
}

// ---- the host ----

void HostPort::fromBoard(World& w, Time t, std::uint16_t value, const LineSettings& boardLine) {
  (void)w;
  const hal_sim::Received rc = hal_sim::decodeCharacter(boardLine, line, value);
  const char c = static_cast<char>(rc.word & 0xFFU & ((1U << line.dataBits) - 1U));
  output_.push_back(c);
  if (onOutput) onOutput(t, c);
}

Watch HostPort::watchFor(std::string text, std::size_t from) const {
  Watch watch;
  watch.uart = board::kHostUart;
  watch.output = &output_;
  watch.line = &line;
  watch.from = from;
  watch.text = std::move(text);
  return watch;
}

void HostPort::send(World& w, std::string_view bytes) {
  const Time frame = hal_sim::frameTime(line);
  Time t = std::max(w.now(), txFree_);
  for (char c : bytes) {
    t += frame;
    w.sendToBoard(board::kHostUart, t, static_cast<std::uint8_t>(c), line);
  }
  txFree_ = t;
}

}  // namespace world
