// terminal-sim as a program: its command line, its scenario mode, the state
// directory's lock, and the interactive modes driven through a pty as a
// user's terminal or a serial client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A status of -1 means there was no exit code to report: the shell could not be started, or it
// ended by a signal. Otherwise it is the exit code, 0 to 255.
struct Result {
  int status;
  std::string output;  // stdout and stderr
};

// Runs a command line through the shell; `input` is its standard input.
Result shell(const std::string& cmd, const std::string& input = "/dev/null") {
  // popen captures standard output alone, so stderr is sent into the same pipe and messages keep
  // their place among the output. Both `cmd` and `input` go to the shell unquoted: a path with a
  // space in it would split into two words.
  std::FILE* p = popen((cmd + " 2>&1 <" + input).c_str(), "r");
  Result r{-1, {}};
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // Reading has to reach end of file before pclose, which waits for the command: one that still
  // had output to write could otherwise block on a full pipe or lose its last lines.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Result run(const std::string& args, const std::string& input = "/dev/null") {
  return shell(std::string(TERMINAL_SIM) + " " + args, input);
}

// A file that cannot be opened gives an empty string, so callers see a missing file as a failed
// search for its text.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A final newline adds no empty line: "a\nb\n" gives two entries. Carriage returns stay in the
// lines, since '\n' is the sole separator.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test gets its own new directory for scripts, state and links, and it is removed with all
// its contents afterwards. Tests can therefore reuse names such as "/s" without meeting one
// another's state.
class TerminalSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orbita-tsim-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path reaches another process.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// The doubled backslash puts a backslash and an r into the script, leaving the escape for
// terminal-sim to interpret. The \n here is a real line end of the script.
const std::string kIdentity =
    "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect OK within 1s\n";

// The whole output is compared, not searched, so a second line or a stray warning fails a case as
// well. The state directory is one path shared by the cases, which works because each case must
// leave it uncreated.
TEST_F(TerminalSim, BadCommandLinesGetOneLineErrorsAndLeaveNoStateBehind) {
  struct Case {
    std::string args;
    std::string message;
  };
  const std::string badLine = write("bad.scn", "wait 1s\n# fine\nexpect OK within\n");
  const std::string good = write("good.scn", "wait 1s\n");
  const std::string notJson = write("device.cfg", "{\"serial\": ");
  const std::string state = dir_ + "/state";
  const Case cases[] = {
      {"--frobnicate", "terminal-sim: unknown option '--frobnicate' (see --help)\n"},
      {"--speed warp", "terminal-sim: --speed is realtime or fast, not 'warp' (see --help)\n"},
      {"--state", "terminal-sim: --state needs a value (see --help)\n"},
      {"--fresh --state " + state,
       "terminal-sim: --fresh and --state do not go together (see --help)\n"},
      {"--wait-client --state " + state,
       "terminal-sim: --wait-client needs --host-pty (see --help)\n"},
      {"--pty-link x --state " + state, "terminal-sim: --pty-link needs --host-pty (see --help)\n"},
      {"--host-line 12 --state " + state,
       "terminal-sim: --host-line is BAUD[,PARITY,STOP] (bad baud rate '12') (see --help)\n"},
      {"--host-line 9600,X,1 --state " + state,
       "terminal-sim: --host-line is BAUD[,PARITY,STOP] (parity is N, E or O) (see --help)\n"},
      {"--script " + good + " --echo --state " + state,
       "terminal-sim: --echo and --crlf are for the terminal, not for --script (see --help)\n"},
      {"--script " + dir_ + "/missing.scn --state " + state,
       "terminal-sim: cannot read script '" + dir_ + "/missing.scn': No such file or directory\n"},
      // A directory opens like a file but reads as nothing: an empty script
      // that would pass.
      {"--script " + dir_ + " --state " + state,
       "terminal-sim: cannot read script '" + dir_ + "': Is a directory\n"},
      {"--device-config " + dir_ + " --script " + good + " --state " + state,
       "terminal-sim: cannot read device configuration '" + dir_ + "': Is a directory\n"},
      {"--device-config " + notJson + " --script " + good + " --state " + state,
       "terminal-sim: device configuration is not a JSON object\n"},
      {"--script " + badLine + " --state " + state,
       "terminal-sim: " + badLine + ": line 3: expect: expected '... within DURATION'\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    // Status 2 is for a run that could not begin; a scenario that ran and failed exits with 1, as
    // ScenarioExitStatusAndAReplayOfTheLastRun checks.
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.output, c.message) << c.args;
    EXPECT_FALSE(fs::exists(state)) << c.args;
  }
}

TEST_F(TerminalSim, EveryProgramHasHelpAndVersion) {
  const std::pair<std::string, std::string> programs[] = {
      {TERMINAL_SIM, "terminal-sim"}, {FLASHFS, "flashfs"}, {FWTAG, "fwtag"}};
  for (const auto& [path, name] : programs) {
    const Result help = shell(path + " --help");
    EXPECT_EQ(help.status, 0) << name;
    // rfind with position 0 tries index 0 alone, so this asks whether the text starts with "usage:
    // " and the name.
    EXPECT_EQ(help.output.rfind("usage: " + name, 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
    const Result version = shell(path + " --version");
    EXPECT_EQ(version.status, 0) << name;
    // regex_match must cover the entire output: "fwtag 1.2.3\n" passes, and anything before or
    // after it does not.
    EXPECT_TRUE(std::regex_match(version.output, std::regex(name + " [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.output;
  }
  // Each option of terminal-sim has its line.
  const Result help = run("--help");
  for (const char* opt :
       {"--state", "--fresh", "--speed", "--host-pty", "--wait-client", "--pty-link", "--script",
        "--host-line", "--echo", "--crlf", "--livelock-ms", "--device-config"}) {
    // The newline and two spaces tie the match to the start of an option's own line, so a mention
    // inside another option's description does not count.
    EXPECT_NE(help.output.find(std::string("\n  ") + opt), std::string::npos) << opt;
  }
}

// What a replay must reproduce: the transcript without the expectations.
std::string withoutExpectations(const std::string& transcript) {
  std::string out;
  for (const auto& l : lines(transcript)) {
    // Two kinds of line go: stamped ones whose action is an expectation, and the closing
    // "scenario: " verdict. The stamps of the remaining lines are kept, so comparing two results
    // compares their times too.
    if (l.find("] expect") != std::string::npos || l.rfind("scenario: ", 0) == 0) continue;
    out += l + "\n";
  }
  return out;
}

// Three runs, each with its own state directory: one that passes, one that fails in its last
// expectation, and a replay of the first from the log it left. The replay needs a new directory to
// start from the same conditions as the run it repeats.
TEST_F(TerminalSim, ScenarioExitStatusAndAReplayOfTheLastRun) {
  const std::string pass = write("pass.scn", kIdentity);
  // The script differs from kIdentity in its last expectation alone, so the exit status 1 comes
  // from that and not from the boot or the command.
  const std::string fail = write(
      "fail.scn", "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect NOPE within 1s\n");
  const Result a = run("--script " + pass + " --state " + dir_ + "/a");
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_NE(a.output.find("] < +CGMI: Quenmar Orbita"), std::string::npos) << a.output;
  const Result f = run("--script " + fail + " --state " + dir_ + "/c");
  EXPECT_EQ(f.status, 1) << f.output;
  EXPECT_NE(f.output.find("scenario: FAILED"), std::string::npos) << f.output;
  // The inputs of a run are kept as a scenario that replays them up to the
  // moment the run stopped: the last reply is in the replay too.
  const std::string log = slurp(dir_ + "/a/last-run.scenario");
  EXPECT_NE(log.find("send AT+CGMI\\r"), std::string::npos) << log;
  EXPECT_NE(log.find("# the run stopped at"), std::string::npos) << log;
  const Result replay = run("--script " + dir_ + "/a/last-run.scenario --state " + dir_ + "/d");
  EXPECT_EQ(replay.status, 0) << replay.output;
  EXPECT_NE(replay.output.find("] < OK"), std::string::npos) << replay.output;
  // The log holds inputs without the expectations, so these are taken out of both transcripts
  // before they are compared.
  EXPECT_EQ(withoutExpectations(replay.output), withoutExpectations(a.output));
}

// Both runs start from nothing and must agree byte for byte, time stamps included. That holds only
// if no wall-clock time or temporary path gets into the transcript.
TEST_F(TerminalSim, FreshRunsFromStandardInputPrintTheSameTranscript) {
  const std::string script = write("id.scn", kIdentity);
  const std::string tmp = dir_ + "/tmp";
  fs::create_directory(tmp);
  // The assignment in front of the command sets TMPDIR for that command alone. It points the
  // temporary state to a directory the test can inspect, and "--script -" takes the script from
  // the input that shell() redirects.
  const std::string cmd = "TMPDIR=" + tmp + " " + TERMINAL_SIM + " --fresh --script -";
  const Result a = shell(cmd, script);
  const Result b = shell(cmd, script);
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(a.output, b.output);
  EXPECT_NE(a.output.find("] < +CGMI: Quenmar Orbita"), std::string::npos) << a.output;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary state is removed";
}

// Lines that do not begin with '[' are passed over. stod stops at the first character that is not
// part of the number, so "[1.25] < OK" gives 1.25. Equal stamps are in order; a smaller one than
// the last is not.
bool stampsInOrder(const std::string& transcript) {
  double last = 0;
  for (const auto& l : lines(transcript)) {
    if (l.empty() || l[0] != '[') continue;
    const double t = std::stod(l.substr(1));
    if (t < last) return false;
    last = t;
  }
  return true;
}

TEST_F(TerminalSim, TranscriptShowsEveryActionInTimeOrderAndEndsACutLine) {
  // The first expectation is met by the banner's first word, so the power goes off while the rest
  // of the line is still to come. The later wait for the serial number, carriage return included,
  // lets the second boot finish its banner before the other actions start.
  const std::string script = write("actions.scn",
                                   "expect Quenmar within 60s  # mid-banner\n"
                                   "power off\n"
                                   "wait 100ms\n"
                                   "power on\n"
                                   "expect Serial Number: SIM.0000.0001\\r within 60s\n"
                                   "pin F12 high\n"
                                   "host-line 9600 N 1\n"
                                   "send AT+CGMI\\r\n"
                                   "uart-error framing\n"
                                   "wait 500ms\n"
                                   "host-line 115200 N 1\n"
                                   "send AT+CGMI\\r\n"
                                   "expect OK within 1s\n");
  const Result r = run("--fresh --script " + script);
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* action :
       {"world: power off", "world: power on", "world: pin F12 high", "world: host-line 9600 N 1",
        "world: uart-error framing", "world: host-line 115200 N 1"}) {
    // The text between "] " and the newline must be the action exactly, so a longer line that
    // merely begins with it does not match.
    EXPECT_NE(r.output.find(std::string("] ") + action + "\n"), std::string::npos) << action;
  }
  EXPECT_TRUE(stampsInOrder(r.output)) << r.output;
  // The banner cut by power off ends its own line.
  bool cut = false;
  for (const auto& l : lines(r.output)) {
    // The two searches differ only when a line holds the word twice, as it would if the banner of
    // the second boot were joined to the cut one. Lines without the word give npos for both and
    // pass.
    EXPECT_EQ(l.find("Quenmar"), l.rfind("Quenmar")) << l;
    if (l.find("< ") != std::string::npos && l.find("Quenmar") != std::string::npos &&
        l.find("Version") == std::string::npos)
      cut = true;
  }
  EXPECT_TRUE(cut) << r.output;
}

TEST_F(TerminalSim, ADayLongWaitPassesOnTwoCores) {
  // The probe sets the same affinity as the real run, so the test is skipped where taskset is
  // absent and also where these two cores cannot be had.
  if (shell("taskset -c 0,1 true").status != 0) GTEST_SKIP() << "no taskset";
  // An idle day: the receivers stay dark (a day of them streaming is the
  // GNSS day benchmark's, bench/gnss).
  const std::string script = write("day.scn",
                                   "receiver stl off\n"
                                   "receiver m10 off\n"
                                   "expect Quenmar Orbita within 60s\n"
                                   "wait 24h\n"
                                   "send AT+CGMI\\r\n"
                                   "expect +CGMI: Quenmar Orbita\\rOK\\r within 2s\n");
  // taskset precedes the program and passes on its exit status, so the check below still sees that
  // of terminal-sim. The 24 hours pass on the simulated clock.
  const Result r =
      shell("taskset -c 0,1 " + std::string(TERMINAL_SIM) + " --fresh --script " + script);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("scenario: passed"), std::string::npos) << r.output;
}

// ---- interactive runs ----

// Reads `fd` until `text` has come (true) or some seconds of wall time have
// passed: the program under test runs on its own clock.
bool readUntil(int fd, const std::string& text, std::string* got, int seconds = 20) {
  // The limit is on the steady clock, so setting the system time during a test neither shortens
  // nor extends it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The search covers all of `got`, including what earlier calls left there: text that has already
  // come returns true without a read. Callers that need a new occurrence must clear or trim `got`
  // first.
  while (got->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to check the limit even when nothing
    // arrives. A timeout and an interrupted poll are treated alike: try again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file or a read error ends the wait before the limit. On Linux a pty master reports
    // the error EIO once the program on the other side has gone.
    if (n <= 0) return got->find(text) != std::string::npos;
    got->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Polls 200 times at 50 ms, about 10 seconds, so a program that hangs cannot hang the test. It
// returns the exit code, -1 for an end by signal, or -2 if the process had to be killed here. In
// each of these cases the process has been reaped and its pid must not be used again.
int waitExit(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

// ASSERT_ macros return from the current function and so need one that returns void. A short write
// ends this function and marks the test as failed, but the caller carries on.
void send(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// terminal-sim with its standard input on a pipe (the monitor with
// --host-pty) and its messages on another.
struct Child {
  // A positive pid means the destructor still has a process to kill and reap. Whoever reaps it
  // elsewhere sets this back to -1, or the destructor could signal an unrelated process that was
  // given the same number.
  pid_t pid = -1;
  int in = -1;   // its standard input
  int err = -1;  // its stderr and stdout
  // Grows with each call of says(), so a message that came earlier is still found and ptyPath()
  // can look back for the port.
  std::string said;

  explicit Child(const std::vector<std::string>& args) {
    int i[2], e[2];
    if (pipe(i) != 0 || pipe(e) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      // Stdout and stderr share one pipe, which keeps their messages in the order written.
      dup2(e[1], 1);
      dup2(e[1], 2);
      // If the child kept the write end of its own input pipe, it would not see end of file when
      // the parent closes its end.
      close(i[1]);
      close(e[0]);
      std::vector<char*> argv{const_cast<char*>(TERMINAL_SIM)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // execv returns only if it failed. _exit then leaves without running the exit handlers or
      // flushing the buffers copied from the test process, and 127 is the code shells use for a
      // command that cannot be found.
      execv(TERMINAL_SIM, argv.data());
      _exit(127);
    }
    // The parent gives up the child's ends. With the write end of the output pipe still open here,
    // reading `err` would not reach end of file after the child has exited.
    close(i[0]);
    close(e[1]);
    in = i[1];
    err = e[0];
  }
  // Catches the child that a failed ASSERT leaves running. SIGKILL gives it no chance to clean up,
  // so tests that check for leftovers end it through stop() or a quit command first.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(in);
    close(err);
  }
  bool says(const std::string& text) { return readUntil(err, text, &said); }
  // SIGINT asks for an orderly end, so the exit code is the program's own. waitExit has reaped the
  // process by the time pid is reset.
  int stop() {
    kill(pid, SIGINT);
    const int rc = waitExit(pid);
    pid = -1;
    return rc;
  }
  // The pty path from "host serial port on /dev/pts/N".
  std::string ptyPath() {
    // Works on what has been read so far, so a says() for a later message must come first. "host
    // serial port on /dev/pts/7\n" gives "/dev/pts/7"; without such a path the result is empty.
    const std::size_t at = said.find("/dev/pts/");
    return at == std::string::npos ? "" : said.substr(at, said.find_first_of(" \n", at) - at);
  }
};

void setSpeed(int fd, speed_t speed) {
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Without raw mode the pty's line discipline would echo the board's bytes back to it and turn
  // their carriage returns into newlines, and the exact replies could not be matched.
  cfmakeraw(&t);
  cfsetspeed(&t, speed);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

// While one terminal runs on a state directory, a second terminal, a writer and a reader are each
// turned away with the holder's pid. After the holder stops, the same write succeeds and the log
// of its run can be read.
TEST_F(TerminalSim, StateInUseIsRefusedWithItsHolderAndNothingIsLost) {
  const std::string state = dir_ + "/s";
  Child first({"--host-pty", "--speed", "fast", "--state", state});
  ASSERT_TRUE(first.says("boot 1")) << first.said;
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  const int client = open(first.ptyPath().c_str(), O_RDWR | O_NOCTTY);
  std::string banner;
  ASSERT_TRUE(readUntil(client, "Serial Number", &banner)) << banner;
  const std::string refusal =
      "state " + state + " is in use by pid " + std::to_string(first.pid) + "\n";
  const std::string local = write("note.txt", "hello from the bench\n");
  const std::string flashfs = std::string(FLASHFS) + " --state " + state;

  const Result second = run("--script " + write("id.scn", kIdentity) + " --state " + state);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.output, "terminal-sim: " + refusal);
  const Result put = shell(flashfs + " put " + local + " /note.txt");
  // The refusal text is shared, but the exit status is each program's own: 2 from terminal-sim, 1
  // from flashfs.
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(put.output, "flashfs: " + refusal);
  EXPECT_EQ(shell(flashfs + " cat /appLog.log").output, "flashfs: " + refusal)
      << "a reader is refused too: the running terminal writes the image";

  // The holder must have exited before flashfs is tried again, and the status 0 shows that it
  // ended in order rather than by the signal.
  ASSERT_EQ(first.stop(), 0) << first.said;
  close(client);
  const Result later = shell(flashfs + " put " + local + " /note.txt");
  EXPECT_EQ(later.status, 0) << later.output;
  EXPECT_EQ(shell(flashfs + " cat /note.txt").output, "hello from the bench\n");
  const Result log = shell(flashfs + " cat /appLog.log");
  EXPECT_EQ(log.status, 0) << log.output;
  EXPECT_NE(log.output.find("Restart reason"), std::string::npos) << log.output;
}

TEST_F(TerminalSim, FlashfsFormatKeepsTheFactoryFiles) {
  const std::string state = dir_ + "/s";
  // A short run creates the state and its flash image, with the factory files and the log that the
  // steps below look for.
  ASSERT_EQ(run("--script " + write("w.scn", "wait 3s\n") + " --state " + state).status, 0);
  const std::string flashfs = std::string(FLASHFS) + " --state " + state;
  // Kept for comparison: after a plain format the file must have the same contents, not merely
  // exist. With --all it goes too, and listing it then fails with status 1.
  const std::string device = shell(flashfs + " cat /device.fac").output;
  ASSERT_NE(device.find('{'), std::string::npos) << device;
  ASSERT_EQ(shell(flashfs + " format").status, 0);
  const Result ls = shell(flashfs + " ls /");
  EXPECT_NE(ls.output.find("device.cfg"), std::string::npos) << ls.output;
  EXPECT_EQ(ls.output.find("appLog.log"), std::string::npos) << ls.output;
  EXPECT_EQ(shell(flashfs + " cat /device.fac").output, device);
  ASSERT_EQ(shell(flashfs + " format --all").status, 0);
  EXPECT_EQ(shell(flashfs + " ls /device.fac").status, 1);
}

// The terminal's host port configured for 9600 baud (user configuration on
// the flash), as a user may have left it.
std::string stateAt9600(const std::string& dir, const std::string& scratch) {
  const std::string state = dir + "/s9600";
  // The run comes first because it creates the state that flashfs then writes into. The
  // configuration is put there after that run has ended, so the next start on this state is the
  // first to read it.
  run("--script " + scratch + " --state " + state);
  std::ofstream(dir + "/user.cfg")
      << R"({"Serial": {"Enabled": true, "mode": "RS232", "baud": 9600, "parity": "NONE", )"
      << R"("bits": 8, "stop": 1}})";
  shell(std::string(FLASHFS) + " --state " + state + " put " + dir + "/user.cfg /user.cfg");
  return state;
}

TEST_F(TerminalSim, OnThisTerminalEchoCrlfMonitorAndHostLine) {
  const std::string state = stateAt9600(dir_, write("w.scn", "wait 1s\n"));
  int master = -1;
  // The child gets the pty as its standard input, output and error and as its controlling
  // terminal. The test holds the master side: what it writes is typed, what it reads is on the
  // screen.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The list is variadic, so the closing null needs the cast to be passed as a char pointer.
    // Parity and stop bits are left out of --host-line; the log checked at the end has them as "N
    // 1".
    execl(TERMINAL_SIM, "terminal-sim", "--speed", "fast", "--state", state.c_str(), "--echo",
          "--crlf", "--host-line", "9600", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string got;
  EXPECT_TRUE(readUntil(master, "Ctrl-] monitor", &got)) << got;
  EXPECT_TRUE(readUntil(master, "Serial Number: SIM.0000.0001\r\n", &got)) << got;
  send(master, "AT+CGMI\r");
  // Typed text shows, and each reply line ends in CR LF.
  EXPECT_TRUE(readUntil(master, "AT+CGMI\r\n+CGMI: Quenmar Orbita\r\nOK\r\n", &got)) << got;
  const char monitor = 0x1D;
  struct Command {
    const char* line;
    std::vector<const char*> shows;  // in this order, after the command
  };
  // The order matters, as the boot counter runs through the whole table: the start was boot 1, the
  // reset makes it 2 and the power cycle 3.
  const Command commands[] = {
      // The external supply stays on: low would reboot the terminal within a second.
      {"pin F12 high", {"world: pin F12 high"}},
      {"time", {" since the start, world clock "}},
      {"threads", {"board: threads:", "userSerialTask"}},
      {"fault nothing", {"monitor: fault: unknown fault 'nothing'"}},
      {"expect OK within 1s", {"the monitor takes inputs only"}},
      {"reset", {"world: reset", "pin reset, boot 2", "Serial Number"}},
      {"power off", {"world: power off"}},
      {"power on", {"power on, boot 3", "Serial Number"}},
  };
  for (const auto& c : commands) {
    // Drops the output of earlier commands, so that a "Serial Number" from the previous boot
    // cannot stand in for the new one.
    got.clear();
    send(master, std::string(1, monitor) + c.line + "\r");
    for (const char* text : c.shows) {
      EXPECT_TRUE(readUntil(master, text, &got)) << c.line << ": " << text << "\n" << got;
      // Cuts the output just after the match, so the next text has to come later. This is what
      // enforces the order given in the table.
      got.erase(0, got.find(text) + std::strlen(text));
    }
  }
  // The monitor key pressed twice ends the program, with status 0.
  send(master, std::string(1, monitor) + std::string(1, monitor));
  EXPECT_EQ(waitExit(pid), 0);
  close(master);
  // The monitor's actions are inputs of the run, kept for a replay.
  const std::string log = slurp(state + "/last-run.scenario");
  for (const char* line : {"host-line 9600 N 1\n", "send AT+CGMI\\r\n", "pin F12 high\n", "reset\n",
                           "power off\n", "power on\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  // Queries change nothing in the run and are left out of the log. The search is for the bare
  // word, so it must not occur anywhere in the file, comments included.
  EXPECT_EQ(log.find("time"), std::string::npos) << log;
}

TEST_F(TerminalSim, WithoutCrlfTheBoardsBytesPassUnchanged) {
  int master = -1;
  const std::string state = dir_ + "/t";
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(TERMINAL_SIM, "terminal-sim", "--speed", "fast", "--state", state.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string got;
  EXPECT_TRUE(readUntil(master, "Serial Number", &got)) << got;
  send(master, "AT+CGMI\r");
  EXPECT_TRUE(readUntil(master, "+CGMI: Quenmar Orbita\rOK\r", &got)) << got;
  // Checked after the reply has come, by which time an echo of the typed command would be in `got`
  // as well.
  EXPECT_EQ(got.find("AT+CGMI"), std::string::npos) << "no local echo: " << got;
  send(master, "\x1D\x1D");
  EXPECT_EQ(waitExit(pid), 0);
  close(master);
}

TEST_F(TerminalSim, PtyWaitsForItsClientUnderALinkAndFollowsItsBaudRate) {
  const std::string state = stateAt9600(dir_, write("w.scn", "wait 1s\n"));
  const std::string link = dir_ + "/host-port";
  Child sim(
      {"--host-pty", "--speed", "fast", "--wait-client", "--pty-link", link, "--state", state});
  ASSERT_TRUE(sim.says("waiting for a client")) << sim.said;
  EXPECT_EQ(fs::read_symlink(link).string(), sim.ptyPath());
  // Here the timeout is the expected result: the test spends one second to see that the boot does
  // not begin without a client.
  EXPECT_FALSE(readUntil(sim.err, "boot 1", &sim.said, 1)) << "held until a client opens";
  // A client like picocom: opens, sets its line and flushes.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << link;
  setSpeed(fd, B9600);
  tcflush(fd, TCIOFLUSH);
  std::string got;
  EXPECT_TRUE(readUntil(fd, "Quenmar Orbita", &got)) << "the banner is not lost: " << got;
  EXPECT_TRUE(sim.says("world: host-line 9600 N 1")) << sim.said;
  send(fd, "AT+CGMI\r");
  EXPECT_TRUE(readUntil(fd, "+CGMI: Quenmar Orbita\rOK\r", &got)) << got;
  // Monitor commands on terminal-sim's own input.
  send(sim.in, "threads\n");
  EXPECT_TRUE(sim.says("board: threads:")) << sim.said;
  // Makes the serial number below come from the banner of boot 2, not from the one already read.
  got.clear();
  send(sim.in, "reset\n");
  EXPECT_TRUE(sim.says("pin reset, boot 2")) << sim.said;
  EXPECT_TRUE(readUntil(fd, "Serial Number: SIM.0000.0001", &got)) << got;
  // The client's line changes: so does the host's, and 115200 is garbage
  // to a terminal at 9600.
  setSpeed(fd, B115200);
  send(fd, "AT+CGMI\r");
  EXPECT_TRUE(sim.says("world: host-line 115200 N 1")) << sim.said;
  send(sim.in, "quit\n");
  EXPECT_EQ(waitExit(sim.pid), 0) << sim.said;
  // waitExit has reaped the process, so the destructor must not signal this pid.
  sim.pid = -1;
  close(fd);
  // symlink_status looks at the link itself. A plain exists() follows it and would also be false
  // for a link left behind whose pty has gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the pty";
}

TEST_F(TerminalSim, AnInterruptedFreshRunFailsAndLeavesNoState) {
  const std::string tmp = dir_ + "/tmp";
  fs::create_directory(tmp);
  // Child has no parameter for the environment, so the variable is set in the test process for the
  // fork to inherit, and removed right after so that later tests do not see it.
  setenv("TMPDIR", tmp.c_str(), 1);
  Child sim({"--fresh", "--script", write("long.scn", "wait 1000h\n")});
  unsetenv("TMPDIR");
  // The interrupt must reach a run in progress, so the test waits for the simulated power to come
  // on first.
  ASSERT_TRUE(sim.says("world: power on")) << sim.said;
  EXPECT_EQ(sim.stop(), 1);
  // The process is gone by now, but the pipe still holds its last messages until they are read.
  // The result is left to the stricter check below, which wants both lines together.
  readUntil(sim.err, "scenario: FAILED", &sim.said, 5);
  EXPECT_NE(sim.said.find("scenario: interrupted\nscenario: FAILED\n"), std::string::npos)
      << sim.said;
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(TerminalSim, PtyKeepsOutputUntilSomeoneReads) {
  Child sim({"--host-pty", "--speed", "fast", "--state", dir_ + "/p"});
  // By now the start-up banner has gone out with no one listening.
  ASSERT_TRUE(sim.says("boot 1")) << sim.said;
  // The port is first opened after the boot message, so a banner read from it shows that the
  // earlier output was held for the client.
  const int fd = open(sim.ptyPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << sim.said;
  std::string got;
  EXPECT_TRUE(readUntil(fd, "Quenmar Orbita", &got)) << got;
  send(fd, "AT+CGMI\r");
  EXPECT_TRUE(readUntil(fd, "+CGMI: Quenmar Orbita\rOK\r", &got)) << got;
  EXPECT_EQ(sim.stop(), 0);
  close(fd);
}

}  // namespace
