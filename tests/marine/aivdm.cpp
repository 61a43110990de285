/*
 * Takes AIVDM text apart so that tests can look at a message bit by bit. Text is split into
 * sentences, each is checked for frame and checksum, and its payload goes into Bits, whose readers
 * share one vector of single bits. The payloads of a multi-sentence message must be joined in
 * order first. Separately, gpsdecode decodes the same text in another process, and its JSON is
 * read by key.
 */
#include "aivdm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace aivdm {

std::vector<std::string> splitSentences(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end + 2 - start));
    start = end + 2;
  }
  return out;
}

Sentence parse(const std::string& s) {
  Sentence r;
  // Six characters are the least the frame takes: !, *HH and CR LF. The size test comes first, as
  // substr would throw on text shorter than two.
  if (s.size() < 6 || s[0] != '!' || s.substr(s.size() - 2) != "\r\n") {
    r.error = "no ! ... CR LF frame";
    return r;
  }
  const size_t star = s.rfind('*');
  if (star == std::string::npos || star + 5 != s.size()) {
    r.error = "no *HH before CR LF";
    return r;
  }
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(s[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  if (s.substr(star + 1, 2) != hex) {
    r.error = "checksum " + s.substr(star + 1, 2) + ", computed " + hex;
    return r;
  }
  std::vector<std::string> f;
  std::stringstream body(s.substr(1, star - 1));
  // getline keeps an empty field between commas, such as the sequence number of a lone sentence,
  // but yields none after a last comma, so a missing fill number fails the count of seven.
  std::string field;
  while (std::getline(body, field, ',')) f.push_back(field);
  if (f.size() != 7 || f[0] != "AIVDM") {
    r.error = "not seven AIVDM fields";
    return r;
  }
  r.total = std::atoi(f[1].c_str());
  r.index = std::atoi(f[2].c_str());
  r.seq = f[3];
  r.channel = f[4];
  r.payload = f[5];
  r.fill = std::atoi(f[6].c_str());
  r.ok = true;
  return r;
}

Bits::Bits(const std::string& payload) {
  for (char c : payload) {
    int v = c - 48;
    // W is 87 - 48 = 39; the next value, 40, is sent as a backquote, 96 - 48 = 48, less 8.
    if (v > 40) v -= 8;
    for (int b = 5; b >= 0; --b) bits_.push_back(static_cast<uint8_t>((v >> b) & 1));
  }
}

uint32_t Bits::u(size_t pos, size_t width) const {
  uint32_t v = 0;
  // Bits past the end read as 0, so compare size() too where the length matters.
  for (size_t i = 0; i < width; ++i) v = (v << 1) | (pos + i < bits_.size() ? bits_[pos + i] : 0);
  return v;
}

int32_t Bits::s(size_t pos, size_t width) const {
  const uint32_t v = u(pos, width);
  const uint32_t sign = 1U << (width - 1);
  // Extends the sign: with width 8, 0x80 gives 0 - 128 = -128 and 0x7F gives 255 - 128 = 127.
  return static_cast<int32_t>(v ^ sign) - static_cast<int32_t>(sign);
}

std::string Bits::text(size_t pos, size_t chars) const {
  static const char* kSet = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?";
  std::string t;
  for (size_t i = 0; i < chars; ++i) t += kSet[u(pos + 6 * i, 6)];
  return t;
}

std::string gpsdecodePath() {
  for (const char* p : {"/usr/bin/gpsdecode", "/usr/local/bin/gpsdecode"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::vector<json_object*> gpsdecode(const std::string& sentences) {
  std::vector<json_object*> out;
  char path[] = "/tmp/aivdm-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  FILE* f = fdopen(fd, "w");
  std::fwrite(sentences.data(), 1, sentences.size(), f);
  std::fclose(f);
  // The file is closed by now, so its text is flushed before the command reads it.
  const std::string cmd = gpsdecodePath() + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      json_object* o = json_tokener_parse(line);
      if (o != nullptr) out.push_back(o);
    }
    pclose(p);
  }
  unlink(path);
  return out;
}

std::string str(json_object* o, const char* key) {
  json_object* v = nullptr;
  // The member still belongs to o; the returned string is a copy and outlives it.
  return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "<absent>";
}

int64_t num(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_int64(v) : INT64_MIN;
}

double real(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_double(v) : -1e9;
}

}  // namespace aivdm
