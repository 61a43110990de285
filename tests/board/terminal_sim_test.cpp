// terminal-sim as a program: its command line and its scenario mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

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
  const std::string pass = write("pass.scn", "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect OK within 1s\n");
  const std::string fail = write("fail.scn", "expect Quenmar Orbita within 60s\nsend AT+CGMI\\r\nexpect NOPE within 1s\n");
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

}  // namespace
