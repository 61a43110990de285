/*
 * Picks "$" sentences out of a byte stream and checks them, both here and with an external
 * program. feed builds one sentence at a time in partial_, which survives between calls, and hands
 * it to take at LF; take keeps the sentence even when its checksum fails, and notes the error
 * beside it. follow serves a caller that holds one growing string instead of pieces. gpsdecodeEcho
 * passes sentences through gpsdecode by way of two temporary files.
 */
#include "nmea0183_listener.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace nmea_listener {
namespace {

constexpr const char* kGpsdecode = "/usr/bin/gpsdecode";
constexpr std::size_t kLongest = 200;  // past NMEA's 82: a sentence that never ends

}  // namespace

std::string kindOf(std::string_view s) {
  if (s.empty() || s[0] != '$') return {};
  const std::size_t end = s.find_first_of(",*");
  // end counts the "$", so the length is end - 1: in "$GNRMC,0" the comma is at 6 and five
  // characters are taken.
  return std::string(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

bool checksumHolds(std::string_view s) {
  // Six is the shortest form, "$*hh" with CR LF; the size test also keeps the substr below in
  // range.
  if (s.size() < 6 || s[0] != '$' || s.substr(s.size() - 2) != "\r\n") return false;
  s.remove_suffix(2);
  const std::size_t star = s.rfind('*');
  // Exactly two characters must follow the star.
  if (star == std::string_view::npos || star + 3 != s.size()) return false;
  unsigned want = 0;
  const auto [p, ec] = std::from_chars(s.data() + star + 1, s.data() + s.size(), want, 16);
  // from_chars stops at the first character that is no hex digit, so "4G" parses as 4 and only the
  // test of p refuses it.
  if (ec != std::errc{} || p != s.data() + s.size()) return false;
  unsigned x = 0;
  for (std::size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(s[i]);
  return x == want;
}

void Listener::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '$') {
      // A "$" starts a new sentence wherever it comes; the piece before it goes to errors_ only,
      // not to sentences_.
      if (inSentence_) errors_.push_back("sentence cut by another: " + partial_);
      partial_.clear();
      partial_.push_back(c);
      inSentence_ = true;
      continue;
    }
    if (!inSentence_) continue;
    partial_.push_back(c);
    if (c == '\n') {
      take(partial_);
      inSentence_ = false;
    } else if ((c != '\r' && (c < 0x20 || c > 0x7E)) || partial_.size() > kLongest) {
      // Where char is signed, bytes over 0x7F are negative and fall under c < 0x20; where it is
      // unsigned, c > 0x7E catches them. What follows is passed over until the next "$".
      errors_.push_back("sentence broken by other bytes: " + partial_);
      inSentence_ = false;
    }
  }
}

void Listener::follow(const std::string& output) {
  // A string shorter than before was emptied or replaced, so it is read from its start.
  if (output.size() < followed_) followed_ = 0;
  feed(std::string_view(output).substr(followed_));
  followed_ = output.size();
}

void Listener::take(const std::string& s) {
  if (!checksumHolds(s)) errors_.push_back("bad checksum or line end: " + s);
  sentences_.push_back(s);
}

std::vector<std::string> Listener::of(std::string_view kind) const {
  std::vector<std::string> out;
  for (const auto& s : sentences_)
    if (kindOf(s) == kind) out.push_back(s);
  return out;
}

bool gpsdecodeAvailable() {
  return access(kGpsdecode, X_OK) == 0;
}

std::optional<std::vector<std::string>> gpsdecodeEcho(const std::vector<std::string>& sentences) {
  if (!gpsdecodeAvailable()) return std::nullopt;
  char in[] = "/tmp/nmea0183-in-XXXXXX";
  const int fd = mkstemp(in);
  if (fd < 0) return std::nullopt;
  close(fd);
  const std::string out = std::string(in) + ".txt";
  {
    // The block closes the file, so everything is written out before gpsdecode reads it.
    std::ofstream f(in, std::ios::binary);
    for (const std::string& s : sentences) f << s;
  }
  const std::string cmd = std::string(kGpsdecode) + " -v < " + in + " > " + out + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  std::optional<std::vector<std::string>> lines;
  if (rc == 0) {
    // A run that echoes nothing gives an empty list; nullopt is kept for a run that failed.
    lines.emplace();
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);) {
      while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
      // Its own reports (JSON, once it has a fix) are no echo.
      if (!l.empty() && (l[0] == '$' || l[0] == '!')) lines->push_back(l);
    }
  }
  std::remove(in);
  std::remove(out.c_str());
  return lines;
}

}  // namespace nmea_listener
