// terminal-sim: the virtual terminal. Boots the board with its host serial
// port on this terminal (or on a pseudo-terminal), or runs a scenario.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "board.h"
#include "flashimg.h"
#include "scenario.h"
#include "scenario_text.h"
#include "state_lock.h"
#include "usb_pty.h"
#include "world.h"
#include "world_devices.h"

#ifndef ORBITA_VERSION
#define ORBITA_VERSION "unknown"
#endif

int fw_main();

namespace {

namespace fs = std::filesystem;

constexpr char kMonitorKey = 0x1D;  // Ctrl-]

// What the command line asked for. The Given flags tell a value the user typed from the same value
// as a default: stateGiven lets --fresh refuse an explicit --state, and speedGiven lets a script
// run fast although realtime starts as true.
struct Args {
  std::string stateDir = "./sim-state";
  bool stateGiven = false;
  bool fresh = false;
  bool realtime = true;
  bool speedGiven = false;
  bool hostPty = false;
  bool usbPty = false;
  bool waitClient = false;
  std::string ptyLink;
  std::string script;
  std::string deviceConfig;
  unsigned livelockMs = 10000;
  std::optional<world::LineSettings> hostLine;
  bool echo = false;
  bool crlf = false;
};

constexpr const char* kHelp =
    "usage: terminal-sim [OPTIONS]        the host serial port on this terminal\n"
    "       terminal-sim --host-pty ...   the host serial port on a pseudo-terminal\n"
    "       terminal-sim --script FILE    a scenario in fast mode (FILE - : standard input)\n"
    "  --state DIR        board state directory (default ./sim-state, made on first use)\n"
    "  --fresh            a new temporary state directory, removed at the end (deterministic)\n"
    "  --speed MODE       realtime (default) or fast\n"
    "  --host-pty         host serial port on a pseudo-terminal; its baud, parity and stop\n"
    "                     bits follow what the client sets\n"
    "  --usb-pty          USB cable plugged, its two serial ports (AT commands, status\n"
    "                     screen) on pseudo-terminals, read in real time\n"
    "  --wait-client      with --host-pty: power the board on once a client opened the pty\n"
    "  --pty-link PATH    with --host-pty: a symbolic link PATH to the pty, removed at the end\n"
    "  --script FILE      run a scenario; exit 0 only if every expectation held\n"
    "  --host-line BAUD[,PARITY,STOP]  the host's line at the start (e.g. 9600 or 19200,E,1)\n"
    "  --echo             show what is typed (local echo)\n"
    "  --crlf             show a CR from the board as CR LF\n"
    "  --livelock-ms N    wall time without progress before the board counts as stuck\n"
    "  --device-config FILE  factory device configuration of a new state directory\n"
    "  --help, --version  this text; the program's version\n"
    "On this terminal, Ctrl-] opens the monitor (reset, power off, pin F12 low, fault NAME,\n"
    "time, threads, quit, help); Ctrl-] twice quits. With --host-pty, monitor commands are\n"
    "typed here and Ctrl-C quits.\n";

// "9600" or "19200,E,1": the scenario's host-line with commas.
bool parseHostLineArg(std::string v, world::LineSettings* out, std::string* error) {
  // A bare rate gets the rest filled in: "9600" becomes "9600,N,1" and then, with blanks for
  // commas, "9600 N 1".
  if (v.find(',') == std::string::npos) v += ",N,1";
  for (char& c : v)
    if (c == ',') c = ' ';
  scenario::Step st;
  std::string why;
  // The scenario parser does the checking, so both spellings accept the same values. Its message
  // starts with the keyword, as in "host-line: parity is N, E or O" for 9600,X,1; what follows the
  // colon and its blank goes into this option's own message.
  if (!scenario::parseLine("host-line " + v, &st, &why) || st.line == 0) {
    *error = "--host-line is BAUD[,PARITY,STOP] (" + why.substr(why.find(':') + 2) + ")";
    return false;
  }
  *out = st.hostLine;
  return true;
}

// Walks the options left to right and stops at the first bad one. Checks on combinations come
// after the loop, so the order of the options does not matter to them. --help and --version leave
// the program from inside the loop, before later options are read. *error must be empty on entry,
// because the final result is whether it still is.
bool parseArgs(int argc, char** argv, Args* a, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it as an
    // option. It is taken as it stands, even when it begins with dashes.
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
      a->stateGiven = true;
    } else if (opt == "--fresh") {
      a->fresh = true;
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
    } else if (opt == "--usb-pty") {
      a->usbPty = true;
    } else if (opt == "--wait-client") {
      a->waitClient = true;
    } else if (opt == "--pty-link") {
      if (!value(&a->ptyLink)) return false;
    } else if (opt == "--script") {
      if (!value(&a->script)) return false;
    } else if (opt == "--device-config") {
      if (!value(&a->deviceConfig)) return false;
    } else if (opt == "--host-line") {
      if (!value(&v)) return false;
      world::LineSettings line;
      if (!parseHostLineArg(v, &line, error)) return false;
      a->hostLine = line;
    } else if (opt == "--echo") {
      a->echo = true;
    } else if (opt == "--crlf") {
      a->crlf = true;
    } else if (opt == "--livelock-ms") {
      if (!value(&v)) return false;
      char* end = nullptr;
      unsigned long ms = std::strtoul(v.c_str(), &end, 10);
      // The end pointer refuses an empty value and trailing text such as "10s". The upper limit,
      // one hour, also catches what strtoul lets through: it returns the largest unsigned long on
      // overflow and turns "-5" into a huge number.
      if (end == v.c_str() || *end != '\0' || ms == 0 || ms > 3600000) {
        *error = "--livelock-ms needs a number of milliseconds";
        return false;
      }
      a->livelockMs = static_cast<unsigned>(ms);
    } else if (opt == "--help" || opt == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (opt == "--version") {
      std::printf("terminal-sim %s\n", ORBITA_VERSION);
      std::exit(0);
    } else {
      *error = "unknown option '" + opt + "'";
      return false;
    }
  }
  const bool scripted = !a->script.empty();
  if (scripted && a->usbPty) {
    *error = "--script and --usb-pty do not go together";
    return false;
  }
  if (scripted && a->hostPty) {
    *error = "--script and --host-pty do not go together";
  } else if (a->fresh && a->stateGiven) {
    *error = "--fresh and --state do not go together";
  } else if ((a->waitClient || !a->ptyLink.empty()) && !a->hostPty) {
    *error = std::string(a->waitClient ? "--wait-client" : "--pty-link") + " needs --host-pty";
  } else if (scripted && (a->echo || a->crlf)) {
    *error = "--echo and --crlf are for the terminal, not for --script";
  }
  return error->empty();
}

// A directory opens like a file and reads as nothing (an empty script
// that would pass), so it is refused. "-" is standard input.
bool readFile(const std::string& path, std::string* text, std::string* why) {
  const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // One errno value decides everything below: from open, from fstat, or EISDIR set by hand, since
  // opening a directory for reading succeeds. With any of them set the loop is not entered and
  // *text stays empty.
  int err = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  text->clear();
  char buf[65536];
  while (err == 0) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    text->append(buf, static_cast<std::size_t>(n));
  }
  if (fd > STDIN_FILENO) close(fd);
  if (err) *why = std::strerror(err);
  return err == 0;
}

volatile sig_atomic_t interrupted = 0;
world::World* running = nullptr;  // the world a signal stops
// Only runScript() sets `running`. The interactive session leaves it null and tests `interrupted`
// in its own loop instead.
void onSignal(int) {
  interrupted = 1;
  if (running) running->requestExit();
}

// Returns the exit status: 0 when the scenario passed, 1 when it failed, 2 when the world could
// not be made. main() has already locked and provisioned the state directory.
int runScript(const Args& a, const scenario::Script& script, world::Options o) {
  // Scripts run fast unless --speed realtime was typed; a.realtime alone cannot tell, since it is
  // true by default.
  o.realtime = a.speedGiven && a.realtime;
  world::Devices devices;
  world::World w(o);
  if (!w.error().empty()) {
    std::fprintf(stderr, "terminal-sim: %s\n", w.error().c_str());
    return 2;
  }
  devices.attachTo(w);
  world::HostPort& host = devices.host();
  // Ctrl-C ends the run as a failure, and a --fresh state is still removed.
  running = &w;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  bool ok;
  {
    // The inner block ends the Runner's life before the verdict is printed: its destructor writes
    // out a line the board had not finished and takes its callbacks off the world.
    scenario::Runner runner(w, devices, stdout);
    if (a.hostLine) {
      host.line = *a.hostLine;
      w.action(scenario_text::hostLineText(host.line));
    }
    w.powerOn();
    ok = runner.run(script);
  }
  // Cleared while w still exists, so that a signal during the return does not reach a destroyed
  // World.
  running = nullptr;
  if (interrupted) std::printf("scenario: interrupted\n");
  std::printf("%s\n", ok ? "scenario: passed" : "scenario: FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// ---- the pseudo-terminal ----

struct Baud {
  speed_t code;
  std::uint32_t rate;
};
constexpr Baud kBauds[] = {
    {B300, 300},       {B600, 600},         {B1200, 1200},       {B2400, 2400},
    {B4800, 4800},     {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000},
};

// The line a pty client set with its termios (baud, parity, stop bits);
// nullopt for a speed a serial line does not have.
std::optional<world::LineSettings> clientLine(int slaveFd) {
  termios t{};
  if (tcgetattr(slaveFd, &t) != 0) return std::nullopt;
  world::LineSettings line;
  const speed_t s = cfgetospeed(&t);
  bool known = false;
  for (const auto& b : kBauds) {
    if (b.code == s) {
      line.baud = b.rate;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // PARODD counts only together with PARENB: both set give 'O', PARENB alone 'E', and PARODD alone
  // still 'N'.
  line.parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 'O' : 'E') : 'N';
  line.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return line;
}

// Owns both descriptors and the symbolic link and releases them on destruction. openPty() fills it
// step by step, with link last, once the link exists, so a failure half way releases just what was
// obtained.
struct Pty {
  int master = -1;
  int slave = -1;  // held open: output is kept while no client reads
  std::string path;
  std::string link;
  ~Pty() {
    if (!link.empty()) {
      std::error_code ec;
      // The link goes only if it still names this pty: another run may have put its own there in
      // the meantime.
      if (fs::read_symlink(link, ec) == path) fs::remove(link, ec);
    }
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

bool openPty(const Args& a, const world::LineSettings& line, Pty* p, std::string* error) {
  p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) {
    *error = "cannot open a pseudo-terminal";
    return false;
  }
  p->path = ptsname(p->master);
  p->slave = open(p->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  tcgetattr(p->slave, &t);
  cfmakeraw(&t);
  // A client that sets no speed gets the host's line.
  for (const auto& b : kBauds)
    if (b.rate == line.baud) cfsetspeed(&t, b.code);
  t.c_cflag &= ~(PARENB | PARODD | CSTOPB);
  // Written the way clientLine() reads it back: 19200,E,2 sets PARENB and CSTOPB and leaves PARODD
  // clear.
  if (line.parity != 'N') t.c_cflag |= PARENB | (line.parity == 'O' ? PARODD : 0);
  if (line.stopBits == 2) t.c_cflag |= CSTOPB;
  tcsetattr(p->slave, TCSANOW, &t);
  // A full buffer must not block the simulation: write() then fails and Session::display() keeps
  // the rest for later.
  fcntl(p->master, F_SETFL, fcntl(p->master, F_GETFL) | O_NONBLOCK);
  if (!a.ptyLink.empty()) {
    std::error_code ec;
    // symlink_status looks at the name itself, not at what it points to, so a stale link to a pty
    // that is gone is still recognised and replaced, while a regular file or a directory is
    // refused.
    const auto st = fs::symlink_status(a.ptyLink, ec);
    if (fs::exists(st) && !fs::is_symlink(st)) {
      *error = "--pty-link " + a.ptyLink + " exists and is not a symbolic link";
      return false;
    }
    fs::remove(a.ptyLink, ec);
    fs::create_symlink(p->path, a.ptyLink, ec);
    if (ec) {
      *error = "cannot make --pty-link " + a.ptyLink + ": " + ec.message();
      return false;
    }
    p->link = a.ptyLink;
  }
  return true;
}

// Until a client opens the pty (the master hangs up while no one has the
// slave open), and a moment more: a client such as picocom flushes the
// port just after opening it, which would drop the banner.
bool waitForClient(Pty* p) {
  // This program's own slave descriptor counts as an open one, so it has to be closed for POLLHUP
  // to show that nobody else is there.
  close(p->slave);
  p->slave = -1;
  for (;;) {
    if (interrupted) return false;
    pollfd f{p->master, POLLIN, 0};
    // A timeout means that no hang-up is reported, hence a client; so does an event without
    // POLLHUP, such as bytes the client already sent. A poll() interrupted by a signal returns -1
    // and goes round to the test of `interrupted`.
    const int r = poll(&f, 1, 50);
    if (r == 0 || (r > 0 && !(f.revents & POLLHUP))) break;
  }
  // Taken again for the rest of the run: followClient() reads the client's settings through it and
  // does nothing while it is negative.
  p->slave = open(p->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  usleep(250 * 1000);
  return !interrupted;
}

// ---- the interactive session ----

class Session {
 public:
  // The null transcript makes steps_ a Runner that installs no callbacks and prints nothing, so
  // those that run() sets on the host port and the world stay in force.
  Session(const Args& a, world::World& w, world::Devices& devices)
      : a_(a), w_(w), host_(devices.host()), steps_(w, devices, nullptr) {}

  int run();

 private:
  void display(std::string_view bytes);
  void board(char c);
  void typed(std::string_view in);
  void monitorKey(char c);
  void monitorCommand(const std::string& line);
  void say(const std::string& text);
  void endLine();
  void followClient();
  void readInput(int fd);

  const Args& a_;
  world::World& w_;
  world::HostPort& host_;
  scenario::Runner steps_;
  Pty pty_;
  int inFd_ = STDIN_FILENO;
  int outFd_ = STDOUT_FILENO;
  // A terminal in raw mode needs the CR as well. In pty mode the terminal behind stderr is left as
  // it was, and run() makes this a plain LF.
  const char* eol_ = "\r\n";
  std::string pending_;  // output not yet taken by the terminal
  bool atLineStart_ = true;
  bool lastCr_ = false;
  bool inMonitor_ = false;
  std::string monitorLine_;
  std::string stdinLine_;  // pty mode: monitor commands typed on stdin
  bool watchStdin_ = false;
};

// Output goes through pending_, so its order holds even when a write takes only part. An empty
// argument just retries what is left, as run() does on its rounds, and leaves atLineStart_ alone.
void Session::display(std::string_view bytes) {
  pending_.append(bytes);
  if (!bytes.empty()) atLineStart_ = bytes.back() == '\n';
  while (!pending_.empty()) {
    ssize_t n = write(outFd_, pending_.data(), pending_.size());
    if (n <= 0) break;  // a full pseudo-terminal keeps the rest for later
    pending_.erase(0, static_cast<std::size_t>(n));
  }
}

// A character from the board (or typed, with --echo) as the user sees it.
void Session::board(char c) {
  if (!a_.crlf) {
    display(std::string_view(&c, 1));
    return;
  }
  // Replies end lines with a lone CR: one line each, and a CR LF stays one.
  if (c == '\n' && lastCr_) {
    lastCr_ = false;
    return;
  }
  // With --crlf, O K CR LF shows the line end at the CR and nothing for the LF; a lone CR looks
  // the same. Two CRs in a row still give two line ends, since only an LF is dropped.
  lastCr_ = c == '\r';
  display(c == '\r' || c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1));
}

// Ends the line the cursor is on (the board's output, the monitor's prompt).
void Session::endLine() {
  if (!atLineStart_) std::fputs(eol_, stderr);
  atLineStart_ = true;
}

// Messages of terminal-sim itself go to stderr, on a line of their own.
void Session::say(const std::string& text) {
  std::string out = a_.hostPty || atLineStart_ ? "" : "\r\n";
  for (char c : text) out += c == '\n' ? std::string(eol_) : std::string(1, c);
  std::fprintf(stderr, "%s%s", out.c_str(), eol_);
  atLineStart_ = true;
}

void Session::typed(std::string_view in) {
  // Bytes for the board are gathered and sent in one piece, while monitor keys act as they are
  // met. One read can hold both, for example some text, Ctrl-] and a command.
  std::string toHost;
  for (char c : in) {
    if (inMonitor_) {
      monitorKey(c);
    } else if (c == kMonitorKey && !a_.hostPty) {
      inMonitor_ = true;
      monitorLine_.clear();
      endLine();
      std::fprintf(stderr, "monitor> ");
      atLineStart_ = false;
    } else {
      toHost.push_back(c);
    }
    // After a quit the rest of the input is dropped; what was gathered before it is still sent.
    if (w_.exitRequested()) break;
  }
  if (toHost.empty()) return;
  if (a_.echo) {
    if (a_.hostPty) {
      display(toHost);
    } else {
      for (char c : toHost) board(c);
    }
  }
  w_.logInput("send " + scenario_text::escapeArg(toHost));
  host_.send(w_, toHost);
}

// The monitor's line editor: Enter runs the line, Ctrl-] again quits, Esc
// or Ctrl-C leaves it.
void Session::monitorKey(char c) {
  if (c == kMonitorKey) {
    endLine();
    w_.requestExit();
  } else if (c == '\r' || c == '\n') {
    // Monitor mode ends before the command runs, so the next key goes to the board again whatever
    // the command does.
    inMonitor_ = false;
    endLine();
    monitorCommand(monitorLine_);
  } else if (c == 0x1B || c == 0x03) {
    inMonitor_ = false;
    endLine();
  } else if (c == 0x7F || c == 0x08) {
    // Deletes a typed character and never the prompt; backspace, blank, backspace wipes it from
    // the screen.
    if (!monitorLine_.empty()) {
      monitorLine_.pop_back();
      std::fprintf(stderr, "\b \b");
    }
  } else if (c >= 0x20) {
    monitorLine_.push_back(c);
    std::fputc(c, stderr);
  }
}

// The scenario's inputs, so that the session replays from last-run.scenario,
// and a few questions.
void Session::monitorCommand(const std::string& line) {
  const std::string_view cmd = line;
  if (cmd.empty()) return;
  if (cmd == "quit" || cmd == "q") {
    w_.requestExit();
  } else if (cmd == "help" || cmd == "?") {
    std::string deviceInputs;
    for (const auto& dev : world::worldDevices())
      for (const auto& act : dev.actions)
        if (act.input) deviceInputs.append(", ").append(act.keyword);
    say("monitor: send TEXT, reset, power off, power on, pin PIN high|low, fault NAME [ARGS],\n"
        "  uart-error [DEVICE] KIND, host-line BAUD PARITY STOP, power-cut at-flash-op N" +
        deviceInputs + ",\n  time, threads, quit; inputs " + scenario::pinList(board::PinDir::In) +
        ", outputs " + scenario::pinList(board::PinDir::Out));
  } else if (cmd == "time") {
    char buf[160];
    std::snprintf(buf, sizeof buf, "time %s since the start, world clock %.3f s, boot %u, %s",
                  scenario_text::formatStamp(w_.now() - w_.startTime()).c_str(),
                  static_cast<double>(w_.now()) / world::kSec, w_.bootCount(),
                  w_.powered() ? "powered" : "off");
    say(buf);
  } else if (cmd == "threads") {
    w_.queryThreads();
  } else {
    scenario::Step st;
    std::string error;
    if (!scenario::parseLine(line, &st, &error)) {
      say("monitor: " + error);
    } else if (st.line != 0 && !scenario::isInput(st)) {
      say("monitor: '" + line + "' waits or expects; the monitor takes inputs only");
    } else if (st.line != 0) {
      steps_.step(st);
    }
  }
}

// The baud rate and framing a pty client set are the host's line.
void Session::followClient() {
  // Called ahead of pty input and after each stretch of time. An unchanged line returns early, so
  // an action is recorded only for a real change.
  if (!a_.hostPty || pty_.slave < 0) return;
  const auto line = clientLine(pty_.slave);
  if (!line || *line == host_.line) return;
  host_.line = *line;
  w_.action(scenario_text::hostLineText(host_.line));
}

void Session::readInput(int fd) {
  char buf[256];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (fd == inFd_) {
    // First the line, then the bytes: a client may change its speed and send at once, and its
    // bytes must go out at the new speed.
    followClient();
    if (n > 0) typed(std::string_view(buf, static_cast<std::size_t>(n)));
    // The user's terminal closed; a pty client going away is no reason to stop.
    if (n == 0 && !a_.hostPty) w_.requestExit();
    return;
  }
  // A descriptor at end of file stays readable, so watching on would report it again and again.
  if (n <= 0) {
    // No monitor without an open standard input; the board runs on.
    w_.unwatchFd(fd);
    watchStdin_ = false;
    return;
  }
  // A read may bring half a line or several, so bytes collect in stdinLine_ until an LF completes
  // a command.
  for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
    if (c != '\n') {
      stdinLine_.push_back(c);
      continue;
    }
    const std::string line = stdinLine_;
    stdinLine_.clear();
    monitorCommand(line);
  }
}

// Returns the exit status: 2 if the pty cannot be had, 1 if the board got stuck, 0 otherwise. The
// order matters: the terminal or pty is made ready, then the callbacks and input watches are set,
// then the host line is settled, and power comes on last, so that the banner finds all of it in
// place.
int Session::run() {
  termios saved{};
  bool restore = false;
  if (a_.hostPty) {
    std::string error;
    if (!openPty(a_, host_.line, &pty_, &error)) {
      std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
      return 2;
    }
    inFd_ = outFd_ = pty_.master;
    eol_ = "\n";
    std::fprintf(stderr,
                 "terminal-sim: host serial port on %s%s (picocom -b %u --imap crcrlf --echo %s);"
                 " monitor commands here, Ctrl-C quits\n",
                 pty_.path.c_str(), pty_.link.empty() ? "" : (" = " + pty_.link).c_str(),
                 host_.line.baud, pty_.link.empty() ? pty_.path.c_str() : pty_.link.c_str());
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // Standard input is free for the monitor; one that is closed is left.
    watchStdin_ = fcntl(STDIN_FILENO, F_GETFD) != -1;
    if (a_.waitClient) {
      std::fprintf(stderr, "terminal-sim: waiting for a client on %s\n", pty_.path.c_str());
      if (!waitForClient(&pty_)) return 0;
    }
  } else {
    std::fprintf(stderr,
                 "terminal-sim: host serial port on this terminal; Ctrl-] monitor, "
                 "Ctrl-] Ctrl-] quits\n");
    if (isatty(inFd_) && tcgetattr(inFd_, &saved) == 0) {
      termios raw = saved;
      cfmakeraw(&raw);
      tcsetattr(inFd_, TCSANOW, &raw);
      restore = true;
    }
    // There is no handler for SIGINT here: raw mode makes Ctrl-C an ordinary byte for the board.
    // SIGTERM is caught so that the loop ends and the terminal settings are put back.
    signal(SIGTERM, onSignal);
  }
  host_.onOutput = [this](world::Time, char c) {
    if (a_.hostPty && !a_.crlf) {
      display(std::string_view(&c, 1));
    } else {
      board(c);
    }
  };
  // A line the board was sending when it stopped ends here.
  w_.onBoardDown = [this](world::Time) {
    if (!a_.hostPty && !atLineStart_) display("\r\n");
    lastCr_ = false;
  };
  w_.onEvent = [this](world::Time t, const std::string& text) {
    say(scenario_text::formatStamp(t - w_.startTime()) + " " + text);
  };
  w_.watchFd(inFd_, [this] { readInput(inFd_); });
  if (watchStdin_) w_.watchFd(STDIN_FILENO, [this] { readInput(STDIN_FILENO); });
  if (a_.hostLine) w_.action(scenario_text::hostLineText(host_.line));
  followClient();
  w_.powerOn();
  while (!w_.exitRequested() && !interrupted && !w_.livelocked()) {
    if (!pending_.empty()) display("");
    // In fast mode, look at the input between short stretches of time.
    if (!w_.advance(a_.realtime ? 100 * world::kMs : 10 * world::kMs)) break;
    followClient();
    if (a_.realtime) continue;
    pollfd fds[2] = {{inFd_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // A timeout of 0 looks and does not wait. Without --host-pty both entries are standard input,
    // so only the first is used; in pty mode the second carries monitor commands.
    if (poll(fds, watchStdin_ ? 2 : 1, 0) <= 0) continue;
    for (const auto& f : fds) {
      if (f.revents & (POLLIN | POLLHUP)) readInput(f.fd);
      if (!watchStdin_) break;
    }
  }
  if (restore) tcsetattr(inFd_, TCSANOW, &saved);
  const bool stuck = w_.livelocked();
  if (stuck) std::fprintf(stderr, "terminal-sim: %s\n", w_.error().c_str());
  // The world and the devices outlive this Session, and the callbacks hold its address.
  host_.onOutput = nullptr;
  w_.onEvent = nullptr;
  w_.onBoardDown = nullptr;
  return stuck ? 1 : 0;
}

// A --fresh state: a new directory, removed whatever way the run ends.
struct FreshDir {
  std::string path;
  ~FreshDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// Checks the command line and its files, then locks and provisions the state directory, then hands
// over to runScript() or a Session. Exit status 2 means that the board was never started.
int main(int argc, char** argv) {
  Args a;
  std::string error;
  if (!parseArgs(argc, argv, &a, &error)) {
    std::fprintf(stderr, "terminal-sim: %s (see --help)\n", error.c_str());
    return 2;
  }
  // Everything that can be wrong with the command line is found before the
  // state directory is touched.
  scenario::Script script;
  std::string why;
  if (!a.script.empty()) {
    std::string text;
    if (!readFile(a.script, &text, &why)) {
      std::fprintf(stderr, "terminal-sim: cannot read script '%s': %s\n", a.script.c_str(),
                   why.c_str());
      return 2;
    }
    if (!scenario::parse(text, &script, &error)) {
      std::fprintf(stderr, "terminal-sim: %s: %s\n", a.script.c_str(), error.c_str());
      return 2;
    }
  }
  std::string cfg = flashimg::kDefaultDeviceCfg;
  if (!a.deviceConfig.empty() && !readFile(a.deviceConfig, &cfg, &why)) {
    std::fprintf(stderr, "terminal-sim: cannot read device configuration '%s': %s\n",
                 a.deviceConfig.c_str(), why.c_str());
    return 2;
  }
  // Declared ahead of the lock, the devices and the world, so its destructor runs after theirs and
  // the directory goes last.
  FreshDir fresh;
  if (a.fresh) {
    std::string tmpl = (fs::temp_directory_path() / "terminal-sim-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "terminal-sim: cannot make a temporary state: %s\n",
                   std::strerror(errno));
      return 2;
    }
    fresh.path = a.stateDir = tmpl;
  }
  std::error_code ec;
  // Asked before the lock is taken, for the clean-up below: a directory that was there before this
  // run is kept when provisioning fails.
  const bool existed = fs::exists(a.stateDir, ec);
  // The lock first: a second run must not even provision the state.
  world::Options o;
  o.stateDir = a.stateDir;
  o.realtime = a.realtime;
  o.livelockWallMs = a.livelockMs;
  o.lock = state_lock::Lock::acquire(a.stateDir, error);
  if (!o.lock) {
    std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
    return 2;
  }
  // A new state directory gets a formatted flash with the factory device
  // configuration, as a terminal leaves the factory.
  if (!fs::exists(flashimg::imagePath(a.stateDir), ec)) {
    // The flash image decides, not the directory: an existing directory without an image is
    // provisioned too.
    if (!flashimg::provisionStateDir(a.stateDir, cfg, error)) {
      std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
      o.lock.reset();
      if (!existed) fs::remove_all(a.stateDir, ec);
      return 2;
    }
  } else if (!a.deviceConfig.empty()) {
    std::fprintf(stderr, "terminal-sim: state directory exists, --device-config ignored\n");
  }
  // Set before either path below makes a World and powers it on.
  board::firmwareEntry = fw_main;
  if (!a.script.empty()) return runScript(a, script, o);
  world::Devices devices;
  world::World w(o);
  if (!w.error().empty()) {
    std::fprintf(stderr, "terminal-sim: %s\n", w.error().c_str());
    return 2;
  }
  devices.attachTo(w);
  if (a.hostLine) devices.host().line = *a.hostLine;
  // Declared after the devices and the world it refers to, so it is destroyed before them.
  std::unique_ptr<sim::usb::UsbPtys> usb;
  if (a.usbPty) {
    usb = sim::usb::UsbPtys::open(w, devices.get<sim::usb::UsbHost>("usb"), &error);
    if (!usb) {
      std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
      return 2;
    }
  }
  return Session(a, w, devices).run();
}
