#include "memories_board.h"

#include <charconv>
#include <memory>

#include "ospi_sim.h"

namespace sim::memories {

namespace {

std::unique_ptr<W25qModel> gFlash;
std::unique_ptr<Is66Model> gPsram;
std::function<void()> gPowerCut;
bool gPsramMissing = false;

// A count of 1 or more, nothing else.
bool parseCount(const std::string& args, unsigned* out) {
  std::size_t b = args.find_first_not_of(' ');
  std::size_t e = args.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  const char* first = args.data() + b;
  const char* last = args.data() + e + 1;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || p != last || v == 0) return false;
  *out = v;
  return true;
}

bool blank(const std::string& args) { return args.find_first_not_of(' ') == std::string::npos; }

}  // namespace

std::string flashImagePath(const std::string& stateDir) { return stateDir + "/w25q.img"; }

void attachAtBoot(const std::string& stateDir, std::function<void()> powerCut) {
  detach();
  gPowerCut = std::move(powerCut);
  gFlash = std::make_unique<W25qModel>(flashImagePath(stateDir));
  gPsram = std::make_unique<Is66Model>();
  ospi_sim::attach(0, gFlash.get());
  ospi_sim::attach(1, gPsramMissing ? nullptr : gPsram.get());
}

void detach() {
  ospi_sim::attach(0, nullptr);
  ospi_sim::attach(1, nullptr);
  gFlash.reset();
  gPsram.reset();
}

void clearPersistentFaults() { gPsramMissing = false; }

W25qModel* flash() { return gFlash.get(); }
Is66Model* psram() { return gPsram.get(); }

bool applyFault(const std::string& name, const std::string& args) {
  unsigned n = 0;
  if (name == "flash-bus-fail" && parseCount(args, &n) && gFlash) {
    gFlash->failNextTransfers(n);
    return true;
  }
  if (name == "psram-fail" && parseCount(args, &n) && gPsram) {
    gPsram->failNextAttempts(n);
    return true;
  }
  if (name == "psram-missing" && blank(args)) {
    gPsramMissing = true;
    ospi_sim::attach(1, nullptr);
    return true;
  }
  if (name == "flash-power-cut" && parseCount(args, &n) && gFlash) {
    gFlash->armPowerCut(n, [] {
      if (gPowerCut) gPowerCut();
    });
    return true;
  }
  return false;
}

}  // namespace sim::memories
