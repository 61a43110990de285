/*
 * Sits on the host UART between the terminal and the host model, turning characters into CAN
 * frames and frames into lines. fromBoard gathers characters until a line end, line decodes what
 * follows the tilde, and record stores and logs the frame and feeds the terminal's to the
 * fast-packet assembler. In the other direction the request, claim and flood builders end in send,
 * which writes through the host port and then records. Both directions need plugIn first, because
 * host_ is null until then.
 */
#include "can_adapter.h"

#include "board_table.h"
#include "scenario_text.h"

namespace sim::can {

CanAdapter::~CanAdapter() {
  if (log_) std::fclose(log_);
}

void CanAdapter::plugIn(world::World& w, world::HostPort& host) {
  host_ = &host;
  line_.clear();
  w.attach(board::kHostUart, this);
}

void CanAdapter::unplug(world::World& w, world::HostPort& host) {
  host_ = nullptr;
  line_.clear();
  w.attach(board::kHostUart, &host);
}

void CanAdapter::fromBoard(world::World& w, world::Time t, std::uint16_t value,
                           const world::LineSettings& boardLine) {
  if (!host_) return;
  // The host model must take the value first, because the character is then read back from the end
  // of its output.
  host_->fromBoard(w, t, value, boardLine);
  const char c = host_->output().empty() ? '\0' : host_->output().back();
  // The terminal ends a frame's line with CR and 0x03; a line feed ends one too.
  if (c == '\r' || c == '\n' || c == '\x03') {
    line(w, t);
    return;
  }
  line_.push_back(c);
  // Only the newest 4096 characters are kept, so output without a line end cannot grow without
  // bound.
  if (line_.size() > 4096) line_.erase(0, line_.size() - 4096);
}

void CanAdapter::line(world::World& w, world::Time t) {
  // The last tilde counts, so other output ahead of a frame on the same line is ignored. A line
  // without one is dropped silently.
  const std::size_t tilde = line_.rfind('~');
  if (tilde != std::string::npos) {
    std::string why;
    const std::string text = line_.substr(tilde + 1);
    if (auto f = decodeFrameText(text, &why)) {
      record(t, *f, true);
    } else {
      lineErrors_.push_back(why + ": " + scenario_text::escape(line_));
      w.deviceNote("can: not a frame (" + why + "): " + scenario_text::escape(line_));
    }
  }
  line_.clear();
}

void CanAdapter::record(world::Time t, const Frame& f, bool fromTerminal) {
  frames_.push_back({t, f, fromTerminal});
  if (log_) {
    const std::string l = candumpLine(t, f);
    std::fwrite(l.data(), 1, l.size(), log_);
    std::fflush(log_);
  }
  // The adapter's own frames are stored and logged but stop here, which keeps messages() to what
  // the terminal sent.
  if (!fromTerminal) return;
  if (auto m = assembler_.add(t, f)) messages_.push_back(std::move(*m));
}

bool CanAdapter::sendRaw(world::World& w, std::string_view bytes) {
  if (!host_) return false;
  host_->send(w, bytes);
  return true;
}

bool CanAdapter::send(world::World& w, const Frame& f) {
  // encodeFrameText adds no line end, so the CR comes from here. A frame that could not be sent is
  // not recorded.
  if (!sendRaw(w, encodeFrameText(f) + "\r")) return false;
  record(w.now(), f, false);
  return true;
}

bool CanAdapter::sendNoted(world::World& w, const Frame& f) {
  const IdFields id = splitId(f.id);
  w.deviceNote("can: > PGN " + std::to_string(id.pgn) + " from " + std::to_string(id.source) +
               " to " + std::to_string(id.destination) + " " + encodeFrameText(f));
  return send(w, f);
}

bool CanAdapter::sendIsoRequest(world::World& w, std::uint32_t pgn, std::uint8_t source,
                                std::uint8_t destination) {
  Frame f;
  f.id = makeId(59904, 6, source, destination);
  f.length = 3;
  // The PGN goes least significant byte first: 60928 (0xEE00) becomes 00 EE 00.
  f.data = {static_cast<std::uint8_t>(pgn),
            static_cast<std::uint8_t>(pgn >> 8),
            static_cast<std::uint8_t>(pgn >> 16),
            0,
            0,
            0,
            0,
            0};
  return sendNoted(w, f);
}

bool CanAdapter::sendAddressClaim(world::World& w, std::uint8_t source, std::uint64_t name) {
  Frame f;
  f.id = makeId(60928, 6, source, 255);
  for (std::size_t i = 0; i < 8; ++i) f.data[i] = static_cast<std::uint8_t>(name >> (8 * i));
  return sendNoted(w, f);
}

bool CanAdapter::flood(world::World& w, int count, world::Time interval, std::uint8_t source) {
  if (!host_) return false;
  w.deviceNote("can: flood of " + std::to_string(count) + " frames");
  for (int i = 0; i < count; ++i) {
    // Frame i is due i intervals from now, so three frames at 1000 go out at 0, 1000 and 2000. The
    // callbacks hold this adapter and the world by reference, so both must outlive the last one.
    w.at(w.now() + static_cast<world::Time>(i) * interval, [this, &w, i, source] {
      Frame f;
      f.id = makeId(130306, 2, source);
      // SID, wind speed 5.00 m/s, angle by frame, reference apparent.
      f.data = {static_cast<std::uint8_t>(i),
                0xF4,
                0x01,
                static_cast<std::uint8_t>(i),
                0x00,
                0x02,
                0xFF,
                0xFF};
      send(w, f);
    });
  }
  return true;
}

bool CanAdapter::logTo(const std::string& path, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    *why = "cannot write '" + path + "'";
    return false;
  }
  // The old log is closed only once the new file is open, so a failed open leaves logging as it
  // was.
  if (log_) std::fclose(log_);
  log_ = f;
  return true;
}

std::vector<std::string> CanAdapter::errors() const {
  std::vector<std::string> out = lineErrors_;
  out.insert(out.end(), assembler_.errors.begin(), assembler_.errors.end());
  return out;
}

}  // namespace sim::can
