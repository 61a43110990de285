// The test side of the CAN adapter: the candump log it writes, read back,
// and canboatjs (npm, installed into build-node/ by the set-up script), an
// NMEA 2000 decoder of its own, run on such a log to PGN JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can_frames.h"

namespace n2k_listener {

// The frames of a candump log file; empty when it cannot be read.
std::vector<std::pair<std::uint64_t, sim::can::Frame>> readCandumpFile(const std::string& path);

// Whether canboatjs can run: node is installed and the set-up script has
// put the analyzer into build-node/. `why` says what is missing.
bool canboatAvailable(std::string* why);
// Whether node and npm are on this machine at all (without them the set-up
// script could not install canboatjs, and the checks are skipped).
bool nodeInstalled();
// Whether a canboatjs check is to be skipped rather than failed: canboatjs
// is not installed and could not be (no node or npm, or the set-up
// script's npm install failed, say without a registry, and left its note
// in build-node/). `why` says which. Never true while canboatjs is
// installed; a missing install that was never tried is a failure.
bool canboatUnreachable(std::string* why);

// One message as canboatjs decodes it.
struct Decoded {
  std::uint32_t pgn = 0;
  int src = -1, dst = -1, prio = -1;
  std::string json;  // the whole line
  // A field of "fields" as a number (nullopt when absent or not a number)
  // or as text.
  std::optional<double> number(const std::string& field) const;
  std::optional<std::string> text(const std::string& field) const;
};
// canboatjs's analyzer on a candump log: one entry per message it decoded,
// fast packets put together by it; nullopt when it cannot be run.
std::optional<std::vector<Decoded>> canboatAnalyze(const std::string& candumpPath);

}  // namespace n2k_listener
