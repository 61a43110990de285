#include "receivers.h"

#include <algorithm>

#include "hal_sim.h"
#include "scenario_text.h"

namespace sim::gnss {
namespace {

// Both receivers start a second's output this long after the UTC second,
// on the same instant, so that one grant end serves both.
constexpr Time kLatency = 20 * world::kMs;

constexpr LineSettings kStlLine{.baud = 115200, .dataBits = 8, .parity = 'N', .stopBits = 1};

std::uint64_t seedOf(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: a fixed seed per receiver
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h | 1;
}

}  // namespace

// ---- Receiver ----

Receiver::Receiver(std::shared_ptr<Sky> sky, std::string name, int uart, LineSettings line,
                   std::vector<board::PinRef> supply, Time startUp)
    : sky_(std::move(sky)),
      name_(std::move(name)),
      uart_(uart),
      line_(line),
      supply_(std::move(supply)),
      levels_(supply_.size(), false),
      startUpTime_(startUp),
      random_(seedOf(name_)) {}

void Receiver::fromBoard(world::World& w, Time t, std::uint16_t value,
                         const LineSettings& boardLine) {
  const hal_sim::Received rc = hal_sim::decodeCharacter(boardLine, line_, value);
  boardLineMatches_ = boardLine == line_;
  const char c = static_cast<char>(rc.word & 0xFF);
  received_.push_back(c);
  noteReceived(w, t, c);
}

// Each line (or UBX frame) the MCU sends shows in the transcript as
// "stl: < TEXT".
void Receiver::noteReceived(world::World& w, Time t, char c) {
  incoming_.push_back(c);
  const auto* u = reinterpret_cast<const unsigned char*>(incoming_.data());
  const bool ubx = incoming_.size() >= 2 && u[0] == 0xB5 && u[1] == 0x62;
  // A frame announcing more than the M10 takes is shown as it stands.
  const bool done =
      ubx ? (incoming_.size() >= 6 && incoming_.size() == 8u + (u[4] | (u[5] << 8))) ||
                incoming_.size() >= 1032
          : c == '\n' || incoming_.size() >= 512;
  if (!done) return;
  std::string text = incoming_;
  while (!ubx && !text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  w.deviceNote(name_ + ": < " + (ubx ? "UBX " : "") + scenario_text::escape(text));
  incoming_.clear();
  if (!ubx && c == '\n') lineFromBoard(w, t, text);
  if (ubx) ubxFromBoard(w, t, text);
}

bool Receiver::supplied() const {
  return std::all_of(levels_.begin(), levels_.end(), [](bool b) { return b; });
}

// A world that ends does not tell its devices, and a test may plug the same
// devices into a new world: levels learnt from another world or boot are
// stale, and the receiver starts from unpowered.
void Receiver::sameBoard(world::World& w) {
  const BoardKey key{&w, w.startTime(), w.bootCount()};
  if (key == board_) return;
  board_ = key;
  std::fill(levels_.begin(), levels_.end(), false);
  txFree_ = 0;
  if (alive_) ++gen_;
  powered_ = alive_ = started_ = false;
}

void Receiver::boardPinChanged(world::World& w, board::PinRef pin, bool level, Time t) {
  (void)t;
  sameBoard(w);
  bool mine = false;
  for (std::size_t i = 0; i < supply_.size(); ++i) {
    if (supply_[i] == pin) {
      levels_[i] = level;
      mine = true;
    }
  }
  if (mine) changed(w);
}

void Receiver::boardStopped(world::World& w) {
  std::fill(levels_.begin(), levels_.end(), false);
  txFree_ = 0;
  changed(w);
}

void Receiver::setMode(world::World& w, Mode mode) {
  sameBoard(w);
  if (mode == mode_) return;
  mode_ = mode;
  changed(w);
}

void Receiver::setOffset(double metres, double bearingDeg) {
  offsetM_ = metres;
  offsetBearing_ = bearingDeg;
}

// Power or mode changed: start up, stop, or go on sending in the new mode.
void Receiver::changed(world::World& w) {
  const bool alive = supplied() && mode_ != Mode::Off;
  if (supplied() != powered_) {
    powered_ = supplied();
    w.deviceNote(name_ + (powered_ ? ": powered up" : ": powered down"));
  }
  if (!alive) {
    if (alive_) ++gen_;
    alive_ = started_ = false;
    return;
  }
  if (!alive_) {
    alive_ = true;
    started_ = false;
    const std::uint64_t gen = ++gen_;
    w.at(w.now() + startUpTime_, [this, &w, gen] { startUp(w, gen); });
    return;
  }
  if (!started_) return;  // the start-up picks the mode up
  const std::uint64_t gen = ++gen_;
  if (mode_ != Mode::Silent) {
    const Time epoch = sky_->nextSecond(w.now());
    w.at(epoch + kLatency, [this, &w, gen, epoch] { tick(w, gen, epoch); });
  }
}

void Receiver::startUp(world::World& w, std::uint64_t gen) {
  if (gen != gen_) return;
  started_ = true;
  secondsRunning_ = 0;
  poweredUp();
  if (mode_ == Mode::Silent) return;
  put(w, mode_ == Mode::Garbage ? garbage() : startUpText());
  const Time epoch = sky_->nextSecond(w.now());
  w.at(epoch + kLatency, [this, &w, gen, epoch] { tick(w, gen, epoch); });
}

void Receiver::tick(world::World& w, std::uint64_t gen, Time epoch) {
  if (gen != gen_) return;
  if (sky_->nextSecond(epoch) != epoch) {
    // The sky's time was set since: wait for its next whole second.
    const Time next = sky_->nextSecond(w.now());
    w.at(next + kLatency, [this, &w, gen, next] { tick(w, gen, next); });
    return;
  }
  put(w, mode_ == Mode::Garbage ? garbage() : second(epoch, solutionAt(epoch)));
  ++secondsRunning_;
  const Time next = sky_->nextSecond(epoch + 1);
  w.at(next + kLatency, [this, &w, gen, next] { tick(w, gen, next); });
}

nmea::Solution Receiver::solutionAt(Time epoch) const {
  nmea::Solution s = sky_->solution(epoch, offsetM_, offsetBearing_, timeOffsetUs_);
  if (quality_) {
    s.quality = *quality_;
    s.valid = *quality_ != 0;
  }
  return s;
}

void Receiver::answerAt(world::World& w, Time at, std::string bytes) {
  const std::uint64_t gen = gen_;
  w.at(std::max(at, w.now()), [this, &w, gen, bytes = std::move(bytes)] {
    if (gen == gen_ && running() && mode_ == Mode::On) put(w, bytes);
  });
}

bool Receiver::sendRaw(world::World& w, std::string_view bytes) {
  sameBoard(w);
  if (!running()) return false;
  put(w, bytes);
  return true;
}

// Back to back at the line rate, behind what is on the line already.
void Receiver::put(world::World& w, std::string_view bytes) {
  const Time frame = hal_sim::frameTime(line_);
  Time t = std::max(w.now(), txFree_);
  for (char c : bytes) {
    t += frame;
    const auto b = static_cast<std::uint8_t>(c);
    w.sendToBoard(uart_, t, b, line_);
    if (onSend) onSend(t, b);
  }
  txFree_ = t;
}

std::string Receiver::garbage() {
  auto next = [this] {
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    return random_ * 2685821657736338717ULL;
  };
  std::string out(64 + next() % 128, '\0');
  for (char& c : out) c = static_cast<char>(next() >> 56);
  return out;
}

world::Watch Receiver::watchFor(std::string text, std::size_t from) const {
  world::Watch watch;
  watch.uart = uart_;
  watch.output = &received_;
  watch.line = &line_;
  watch.from = from;
  watch.text = std::move(text);
  return watch;
}

// ---- STL ----

StlReceiver::StlReceiver(std::shared_ptr<Sky> sky)
    : Receiver(std::move(sky), "stl", 3, kStlLine, {kStlPowerPin}, 1500 * world::kMs) {}

bool StlReceiver::sendReply(world::World& w, std::string_view text) {
  std::string block(text);
  if (block.size() < 4 || block.compare(block.size() - 4, 4, "\r\n\r\n") != 0) {
    if (block.size() < 2 || block.compare(block.size() - 2, 2, "\r\n") != 0) block += "\r\n";
    block += "\r\n";
  }
  return sendRaw(w, block);
}

std::string StlReceiver::second(Time epoch, const nmea::Solution& s) {
  // Timing bursts from the satellites arrive every few seconds; one in
  // three waits a second for processing.
  nmea::StlStatus st;
  st.state = s.valid ? 3 : 1;
  st.beams = s.valid ? 2 : 0;
  st.bursts = static_cast<int>(secondsRunning_ / 4);
  st.processed = st.bursts - (st.bursts % 3 == 2 ? 1 : 0);
  // Two low-earth-orbit satellites crossing the sky in ten minutes.
  std::vector<nmea::SatelliteInView> leo;
  const auto cycle = static_cast<int>((epoch / world::kSec) % 600);
  for (int i = 0; i < 2; ++i) {
    const int phase = (cycle + i * 300) % 600;
    nmea::SatelliteInView v;
    v.prn = 23 + 48 * i;
    v.elevation = phase < 300 ? phase * 85 / 300 : (600 - phase) * 85 / 300;
    v.azimuth = (phase * 360 / 600 + 90 * i) % 360;
    v.snr = s.valid ? 40 + v.elevation / 10 : 0;
    leo.push_back(v);
  }
  std::string out;
  out += nmea::gga("GP", s, 4);
  out += nmea::rmc("GP", s, 4);
  out += nmea::zda("GP", s);
  out += nmea::pjltStat(st);
  out += nmea::pjltPos(s, st, pfom_);
  out += nmea::pjltVel(s);
  out += nmea::pjltSvi(leo);
  if (passRmc_ || passGga_) {
    const nmea::Solution gnss = sky_->solution(epoch, 0, 0, 0);
    if (passRmc_) out += nmea::rmc("GN", gnss, 4);
    if (passGga_) out += nmea::gga("GN", gnss, 4);
  }
  return out;
}

}  // namespace sim::gnss
