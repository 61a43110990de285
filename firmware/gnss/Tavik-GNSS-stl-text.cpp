/*
 * Works on caller buffers and keeps no state between calls; the only progress carried over is the
 * position the caller holds. For a reply, the text is measured, tested for its closing CR LF,
 * stripped and then copied out. Version and feature cutting work later on that stored copy.
 */
#include "Tavik-GNSS-stl-text.h"

#include <cstring>
#include <string_view>

bool stlEndsInCrLf(const char* text, size_t len) {
  return text != nullptr && len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n';
}

size_t stlTextLength(const char* text, size_t max) {
  const void* nul = std::memchr(text, '\0', max);
  return nul == nullptr ? max : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

size_t stlStripLineEnds(char* text, size_t len) {
  for (int i = 0; i < 4 && len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n'); ++i) {
    --len;
  }
  // Written even when nothing was stripped, so the buffer needs a byte beyond len.
  text[len] = '\0';
  return len;
}

void stlCopyText(char* dest, size_t size, const char* src, size_t len) {
  if (size == 0) return;
  const size_t n = len < size - 1 ? len : size - 1;
  if (n > 0) std::memcpy(dest, src, n);
  dest[n] = '\0';
}

bool stlCutFwVersion(const char* reply, char* dest, size_t size) {
  static constexpr std::string_view kMarker = "Firmware Rev ";
  if (reply == nullptr) return false;
  const char* at = std::strstr(reply, kMarker.data());
  if (at == nullptr) return false;
  const char* version = at + kMarker.size();
  const size_t rest = std::strlen(version);
  if (rest < 5) return false;
  // "2.1.0-sim\r\nOK" has 13 characters, so 9 are copied: "2.1.0-sim".
  stlCopyText(dest, size, version, rest - 4);
  return true;
}

size_t stlCutSubFeature(char* text, size_t size) {
  if (text == nullptr || size == 0) return 0;
  // Built aside: dense commas make the result longer than what it was cut
  // from, so writing in place would overtake the reading.
  char cut[256];
  const size_t cap = (size < sizeof cut ? size : sizeof cut) - 1;
  const size_t len = stlTextLength(text, size - 1);
  size_t out = 0;
  for (size_t in = 0; in < len && in < 3 && out < cap; ++in) cut[out++] = text[in];
  for (size_t in = 3; in < len; ++in) {
    if (text[in] != ',') continue;
    // The outer loop does not skip what is copied here, so a comma within the four starts its own
    // group too: "STL,A,B" becomes "STL,A,B,B".
    for (size_t k = 0; k < 5 && in + k < len && out < cap; ++k) cut[out++] = text[in + k];
  }
  std::memcpy(text, cut, out);
  text[out] = '\0';
  return out;
}

int32_t stlNextCommandLine(const char* data, size_t len, size_t* pos, char* line,
                           size_t lineMax) {
  if (lineMax == 0) return -1;
  size_t n = 0;
  for (size_t i = *pos; i < len; ++i) {
    const char c = data[i];
    if (c == '\r') continue;
    if (c == '\n') {
      *pos = i + 1;
      // An empty line returns 0, not -1, so the caller's loop goes on.
      line[n] = '\0';
      return static_cast<int32_t>(n);
    }
    line[n++] = c;
    // Restarting here also keeps room for the NUL: with lineMax 255 the longest line returned has
    // 253 characters.
    if (n + 1 >= lineMax) n = 0;  // too long without its LF: dropped
  }
  *pos = len;
  return -1;
}
