// The two positioning receivers on the MCU's UARTs: the STL (APNT) receiver
// on USART3 and the u-blox M10 on UART5. Each is powered by its board lines,
// starts up after power is applied and then sends its sentences for every
// UTC second of the shared sky, a few milliseconds after the second, at its
// own line rate. Text the scenario or the receiver adds (the STL's banner and
// replies, raw lines, UBX frames) goes out when the line is free, so it never
// lands inside a sentence.
//
// Output is put on the line a second's burst at a time: one world event per
// receiver per second (both on the same instant), so a day of streaming is
// 86400 grant ends, not one per sentence. A receiver whose power drops
// mid-burst therefore still finishes the burst it started.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_table.h"
#include "sky.h"
#include "world.h"

namespace sim::gnss {

using world::LineSettings;

// The board lines that power the receivers: B14 the STL; D1 (the GNSS
// power line) and E6 (raised before it, shared with the modem) the M10.
inline constexpr board::PinRef kStlPowerPin = board::kStlPowerPin;
inline constexpr board::PinRef kGnssPowerPin = board::kGnssPowerPin;
inline constexpr board::PinRef kGnssEnablePin = board::kModemSupplyPin;

class Receiver : public world::UartDevice {
 public:
  enum class Mode {
    On,       // streams while powered
    Off,      // dead (as if not fitted): nothing, even when powered
    Silent,   // powered and started but sends nothing
    Garbage,  // sends random bytes instead of sentences, once a second
  };

  Receiver(std::shared_ptr<Sky> sky, std::string name, int uart, LineSettings line,
           std::vector<board::PinRef> supply, Time startUp);

  // ---- the wire ----
  void fromBoard(world::World& w, Time t, std::uint16_t value,
                 const LineSettings& boardLine) override;
  // The M10 never answers a character at once: the board runs through what
  // the MCU sends it. The STL answers its commands.
  bool answersAtOnce() const override { return false; }

  // ---- the board's lines ----
  bool watchesPins() const override { return true; }
  void boardPinChanged(world::World& w, board::PinRef pin, bool level, Time t) override;
  // The board stopped (a reset, power off, a power cut): its outputs no
  // longer drive the supply lines.
  void boardStopped(world::World& w) override;
  void powerCycled(world::World& w) override { boardStopped(w); }

  // ---- controls ----
  void setMode(world::World& w, Mode mode);
  Mode mode() const { return mode_; }
  // Bytes as they stand, after whatever the receiver is sending now; dropped
  // (false) while it is not running.
  bool sendRaw(world::World& w, std::string_view bytes);
  // The position it reports lies `metres` from the sky's towards `bearingDeg`.
  void setOffset(double metres, double bearingDeg);
  // The time it reports runs ahead (or, negative, behind) the sky's.
  void setTimeOffset(std::int64_t us) { timeOffsetUs_ = us; }
  // Its own fix quality instead of the sky's (0: it has lost its fix while
  // the other keeps its); none follows the sky again.
  void setFix(std::optional<int> quality) { quality_ = quality; }

  Sky& sky() { return *sky_; }
  const std::string& name() const { return name_; }
  int uart() const { return uart_; }
  const LineSettings& line() const { return line_; }
  bool supplied() const;
  // Supplied, not off and past its start-up.
  bool running() const { return started_ && supplied() && mode_ != Mode::Off; }

  // What the MCU sent, read with this receiver's line settings.
  const std::string& received() const { return received_; }
  world::Watch watchFor(std::string text, std::size_t from) const;
  std::size_t expectCursor = 0;  // for the scenario's expect-: after the previous match

  // Every byte put on the line, with the time its last bit arrives.
  std::function<void(Time, std::uint8_t)> onSend;

 protected:
  bool boardLineMatches() const { return boardLineMatches_; }
  // Right after start-up (the STL's banner, the M10's text lines).
  virtual std::string startUpText() = 0;
  // The sentences for the UTC second at world time `epoch`.
  virtual std::string second(Time epoch, const nmea::Solution& s) = 0;
  // Started afresh after power-up (before any start-up text).
  virtual void poweredUp() {}
  // Each line the MCU sent (without its CR LF), complete at `t`.
  virtual void lineFromBoard(world::World& w, Time t, const std::string& line) {
    (void)w, (void)t, (void)line;
  }
  // Each UBX frame the MCU sent (sync to checksum as they came), complete at `t`.
  virtual void ubxFromBoard(world::World& w, Time t, const std::string& frame) {
    (void)w, (void)t, (void)frame;
  }
  // `bytes` on the line at `at` (behind what is on it then), unless the
  // receiver has stopped or restarted meanwhile or no longer streams.
  void answerAt(world::World& w, Time at, std::string bytes);
  // Its position, time and fix at `epoch`, with its own offsets.
  nmea::Solution solutionAt(Time epoch) const;

  std::shared_ptr<Sky> sky_;
  std::uint64_t secondsRunning_ = 0;  // bursts sent since start-up

 private:
  bool boardLineMatches_ = true;  // the last character came at our settings
  void changed(world::World& w);
  void sameBoard(world::World& w);
  void noteReceived(world::World& w, Time t, char c);
  void startUp(world::World& w, std::uint64_t gen);
  void tick(world::World& w, std::uint64_t gen, Time epoch);
  void put(world::World& w, std::string_view bytes);
  std::string garbage();

  std::string name_;
  int uart_;
  LineSettings line_;
  std::vector<board::PinRef> supply_;
  std::vector<bool> levels_;
  // The world and boot the levels were learnt from.
  struct BoardKey {
    const world::World* world = nullptr;
    Time start = 0;
    unsigned boot = 0;
    bool operator==(const BoardKey&) const = default;
  } board_;
  Time startUpTime_;
  Mode mode_ = Mode::On;
  bool powered_ = false;   // all its supply lines high
  bool alive_ = false;     // supplied and not off
  bool started_ = false;   // alive and past its start-up
  std::uint64_t gen_ = 0;  // events of an older state do nothing
  Time txFree_ = 0;
  double offsetM_ = 0, offsetBearing_ = 0;
  std::int64_t timeOffsetUs_ = 0;
  std::optional<int> quality_;
  std::uint64_t random_;
  std::string received_;
  std::string incoming_;  // the line or UBX frame the MCU is sending, for the transcript
};

// The STL receiver: GPGGA, GPRMC, GPZDA, PJLTSTAT, PJLTPOS, PJLTVEL and
// PJLTSVI each second, a text banner after power-up; reply text is a block
// of lines closed by an empty line (CR LF CR LF). It takes SCPI commands,
// several to a line separated by ";", and answers the queries among them.
class StlReceiver : public Receiver {
 public:
  explicit StlReceiver(std::shared_ptr<Sky> sky);
  // It answers the MCU's command lines as they end: the board stops at each
  // line feed it sends on USART3 (at any character while the MCU's line
  // settings differ from the receiver's).
  bool answersAtOnce() const override { return true; }
  std::optional<std::uint8_t> answersOnlyAfter() const override {
    return boardLineMatches() ? std::optional<std::uint8_t>('\n') : std::nullopt;
  }

  // The PJLTPOS figure of merit, written as given ("3", "3.0").
  void setPfom(std::string pfom) { pfom_ = std::move(pfom); }
  const std::string& pfom() const { return pfom_; }
  // Passing the sentences of a GNSS receiver through (a unit without a
  // local M10 beside it): GNRMC and GNGGA of the sky itself each second too.
  // The MCU switches each on and off with its SCPI commands as well.
  void setPassThrough(bool on) { passRmc_ = passGga_ = on; }
  // A reply block between sentences; the closing empty line is added when
  // the text lacks it.
  bool sendReply(world::World& w, std::string_view text);

  static constexpr std::string_view kDefaultFirmware = "2.1.0-sim";
  static constexpr std::string_view kBanner =
      "STL receiver\r\nFirmware Rev 2.1.0-sim\r\nBoot complete\r\n\r\n";

  // What the unit is (its answers to the identity and subscription queries).
  struct Identity {
    std::string firmware{kDefaultFirmware};
    std::string serial = "JL0012345678";
    std::string subStart = "2026-01-01T00:00:00Z";
    std::string subEnd = "2027-01-01T00:00:00Z";
    std::string subValid = "TRUE";
    std::string subStatus = "ACTIVE";
    std::string features = "STL,TIME-SYNC,POSITION,AUTHENTICATION";
  };
  Identity identity;

  // What the MCU's commands set. The session (echo, trace, protocol) starts
  // afresh at each power-up; the rest the unit keeps.
  struct Settings {
    bool echo = true;
    int trace = 1;
    bool prompt = true;        // SYST:COMM:SER:PRO
    bool scpiProtocol = true;  // SYST:COMM:SCPI:PRO
    std::string key;           // empty: none entered
    int keyResets = 0;
    std::string geoloc;                            // STATIC, DYNAMIC or AUTO once set
    std::optional<std::array<double, 4>> dynamic;  // Vtc, Htc, Vss, Hss
    std::string sensitivity;                       // LOW, MEDIUM or HIGH once set
    std::optional<long> agc;
    std::vector<std::string> powerSaving;  // the modes on; empty: off
    // The output switches as last set (RECE:GPGGA 1, RECE:NMEA:OUT OFF, ...):
    // header to argument.
    std::map<std::string, std::string> outputs;
  };
  const Settings& settings() const { return settings_; }
  // Every command taken, in order: its full header (upper case) and its
  // argument, e.g. "RECE:STL:SENS HIGH", "*IDN?".
  const std::vector<std::string>& commands() const { return commands_; }

  // Faults, each until switched off.
  struct Faults {
    bool noBanner = false;      // starts without its banner
    bool unterminated = false;  // replies lack the closing empty line
    bool oversize = false;      // replies run over 4096 characters
    bool dollar = false;        // a "$" inside each reply
  };
  Faults faults;

  // The reply block to one query as the unit sends it now (faults applied);
  // empty for a command that is not a query.
  std::string replyTo(const std::string& header) const;

 protected:
  std::string startUpText() override;
  std::string second(Time epoch, const nmea::Solution& s) override;
  void poweredUp() override;
  void lineFromBoard(world::World& w, Time t, const std::string& line) override;

 private:
  // One command: what it answers (empty for none); false with `why` for a
  // command it does not know or an argument it refuses.
  bool command(const std::string& header, std::string_view arg, std::string* reply,
               std::string* why);
  std::string block(std::string body) const;
  std::string show() const;

  std::string pfom_ = "2";
  bool passRmc_ = false, passGga_ = false;
  Settings settings_;
  std::vector<std::string> commands_;
};

// The u-blox M10: GNRMC, GNGGA and GPGSV each second, a text sentence
// after power-up, and UBX frames when told to. It takes the MCU's UBX frames
// (a frame with a bad checksum is dropped, as the receiver does): CFG-VALSET
// is acknowledged (ACK-ACK; any other CFG message ACK-NAK) and its keys kept
// in RAM until power is lost; a MON-VER poll is answered with the version
// text; "$PUBX,00*33" with a PUBX,00 position sentence. With their output
// rates set (CFG-MSGOUT keys for UART1) it sends NAV-STATUS and MON-RF
// every N epochs, after the second's sentences, carrying the spoofing and
// jamming states a test sets (jamming 0 while the interference monitor is
// not enabled: the receiver then does not know).
class M10Receiver : public Receiver {
 public:
  explicit M10Receiver(std::shared_ptr<Sky> sky);
  // It answers the MCU's UBX frames and polls: the board stops at each
  // character it sends on UART5 (it sends a few dozen, at set-up).
  bool answersAtOnce() const override { return true; }

  // A UBX frame (sync, class, id, length, payload, checksum) between sentences.
  bool sendUbx(world::World& w, std::uint8_t cls, std::uint8_t id,
               const std::vector<std::uint8_t>& payload);
  static std::string ubxFrame(std::uint8_t cls, std::uint8_t id,
                              const std::vector<std::uint8_t>& payload);

  // The configuration keys of the RAM layer that the receiver acts on.
  static constexpr std::uint32_t kKeyNavStatusUart1 = 0x2091001B;
  static constexpr std::uint32_t kKeyMonRfUart1 = 0x2091035A;
  static constexpr std::uint32_t kKeyItfmEnable = 0x1041000D;

  // Spoofing detection state (NAV-STATUS flags2 bits 3-4) and jamming state
  // (MON-RF block flags bits 0-1), 0 to 3.
  void setSpoof(int state) { spoof_ = state & 3; }
  void setJam(int state) { jam_ = state & 3; }
  int spoof() const { return spoof_; }
  int jam() const { return jam_; }
  // The software version text of MON-VER (at most 29 characters, NUL-padded
  // to its 30-byte field).
  void setVersion(std::string text) { version_ = std::move(text); }
  const std::string& version() const { return version_; }
  static constexpr std::string_view kDefaultVersion = "ROM SPG 5.10 (7b202e)";

  // Every UBX frame the MCU sent, in order, whole or not.
  struct UbxIn {
    std::uint8_t cls = 0, id = 0;
    std::vector<std::uint8_t> payload;
    bool checksumOk = false;
    Time t = 0;
  };
  const std::vector<UbxIn>& ubxReceived() const { return ubxIn_; }
  std::size_t ubxExpectCursor = 0;  // for expect-m10-ubx: after the previous match
  // The value of a key the MCU set since power-up.
  std::optional<std::uint64_t> key(std::uint32_t k) const;

  // The frames it sends, built from its state (for the tests' checks).
  std::string navStatusFrame(Time epoch, const nmea::Solution& s) const;
  std::string monRfFrame() const;
  std::string monVerFrame() const;
  static std::string pubx00(const nmea::Solution& s);

 protected:
  std::string startUpText() override;
  std::string second(Time epoch, const nmea::Solution& s) override;
  void poweredUp() override;
  void lineFromBoard(world::World& w, Time t, const std::string& line) override;
  void ubxFromBoard(world::World& w, Time t, const std::string& frame) override;

 private:
  void valset(const std::vector<std::uint8_t>& payload);
  int rate(std::uint32_t k) const;

  int spoof_ = 1, jam_ = 1;
  std::string version_{kDefaultVersion};
  std::map<std::uint32_t, std::uint64_t> keys_;
  std::vector<UbxIn> ubxIn_;
};

// Both receivers on one sky.
struct Receivers {
  std::shared_ptr<Sky> sky = std::make_shared<Sky>();
  StlReceiver stl{sky};
  M10Receiver m10{sky};
};

}  // namespace sim::gnss
