// The STL receiver's reply text: the complete and partial reply takers
// over the intake's buffers, and the accessors' cutting (line ends, the
// firmware version, the feature list, the command file's lines), with the
// input as the receiver's text. The first byte picks the reply buffer's
// size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tavik-GNSS-control.h"
#include "Tavik-GNSS-intake.h"
#include "Tavik-GNSS-stl-text.h"
#include "Tavik-GNSS-stl.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// NUL within `size` bytes.
void terminated(const char* s, size_t size) {
  check(size == 0 || std::memchr(s, '\0', size) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t replySize = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Line ends: only CR and LF go, at most four, the rest stays as it was.
  {
    std::string s = text;
    s.push_back('\0');
    const size_t before = std::strlen(s.c_str());
    const size_t after = stlStripLineEnds(s.data(), before);
    check(after <= before && before - after <= 4);
    check(std::memcmp(s.data(), text.data(), after) == 0);
    for (size_t i = after; i < before; ++i) check(text[i] == '\r' || text[i] == '\n');
  }

  // The complete reply and the partial one, as the intake leaves them.
  bGnssEnabled = 1;
  {
    const size_t n = text.size() < kStlRxBufferSize - 1 ? text.size() : kStlRxBufferSize - 1;
    std::memset(stlResponseMsgBuffer, 0, sizeof stlResponseMsgBuffer);
    std::memcpy(stlResponseMsgBuffer, text.data(), n);
    std::memset(stlRxBuffer, 0, sizeof stlRxBuffer);
    std::memcpy(stlRxBuffer, text.data(), n);
    stlCharCount = static_cast<uint32_t>(n);
    char reply[64];
    std::memset(reply, 0x55, sizeof reply);
    if (gnssStlReceive(reply, static_cast<uint32_t>(replySize), 1) != 0) {
      terminated(reply, replySize);
      check(stlCharCount == 0);
    }
    for (size_t i = replySize; i < sizeof reply; ++i) check(reply[i] == 0x55);
  }

  // Version and feature list out of a reply of any shape.
  {
    std::string reply = text;
    reply.push_back('\0');
    char version[51];
    if (stlCutFwVersion(reply.c_str(), version, sizeof version)) terminated(version, sizeof version);
    char feature[201] = {};
    std::memcpy(feature, text.data(), text.size() < 200 ? text.size() : 200);
    const size_t n = stlCutSubFeature(feature, replySize);
    check(n < replySize);
    terminated(feature, replySize);
  }

  // Command-file lines: each shorter than its buffer, without LF or CR;
  // the reading always moves on.
  {
    char line[256];
    size_t pos = 0;
    for (;;) {
      const size_t was = pos;
      const int32_t n = stlNextCommandLine(text.data(), text.size(), &pos, line, sizeof line - 1);
      if (n < 0) break;
      check(pos > was && static_cast<size_t>(n) < sizeof line - 1);
      check(std::memchr(line, '\n', static_cast<size_t>(n)) == nullptr);
      check(std::memchr(line, '\r', static_cast<size_t>(n)) == nullptr);
    }
    check(pos == text.size());
  }
  return 0;
}
