// The world: everything outside the MCU board, in the controlling process.
// One single-threaded event loop holds the virtual clock and the event
// queue, forks a board process for every boot and grants it time; the
// devices on the MCU's UARTs (the host now; later the modem, the receivers,
// the BLE module) plug in by UART number and survive MCU resets.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "board_table.h"
#include "hal_sim.h"
#include "protocol.h"
#include "state_lock.h"

namespace world {

using Time = std::uint64_t;  // world virtual microseconds
using hal_sim::LineSettings;

constexpr Time kMs = 1000;
constexpr Time kSec = 1000000;

class World;

// A device on one of the MCU's UARTs (and on some of its pins).
class UartDevice {
 public:
  virtual ~UartDevice() = default;
  // A character the MCU sent, complete at `t`, with the MCU's line settings
  // (decode it with your own: hal_sim::decodeCharacter).
  virtual void fromBoard(World& w, Time t, std::uint16_t value, const LineSettings& boardLine) = 0;
  // The board's supply was cycled (devices it powers start afresh).
  virtual void powerCycled(World& w) { (void)w; }
  // An MCU output changed at `t`; called only for a device that watchesPins.
  virtual void boardPinChanged(World& w, board::PinRef pin, bool level, Time t) {
    (void)w, (void)pin, (void)level, (void)t;
  }
  virtual bool watchesPins() const { return false; }
  // The board process ended (a reset, a power cut, power off): the MCU's
  // outputs no longer drive anything until the next boot drives them again.
  virtual void boardStopped(World& w) { (void)w; }
  // Whether the device may answer a character at the time it arrives (an
  // input, or a world event, sooner than the board's next character): the
  // board then stops at each of its characters. A device whose answers are
  // only ever the caller's (runUntil's `stop`) says no.
  virtual bool answersAtOnce() const { return true; }
  // For a device that answers at once only after one character (a line
  // protocol's end of line, sent at the device's own line settings): that
  // character, so that the board stops only there.
  virtual std::optional<std::uint8_t> answersOnlyAfter() const { return std::nullopt; }
};

// What a runUntil caller's `stop` waits for, in terms the board can check
// while it runs, so that it needs to stop only there: the output on `uart`,
// kept in `*output` and read with `*line`, comes to contain `text` from
// position `from` on; or the MCU output `pin` reaches `level`. `stop` must
// turn true at no other output.
struct Watch {
  int uart = 0;
  const std::string* output = nullptr;
  const LineSettings* line = nullptr;
  std::size_t from = 0;
  std::string text;
  std::optional<board::PinRef> pin;
  bool level = false;
};

// Board/world traffic: frames (socket writes) and the messages in them.
struct Traffic {
  std::uint64_t framesToBoard = 0, messagesToBoard = 0;
  std::uint64_t framesFromBoard = 0, messagesFromBoard = 0;
};

// The longest grant: a board that makes progress answers at least this
// often, so the livelock guard never mistakes a long stretch of virtual time
// on a slow machine for a stuck board.
constexpr Time kMaxGrant = 10 * kSec;

struct Options {
  std::string stateDir;  // created when missing
  bool realtime = false;
  // Wall time without progress (a grant not answered) before the board
  // counts as stuck.
  unsigned livelockWallMs = 10000;
  std::string inputLogName = "last-run.scenario";  // in stateDir; empty: none
  // Let the board run through output nobody answers at once (see runUntil);
  // off, every grant ends at the first instant with output.
  bool lookahead = true;
  // The state directory's lock, when the caller took it already (to set the
  // state up first); otherwise the world takes it.
  std::shared_ptr<state_lock::Lock> lock;
};

class World {
 public:
  explicit World(Options options);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Set-up problems (state directory) and, later, a livelock or a board that
  // died: the reason; empty while all is well.
  const std::string& error() const { return error_; }
  bool livelocked() const { return livelocked_; }
  const Traffic& traffic() const { return traffic_; }

  Time now() const { return now_; }
  Time startTime() const { return start_; }
  const std::string& stateDir() const { return opts_.stateDir; }

  // ---- the clock ----
  // Runs until `t` or until `stop` (checked after every step) returns true.
  // Returns false if the run cannot go on (livelock, exit requested). With
  // a `watch` that describes `stop`, the board runs through other output
  // and sends it in batches; without one it stops at every output.
  bool runUntil(Time t, const std::function<bool()>& stop = {}, const Watch* watch = nullptr);
  bool advance(Time d) { return runUntil(now_ + d); }
  // A world event at `t` (clamped to now), run in time order, ties FIFO.
  void at(Time t, std::function<void()> fn);

  // ---- the board ----
  void powerOn();
  void powerOff();
  void pinReset();  // NRST pulled
  bool powered() const { return boardPid_ > 0; }
  unsigned bootCount() const { return bootCount_; }
  // "power-on", "pin", "software", "watchdog", "low-power", "power-cut".
  const std::string& lastResetCause() const { return lastCause_; }
  // Fault injection: the board runs the handler registered under `name`.
  void fault(std::string_view name, std::string_view args);
  // The same without recording it as an input (for actions that record
  // themselves in their own words).
  void sendFault(std::string_view name, std::string_view args);
  // Asks the board for its thread list; it arrives as a "board: threads"
  // event before this returns.
  void queryThreads();

  // ---- pins ----
  void drivePin(board::PinRef pin, bool level);  // now; held across boots
  // The same for a device's own output wired to the pin: not an input of
  // the run (the device drives it again on a replay), so not recorded.
  void deviceDrivePin(board::PinRef pin, bool level);
  bool drivenLevel(board::PinRef pin) const;
  // The level the MCU drives; nullopt while it does not drive the pin.
  std::optional<bool> boardPin(board::PinRef pin) const;

  // ---- UART devices ----
  // Plugs `device` in at `uart` (null: unplugs); the caller keeps it, alive
  // as long as the world or until unplugged.
  void attach(int uart, UartDevice* device);
  // A character to the MCU whose last bit ends at `t` (>= now).
  void sendToBoard(int uart, Time t, std::uint8_t byte, const LineSettings& line);

  // ---- other links (USB) ----
  // What the board sends on `link` goes to `handler` at its time; sendLink
  // sends to the board at `t` (>= now).
  void onLink(std::uint8_t link, std::function<void(Time, const std::string&)> handler);
  void sendLink(std::uint8_t link, Time t, std::string bytes);

  // ---- real time ----
  // While waiting for the wall clock, watch `fd`; `onReadable` runs at the
  // virtual time the input arrived.
  void watchFd(int fd, std::function<void()> onReadable);
  void unwatchFd(int fd);
  // Safe in a signal handler: the run stops at the end of the current grant.
  void requestExit() { exit_ = 1; }
  bool exitRequested() const { return exit_ != 0; }

  // ---- observers ----
  // "board: ..." lines and the world's actions ("world: pin F12 low").
  std::function<void(Time, const std::string&)> onEvent;
  std::function<void(board::PinRef, bool, Time)> onBoardPin;
  // A board process ended (power off, any reset, a power cut): what it was
  // sending stops mid-line.
  std::function<void(Time)> onBoardDown;
  // What a device says of its traffic ("modem: > GET apiVersion {}"): for
  // the transcript, not for an interactive terminal.
  std::function<void(Time, const std::string&)> onDeviceNote;
  void deviceNote(const std::string& text) {
    if (onDeviceNote) onDeviceNote(now_, text);
  }

  // Records an external input as a scenario line (replayable).
  void logInput(std::string_view line);
  // Records an action of the world and shows it as "world: LINE".
  void action(std::string_view line);

 private:
  struct Event {
    Time t;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.t != b.t ? a.t > b.t : a.seq > b.seq;
    }
  };

  // How a grant may run ahead: to `horizon` with the cap of kMaxGrant after
  // each output, stopping where `stopMask` or `watch` say. The default, for
  // real time and the world's own grants, stops at every output.
  struct Lookahead {
    bool on = false;
    Time horizon = 0;
    std::uint32_t stopMask = board_proto::kStopOnAll;
    std::vector<std::uint8_t> stopAfter;  // pairs uart, character
    const Watch* watch = nullptr;
  };

  void spawn(std::uint8_t cause);
  void killBoard();
  void event(const std::string& text);
  bool grant(Time until);
  bool grant(Time until, const Lookahead& ahead);
  bool readUntilIdle();
  board_proto::Type takeStep();
  void handle(const board_proto::Message& m);
  void fromBoardUart(int uart, Time t, std::uint16_t value, const LineSettings& line);
  void send(const board_proto::Message& m);
  void flushToBoard();
  bool boardAhead() const;
  void lookaheadBroken(const std::string& what);
  void onBoardEnded(const board_proto::Message& m);
  void livelock(Time until);
  void runDueEvents();
  void paceTo(Time t);
  void saveClock();
  void boardDown();
  void setPin(board::PinRef pin, bool level);

  Options opts_;
  std::string error_;
  bool livelocked_ = false;
  volatile std::sig_atomic_t exit_ = 0;
  Time now_ = 0;
  Time start_ = 0;
  std::uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, Later> events_;

  pid_t boardPid_ = -1;
  int sock_ = -1;
  std::string inbuf_;
  // What the board sent and the world has not taken in yet: the board ran
  // ahead, and the world takes its output in the steps it would have seen
  // had the board stopped at each (Instant marks).
  std::deque<board_proto::Message> ahead_;
  std::size_t runPos_ = 0;  // the next character of a UartTxRun at its front
  std::vector<board_proto::Message> toBoard_;  // sent with the next grant
  Traffic traffic_;
  Time boardDeadline_ = board_proto::kNever;
  unsigned bootCount_ = 0;
  std::string lastCause_;
  bool restartPending_ = false;
  std::uint64_t powerEpoch_ = 0;  // moves on each power off / on by the user

  std::map<int, UartDevice*> devices_;
  std::map<std::uint8_t, std::function<void(Time, const std::string&)>> links_;
  std::map<std::pair<int, int>, bool> driven_;
  std::map<std::pair<int, int>, bool> boardPins_;

  std::vector<std::pair<int, std::function<void()>>> fds_;
  bool wallBaseSet_ = false;
  std::int64_t wallBaseUs_ = 0;
  Time virtBase_ = 0;

  std::FILE* inputLog_ = nullptr;
  Time lastInput_ = 0;
};

// The host on the serial port: what the MCU sends is kept (and handed to
// `onOutput`), what the host sends goes out at its own line settings.
class HostPort : public UartDevice {
 public:
  LineSettings line;  // 115200 8N1 by default

  void fromBoard(World& w, Time t, std::uint16_t value, const LineSettings& boardLine) override;
  bool answersAtOnce() const override { return false; }
  // What the caller waits for when it waits for `text` in the output from
  // position `from` on.
  Watch watchFor(std::string text, std::size_t from) const;
  // Queues bytes behind what the host is already sending.
  void send(World& w, std::string_view bytes);

  const std::string& output() const { return output_; }
  std::function<void(Time, char)> onOutput;

 private:
  std::string output_;
  Time txFree_ = 0;
};

}  // namespace world
