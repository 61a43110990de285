/*
 * Turns the host port's byte stream into checked AIS messages. feed() gathers bytes into lines and
 * line() examines one sentence at a time, adding its payload to the single pending message, which
 * moves to messages_ when its last fragment arrives. A refused sentence leaves a text in errors_,
 * and a break in the fragment order also discards the pending message. Message decodes fields on
 * demand from the armoured characters, so it relies on line() having refused characters that
 * unarmour() cannot map. gpsdecode() stands apart and passes the kept sentences to the external
 * decoder through temporary files.
 */
#include "aivdm_listener.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ais_listener {
namespace {

constexpr const char* kGpsdecode = "/usr/bin/gpsdecode";

// Empty fields are kept, so "1,,B" gives three entries; line() depends on this when it counts
// exactly seven. The views point into the caller's characters.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The whole field must be consumed, so "1x" is refused although from_chars reads a 1. A number
// outside lo..hi is still written to *out.
bool digit(std::string_view f, int lo, int hi, int* out) {
  const auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), *out);
  return !f.empty() && ec == std::errc{} && p == f.data() + f.size() && *out >= lo && *out <= hi;
}

}  // namespace

// Codes 48..87 map to 0..39 and 96..119 to 40..63; the gap 88..95 is refused. For example 'W' (87)
// gives 39 and '`' (96) gives 40.
int unarmour(char c) {
  const int v = static_cast<unsigned char>(c);
  if (v >= 48 && v <= 87) return v - 48;
  if (v >= 96 && v <= 119) return v - 56;
  return -1;
}

bool checksumHolds(std::string_view s) {
  const std::size_t star = s.rfind('*');
  if (s.size() < 2 || (s[0] != '!' && s[0] != '$') || star == std::string_view::npos ||
      star + 3 != s.size())
    return false;
  unsigned x = 0;
  for (std::size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(s[i]);
  unsigned want = 0;
  const auto [p, ec] = std::from_chars(s.data() + star + 1, s.data() + s.size(), want, 16);
  return ec == std::errc{} && p == s.data() + s.size() && want == x;
}

// Bit 8, for instance, is in payload[1], shifted right by 5 - 2 = 3. Fill bits lie past bitCount()
// and so read as 0 too.
std::uint32_t Message::bits(std::size_t start, std::size_t len) const {
  std::uint32_t v = 0;
  for (std::size_t i = start; i < start + len; ++i) {
    int bit = 0;
    if (i < bitCount()) bit = (unarmour(payload[i / 6]) >> (5 - i % 6)) & 1;
    v = (v << 1) | static_cast<std::uint32_t>(bit);
  }
  return v;
}

std::int32_t Message::signedBits(std::size_t start, std::size_t len) const {
  const std::uint32_t v = bits(start, len);
  // A set top bit means negative: the 4-bit value 1110 gets all higher bits set and becomes -2.
  // Width 32 needs no extension, and shifting by 32 would be undefined.
  if (len == 0 || len >= 32 || !(v >> (len - 1) & 1)) return static_cast<std::int32_t>(v);
  return static_cast<std::int32_t>(v | ~((1u << len) - 1));
}

std::string Message::text(std::size_t start, std::size_t chars) const {
  static constexpr char kSixBit[] =
      "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?";
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out.push_back(kSixBit[bits(start + 6 * i, 6)]);
  return out;
}

void Listener::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      std::string_view l = partial_;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      partial_.clear();
    } else if (partial_.size() < 1024) {
      // Past 1024 characters the rest of a line is dropped, which bounds the buffer when no
      // newline comes; the shortened line is still examined.
      partial_.push_back(c);
    }
  }
}

void Listener::follow(const std::string& output) {
  if (output.size() < followed_) followed_ = 0;
  feed(std::string_view(output).substr(followed_));
  followed_ = output.size();
}

// A pendingTotal_ of 0 marks that no message is under way, so continuations are refused until a
// sentence numbered 1 arrives.
void Listener::fragmentError(const std::string& why) {
  errors_.push_back(why);
  pending_ = Message{};
  pendingTotal_ = pendingNext_ = 0;
}

void Listener::line(std::string_view text) {
  // A sentence may follow other text on the same line.
  const std::size_t at = text.find("!AIVDM,");
  if (at == std::string_view::npos) return;
  text.remove_prefix(at);
  ++sentences_;
  const std::string s(text);
  if (!checksumHolds(text)) {
    errors_.push_back("bad checksum: " + s);
    return;
  }
  const auto f = fields(text.substr(0, text.rfind('*')));
  int total = 0, number = 0, fill = 0;
  if (f.size() != 7 || !digit(f[1], 1, 9, &total) || !digit(f[2], 1, total, &number) ||
      f[3].size() > 1 || f[4].size() > 1 || (f[4].size() == 1 && f[4] != "A" && f[4] != "B") ||
      f[5].empty() || !digit(f[6], 0, 5, &fill)) {
    errors_.push_back("bad fields: " + s);
    return;
  }
  for (char c : f[5]) {
    if (unarmour(c) < 0) {
      errors_.push_back("bad payload character: " + s);
      return;
    }
  }
  if (total > 1 && f[3].empty()) {
    errors_.push_back("no sequence id on a message of several sentences: " + s);
    return;
  }
  // Payloads are joined character by character, so padding before the end would shift every later
  // field.
  if (number != total && fill != 0) {
    errors_.push_back("fill bits before the last sentence: " + s);
    return;
  }
  // Only the old message is dropped here; the new first sentence goes on to start its own.
  if (pendingTotal_ != 0 && number == 1) fragmentError("message left unfinished before: " + s);
  if (number == 1) {
    pendingTotal_ = total;
    pendingNext_ = 1;
    pendingSeq_ = std::string(f[3]);
    pending_.channel = f[4].empty() ? 0 : f[4][0];
  } else if (pendingTotal_ == 0 || number != pendingNext_ || total != pendingTotal_ ||
             f[3] != pendingSeq_) {
    fragmentError("sentence out of order: " + s);
    return;
  }
  pending_.sentences.push_back(s);
  pending_.payload += std::string(f[5]);
  ++pendingNext_;
  if (number < total) return;
  pending_.fill = fill;
  if (pending_.payload.size() * 6 < static_cast<std::size_t>(fill)) {
    fragmentError("more fill bits than payload: " + s);
    return;
  }
  messages_.push_back(std::move(pending_));
  pending_ = Message{};
  pendingTotal_ = pendingNext_ = 0;
}

bool gpsdecodeAvailable() {
  return access(kGpsdecode, X_OK) == 0;
}

std::optional<std::vector<std::string>> gpsdecode(const std::vector<Message>& messages) {
  if (!gpsdecodeAvailable()) return std::nullopt;
  char in[] = "/tmp/aivdm-in-XXXXXX";
  const int fd = mkstemp(in);
  if (fd < 0) return std::nullopt;
  close(fd);
  const std::string out = std::string(in) + ".json";
  {
    // The stream must close at the end of this block, so that the text is flushed before the
    // command reads it. The CR LF that feed() removed is put back.
    std::ofstream f(in, std::ios::binary);
    for (const Message& m : messages)
      for (const std::string& s : m.sentences) f << s << "\r\n";
  }
  const std::string cmd = std::string(kGpsdecode) + " -j < " + in + " > " + out + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::optional<std::vector<std::string>> lines;
  if (rc == 0) {
    lines.emplace();
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);)
      if (!l.empty()) lines->push_back(l);
  }
  std::remove(in);
  std::remove(out.c_str());
  return lines;
}

}  // namespace ais_listener
