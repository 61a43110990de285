/*
 * Owns the flash and PSRAM models for one boot, puts them on ports 0 and 1 of the simulated
 * OCTOSPI, and turns named faults into calls on them. attachToBoard hands the board's state
 * directory to attachAtBoot and registers each fault name with applyFault as its handler. The
 * models live in file-level pointers while the port gets raw ones, so attaching and detaching must
 * keep the two in step. A missing PSRAM and a pending power cut are also written as small files in
 * the state directory, which the next attachAtBoot reads back.
 */
#include "memories_board.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "board.h"
#include "flashimg.h"
#include "memories_attach.h"
#include "ospi_sim.h"

namespace sim::memories {

namespace {

std::unique_ptr<W25qModel> gFlash;
std::unique_ptr<Is66Model> gPsram;
std::function<void()> gPowerCut;
bool gPsramMissing = false;
std::string gStateDir;

// A count of 1 or more, nothing else.
bool parseCount(const std::string& args, unsigned* out) {
  std::size_t b = args.find_first_not_of(' ');
  std::size_t e = args.find_last_not_of(' ');
  if (b == std::string::npos) return false;
  // Spaces around the number are dropped, but the rest must be digits to the end: " 3 " gives 3,
  // while "3x", "-1" and "0" fail and leave *out untouched.
  const char* first = args.data() + b;
  const char* last = args.data() + e + 1;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc{} || p != last || v == 0) return false;
  *out = v;
  return true;
}

bool blank(const std::string& args) {
  return args.find_first_not_of(' ') == std::string::npos;
}

// An armed power cut outlives the boot it was sent in (a reset may come
// before the operation it counts to): what remains is kept beside the image.
std::string gCutFile;

// Runs after each counted program or erase. The count reaches 0 just before the cut strikes, so
// the file is already gone when power fails and the next boot does not arm the same cut again.
void saveCutRemaining(unsigned remaining) {
  if (gCutFile.empty()) return;
  if (remaining == 0) {
    std::remove(gCutFile.c_str());
    return;
  }
  std::string error;
  if (!flashimg::saveStateFile(gCutFile, std::to_string(remaining) + "\n", error)) {
    board::note("armed power cut not kept: " + error);
  }
}

// An absent or unreadable file gives 0, which the caller takes as nothing armed.
unsigned loadCutRemaining() {
  unsigned n = 0;
  if (gCutFile.empty()) return 0;
  if (std::FILE* f = std::fopen(gCutFile.c_str(), "r")) {
    if (std::fscanf(f, "%u", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n;
}

void armCut(unsigned n) {
  gFlash->armPowerCut(n, [] {
    if (gPowerCut) gPowerCut();
  });
  gFlash->setCutCountListener(saveCutRemaining);
  // Written at once, not at the first counted operation, so that a reset before any program or
  // erase still finds the full count.
  saveCutRemaining(n);
}

}  // namespace

std::string flashImagePath(const std::string& stateDir) {
  return stateDir + "/w25q.img";
}

// A board built without the PSRAM stays so for its state directory.
std::string psramMissingMarker(const std::string& stateDir) {
  return stateDir + "/psram.missing";
}

void attachAtBoot(const std::string& stateDir, std::function<void()> powerCut) {
  // Takes the models of an earlier boot off the port before they are replaced below.
  detach();
  gStateDir = stateDir;
  if (!stateDir.empty()) {
    // Only the marker's existence counts; its contents are not read.
    if (std::FILE* f = std::fopen(psramMissingMarker(stateDir).c_str(), "r")) {
      gPsramMissing = true;
      std::fclose(f);
    }
  }
  gPowerCut = std::move(powerCut);
  try {
    gFlash = stateDir.empty() ? std::make_unique<W25qModel>()
                              : std::make_unique<W25qModel>(flashImagePath(stateDir));
  } catch (const std::exception& e) {
    board::stateFileFailed(std::string("flash: ") + e.what());
  }
  gPsram = std::make_unique<Is66Model>();
  ospi_sim::attach(0, gFlash.get());
  ospi_sim::attach(1, gPsramMissing ? nullptr : gPsram.get());
  // Must be set before the lines below: both loading and saving the count go through this path.
  gCutFile = stateDir.empty() ? std::string{} : stateDir + "/w25q.powercut";
  if (const unsigned pending = loadCutRemaining(); pending != 0) {
    armCut(pending);
  }
}

void detach() {
  // The port lets go of its raw pointers before the models behind them are destroyed.
  ospi_sim::attach(0, nullptr);
  ospi_sim::attach(1, nullptr);
  gFlash.reset();
  gPsram.reset();
}

void clearPersistentFaults() {
  gPsramMissing = false;
}

W25qModel* flash() {
  return gFlash.get();
}
Is66Model* psram() {
  return gPsram.get();
}

// A bad count or an absent model fails its condition and falls through to the final false, with
// nothing changed.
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
    // The flag covers later boots of this process, the marker file those of other processes. If
    // the marker cannot be saved, the fault still applies now and only a note is made.
    gPsramMissing = true;
    ospi_sim::attach(1, nullptr);
    if (!gStateDir.empty()) {
      std::string error;
      if (!flashimg::saveStateFile(psramMissingMarker(gStateDir), "", error)) {
        board::note("missing PSRAM not kept for the next boot: " + error);
      }
    }
    return true;
  }
  if (name == "flash-power-cut" && parseCount(args, &n) && gFlash) {
    armCut(n);
    return true;
  }
  return false;
}

void attachToBoard() {
  constexpr unsigned kOffAfterCutMs = 1000;
  attachAtBoot(board::stateDir(), [] { board::powerCut(kOffAfterCutMs); });
  for (const char* name : kFaultNames) {
    board::registerFault(name, [name](std::string_view args) {
      if (!applyFault(name, std::string(args))) {
        board::note(std::string("fault ") + name + ": bad argument '" + std::string(args) + "'");
      }
    });
  }
}

void armPowerCutInStateDir(const std::string& stateDir, unsigned n) {
  if (std::FILE* f = std::fopen((stateDir + "/w25q.powercut").c_str(), "w")) {
    std::fprintf(f, "%u\n", n);
    std::fclose(f);
  }
}

// False also covers an image that cannot be opened or mounted and a log that cannot be read, so it
// does not prove that the text was never logged.
bool appLogContains(const std::string& stateDir, const std::string& text) {
  std::string error;
  auto image = flashimg::Image::open(stateDir, false, error);
  if (!image || image->mount() != 0) return false;
  std::string log;
  if (image->readFile("/appLog.log", log) != 0) return false;
  return log.find(text) != std::string::npos;
}

}  // namespace sim::memories
