// terminal-sim: the virtual terminal. Boots the board with its host serial
// port on this terminal (or on a pseudo-terminal), or runs a scenario.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "scenario.h"
#include "scenario_text.h"
#include "world.h"

int fw_main();

namespace {

constexpr char kQuitKey = 0x1D;  // Ctrl-]

struct Args {
  std::string stateDir = "./sim-state";
  bool realtime = true;
  bool speedGiven = false;
  bool hostPty = false;
  std::string script;
  std::string deviceConfig;
  unsigned livelockMs = 10000;
};

void usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: terminal-sim [--state DIR] [--speed realtime|fast] [--host-pty] [--script FILE]\n"
      "  --state DIR      board state directory (default ./sim-state, made on first use)\n"
      "  --speed MODE     realtime (default) or fast\n"
      "  --host-pty       host serial port on a pseudo-terminal instead of this terminal\n"
      "  --script FILE    run a scenario in fast mode; exit 0 only if every expectation held\n"
      "  --livelock-ms N  wall-clock limit of one grant before the board counts as stuck\n"
      "  --device-config FILE  factory device configuration of a new state directory\n");
}

bool parseArgs(int argc, char** argv, Args* a, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = opt + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (opt == "--state") {
      if (!value(&a->stateDir)) return false;
    } else if (opt == "--speed") {
      if (!value(&v)) return false;
      if (v != "realtime" && v != "fast") {
        *error = "--speed is realtime or fast, not '" + v + "'";
        return false;
      }
      a->realtime = v == "realtime";
      a->speedGiven = true;
    } else if (opt == "--host-pty") {
      a->hostPty = true;
    } else if (opt == "--script") {
      if (!value(&a->script)) return false;
    } else if (opt == "--device-config") {
      if (!value(&a->deviceConfig)) return false;
    } else if (opt == "--livelock-ms") {
      if (!value(&v)) return false;
      char* end = nullptr;
      unsigned long ms = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms == 0 || ms > 3600000) {
        *error = "--livelock-ms needs a number of milliseconds";
        return false;
      }
      a->livelockMs = static_cast<unsigned>(ms);
    } else if (opt == "--help" || opt == "-h") {
      usage(stdout);
      std::exit(0);
    } else {
      *error = "unknown option '" + opt + "'";
      return false;
    }
  }
  if (!a->script.empty() && a->hostPty) {
    *error = "--script and --host-pty do not go together";
    return false;
  }
  return true;
}

// A directory opens like a file and reads as nothing, so only a regular
// file that reads to its end counts.
bool readFile(const std::string& path, std::string* text) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  *text = ss.str();
  return true;
}

int runScript(const Args& a) {
  std::string text;
  if (!readFile(a.script, &text)) {
    std::fprintf(stderr, "terminal-sim: cannot read script '%s'\n", a.script.c_str());
    return 2;
  }
  scenario::Script script;
  std::string error;
  if (!scenario::parse(text, &script, &error)) {
    std::fprintf(stderr, "terminal-sim: %s: %s\n", a.script.c_str(), error.c_str());
    return 2;
  }
  world::Options o;
  o.stateDir = a.stateDir;
  o.realtime = a.speedGiven && a.realtime;
  o.livelockWallMs = a.livelockMs;
  world::World w(o);
  if (!w.error().empty()) {
    std::fprintf(stderr, "terminal-sim: %s\n", w.error().c_str());
    return 2;
  }
  world::HostPort host;
  w.attach(board::kHostUart, &host);
  bool ok;
  {
    scenario::Runner runner(w, host, stdout);
    w.powerOn();
    ok = runner.run(script);
  }
  std::printf("%s\n", ok ? "scenario: passed" : "scenario: FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

volatile sig_atomic_t interrupted = 0;
void onSignal(int) {
  interrupted = 1;
}

int runInteractive(const Args& a) {
  world::Options o;
  o.stateDir = a.stateDir;
  o.realtime = a.realtime;
  o.livelockWallMs = a.livelockMs;
  world::World w(o);
  if (!w.error().empty()) {
    std::fprintf(stderr, "terminal-sim: %s\n", w.error().c_str());
    return 2;
  }
  world::HostPort host;
  w.attach(board::kHostUart, &host);

  int inFd = STDIN_FILENO;
  int outFd = STDOUT_FILENO;
  int slaveFd = -1;
  termios saved{};
  bool restore = false;
  const char* eol = "\r\n";
  if (a.hostPty) {
    inFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (inFd < 0 || grantpt(inFd) != 0 || unlockpt(inFd) != 0) {
      std::fprintf(stderr, "terminal-sim: cannot open a pseudo-terminal\n");
      return 2;
    }
    const char* name = ptsname(inFd);
    // Holding the slave open keeps output buffered while no reader is there.
    slaveFd = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slaveFd, &t);
    cfmakeraw(&t);
    tcsetattr(slaveFd, TCSANOW, &t);
    fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    outFd = inFd;
    std::fprintf(stderr, "terminal-sim: host serial port on %s (Ctrl-C here quits)\n", name);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    eol = "\n";
  } else {
    std::fprintf(stderr, "terminal-sim: host serial port on this terminal; Ctrl-] quits\n");
    if (isatty(inFd) && tcgetattr(inFd, &saved) == 0) {
      termios raw = saved;
      cfmakeraw(&raw);
      tcsetattr(inFd, TCSANOW, &raw);
      restore = true;
    }
    signal(SIGTERM, onSignal);
  }
  std::string pending;  // output not yet taken by the terminal
  auto writeOut = [&](const std::string& s) {
    pending += s;
    while (!pending.empty()) {
      ssize_t n = write(outFd, pending.data(), pending.size());
      if (n <= 0) break;  // a full pseudo-terminal keeps the rest for later
      pending.erase(0, static_cast<std::size_t>(n));
    }
  };
  bool lastCr = false;
  host.onOutput = [&](world::Time, char c) {
    if (a.hostPty) {
      writeOut(std::string(1, c));
      return;
    }
    // Replies end lines with a lone CR: show one line each.
    if (c == '\n' && lastCr) {
      lastCr = false;
      return;
    }
    lastCr = c == '\r';
    writeOut(c == '\r' || c == '\n' ? std::string("\r\n") : std::string(1, c));
  };
  w.onEvent = [&](world::Time t, const std::string& text) {
    std::fprintf(stderr, "%s %s%s", scenario_text::formatStamp(t - w.startTime()).c_str(),
                 text.c_str(), eol);
  };
  w.watchFd(inFd, [&] {
    char buf[256];
    const ssize_t n = read(inFd, buf, sizeof buf);
    if (n <= 0) {
      if (!a.hostPty) w.requestExit();
      return;
    }
    std::string in(buf, static_cast<std::size_t>(n));
    if (!a.hostPty) {
      const std::size_t q = in.find(kQuitKey);
      if (q != std::string::npos) {
        in.resize(q);
        w.requestExit();
      }
    }
    if (!in.empty()) {
      w.logInput("send " + scenario_text::escape(in));
      host.send(w, in);
    }
  });
  w.powerOn();
  while (!w.exitRequested() && !interrupted && !w.livelocked()) {
    if (!pending.empty()) writeOut("");
    // In fast mode, look at the input between short stretches of time.
    if (!w.advance(a.realtime ? 100 * world::kMs : 10 * world::kMs)) break;
    if (!a.realtime) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(inFd, &set);
      timeval tv{0, 0};
      if (select(inFd + 1, &set, nullptr, nullptr, &tv) > 0) {
        char buf[256];
        const ssize_t n = read(inFd, buf, sizeof buf);
        if (n > 0) {
          std::string in(buf, static_cast<std::size_t>(n));
          const std::size_t q = a.hostPty ? std::string::npos : in.find(kQuitKey);
          if (q != std::string::npos) {
            in.resize(q);
            w.requestExit();
          }
          if (!in.empty()) {
            w.logInput("send " + scenario_text::escape(in));
            host.send(w, in);
          }
        } else if (n == 0 && !a.hostPty) {
          w.requestExit();
        }
      }
    }
  }
  if (restore) tcsetattr(inFd, TCSANOW, &saved);
  const bool stuck = w.livelocked();
  if (stuck) std::fprintf(stderr, "terminal-sim: %s\n", w.error().c_str());
  if (slaveFd >= 0) close(slaveFd);
  return stuck ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  std::string error;
  if (!parseArgs(argc, argv, &a, &error)) {
    std::fprintf(stderr, "terminal-sim: %s (see --help)\n", error.c_str());
    return 2;
  }
  // A new state directory gets a formatted flash with the factory device
  // configuration, as a terminal leaves the factory.
  if (!std::filesystem::exists(flashimg::imagePath(a.stateDir))) {
    std::string cfg = flashimg::kDefaultDeviceCfg;
    if (!a.deviceConfig.empty() && !readFile(a.deviceConfig, &cfg)) {
      std::fprintf(stderr, "terminal-sim: cannot read device configuration '%s'\n",
                   a.deviceConfig.c_str());
      return 2;
    }
    if (!flashimg::provisionStateDir(a.stateDir, cfg, error)) {
      std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
      return 2;
    }
  } else if (!a.deviceConfig.empty()) {
    std::fprintf(stderr, "terminal-sim: state directory exists, --device-config ignored\n");
  }
  board::firmwareEntry = fw_main;
  return a.script.empty() ? runInteractive(a) : runScript(a);
}
