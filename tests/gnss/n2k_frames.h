// What the terminal put on the host port as CAN frame lines, read back for
// in-process tests: the frames, and the messages with fast-packet series
// put together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "marine/can-receive.h"

namespace gnss_test {

struct N2kMessage {
  uint32_t id;
  uint32_t pgn;
  std::vector<uint8_t> data;
  uint32_t frames;
};

inline uint32_t pgnOfId(uint32_t id) {
  const uint32_t pf = (id >> 16) & 0xFF;
  return pf < 240 ? (id >> 8) & 0x3FF00 : (id >> 8) & 0x3FFFF;
}

// Every "~" line of `out`; `bad` counts lines that did not decode or did
// not end in CR ETX.
inline std::vector<CanFrame> canFrames(const std::string& out, int* bad = nullptr) {
  std::vector<CanFrame> frames;
  for (size_t i = out.find('~'); i != std::string::npos; i = out.find('~', i + 1)) {
    CanFrame f{};
    const bool ended = i + kCanLineSize <= out.size() && out[i + 21] == '\r' && out[i + 22] == 3;
    if (ended && canDecodeText(out.data() + i + 1, 20, &f)) {
      frames.push_back(f);
    } else if (bad != nullptr) {
      ++*bad;
    }
  }
  return frames;
}

// PGNs sent as fast packets by the terminal.
inline bool isFastPacket(uint32_t pgn) {
  switch (pgn) {
    case 126464: case 126996: case 126998: case 129029: case 129038: case 129041:
    case 129540: case 129794: case 129802:
      return true;
    default:
      return false;
  }
}

// Single frames as they are; a fast-packet series from its first frame to
// its announced length (a series cut short is left out).
inline std::vector<N2kMessage> n2kMessages(const std::vector<CanFrame>& frames) {
  std::vector<N2kMessage> out;
  N2kMessage open{};
  uint32_t want = 0;
  for (const CanFrame& f : frames) {
    const uint32_t pgn = pgnOfId(f.id);
    if (!isFastPacket(pgn)) {
      out.push_back({f.id, pgn, std::vector<uint8_t>(f.data, f.data + 8), 1});
      continue;
    }
    if ((f.data[0] & 0x1F) == 0) {
      open = {f.id, pgn, std::vector<uint8_t>(f.data + 2, f.data + 8), 1};
      want = f.data[1];
    } else if (open.id == f.id && (f.data[0] & 0x1F) == open.frames) {
      open.data.insert(open.data.end(), f.data + 1, f.data + 8);
      ++open.frames;
    } else {
      continue;
    }
    if (want != 0 && open.data.size() >= want) {
      open.data.resize(want);
      out.push_back(open);
      want = 0;
      open = {};
    }
  }
  return out;
}

}  // namespace gnss_test
