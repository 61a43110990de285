// terminal-sim as a program: its command line and its scenario mode.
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
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string output;  // stdout and stderr
};

Result run(const std::string& args) {
  const std::string cmd = std::string(TERMINAL_SIM) + " " + args + " 2>&1 </dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  Result r{-1, {}};
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class TerminalSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orbita-tsim-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(TerminalSim, BadCommandLinesGetOneLineErrors) {
  struct Case {
    std::string args;
    std::string message;
  };
  const std::string badLine = write("bad.scn", "wait 1s\n# fine\nexpect OK within\n");
  const Case cases[] = {
      {"--frobnicate", "terminal-sim: unknown option '--frobnicate' (see --help)\n"},
      {"--speed warp", "terminal-sim: --speed is realtime or fast, not 'warp' (see --help)\n"},
      {"--state", "terminal-sim: --state needs a value (see --help)\n"},
      {"--script " + dir_ + "/missing.scn --state " + dir_ + "/s1",
       "terminal-sim: cannot read script '" + dir_ + "/missing.scn'\n"},
      // A directory opens like a file but reads as nothing: an empty script
      // that would pass.
      {"--script " + dir_ + " --state " + dir_ + "/s3",
       "terminal-sim: cannot read script '" + dir_ + "'\n"},
      {"--device-config " + dir_ + " --script " + badLine + " --state " + dir_ + "/s4",
       "terminal-sim: cannot read device configuration '" + dir_ + "'\n"},
      {"--script " + badLine + " --state " + dir_ + "/s2",
       "terminal-sim: " + badLine + ": line 3: expect: expected '... within DURATION'\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.output, c.message) << c.args;
  }
}

TEST_F(TerminalSim, ScenarioExitStatusSaysWhetherEveryExpectationHeld) {
  const std::string pass =
      write("pass.scn", "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect OK within 1s\n");
  const std::string fail = write(
      "fail.scn", "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect NOPE within 1s\n");
  const Result a = run("--script " + pass + " --state " + dir_ + "/a");
  const Result b = run("--script " + pass + " --state " + dir_ + "/b");
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(a.output, b.output) << "two fast runs print the same transcript";
  EXPECT_NE(a.output.find("] < +CGMI: Quenmar Orbita"), std::string::npos) << a.output;
  const Result f = run("--script " + fail + " --state " + dir_ + "/c");
  EXPECT_EQ(f.status, 1) << f.output;
  EXPECT_NE(f.output.find("scenario: FAILED"), std::string::npos) << f.output;
  // The inputs of a run are kept as a scenario that replays them.
  std::ifstream log(dir_ + "/a/last-run.scenario");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("send AT+CGMI\\r"), std::string::npos) << text;
  const Result replay = run("--script " + dir_ + "/a/last-run.scenario --state " + dir_ + "/d");
  EXPECT_EQ(replay.status, 0) << replay.output;
}

// Reads `fd` until `text` has come (true) or a few seconds of wall time have
// passed: the program under test runs on its own clock.
bool readUntil(int fd, const std::string& text, std::string* got) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got->find(text) != std::string::npos;
    got->append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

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

TEST_F(TerminalSim, HostPortOnThisTerminalShowsOneReplyLinePerCarriageReturn) {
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
  EXPECT_TRUE(readUntil(master, "Ctrl-] quits", &got)) << got;
  EXPECT_TRUE(readUntil(master, "Quenmar Orbita", &got)) << got;
  const std::string cmd = "AT+CGMI\r";
  ASSERT_EQ(::write(master, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  EXPECT_TRUE(readUntil(master, "+CGMI: Quenmar Orbita\r\nOK\r\n", &got)) << got;
  const char quit = 0x1D;
  ASSERT_EQ(::write(master, &quit, 1), 1);
  EXPECT_EQ(waitExit(pid), 0);
  close(master);
}

TEST_F(TerminalSim, HostPortOnAPseudoTerminalKeepsOutputUntilSomeoneReads) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  const std::string state = dir_ + "/p";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], 2);
    close(err[0]);
    execl(TERMINAL_SIM, "terminal-sim", "--speed", "fast", "--host-pty", "--state", state.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string diag;
  ASSERT_TRUE(readUntil(err[0], "\n", &diag)) << diag;
  const std::size_t at = diag.find("/dev/");
  ASSERT_NE(at, std::string::npos) << diag;
  const std::string path = diag.substr(at, diag.find(' ', at) - at);
  // By now the start-up banner has gone out with no one listening.
  EXPECT_TRUE(readUntil(err[0], "boot 1", &diag)) << diag;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  std::string got;
  EXPECT_TRUE(readUntil(fd, "Quenmar Orbita", &got)) << got;
  const std::string cmd = "AT+CGMI\r";
  ASSERT_EQ(::write(fd, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  EXPECT_TRUE(readUntil(fd, "+CGMI: Quenmar Orbita\rOK\r", &got)) << got;
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 0);
  close(fd);
  close(err[0]);
}

}  // namespace
