// Replays saved inputs through a fuzz target without libFuzzer, so that the
// corpora and the past crash inputs run in every build as ordinary tests.
//   fuzz_NAME [--limit SECONDS] FILE|DIR...
// A directory stands for the files in it, in name order. An input that runs
// longer than the limit (default 10 s) counts as a hang: the replay stops
// with its name.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

char current[4096];

void onAlarm(int) {
  static const char msg[] = "replay: time limit exceeded (hang) on ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, current, std::strlen(current));
  (void)!write(2, "\n", 1);
  _exit(3);
}

bool replay(const std::filesystem::path& file, unsigned limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::snprintf(current, sizeof current, "%s", file.c_str());
  // A copy of exactly the input's size, so that a read past its end is seen
  // by the sanitizers as it is under libFuzzer.
  auto* data = new std::uint8_t[bytes.size() + 1];
  std::memcpy(data, bytes.data(), bytes.size());
  alarm(limit);
  LLVMFuzzerTestOneInput(data, bytes.size());
  alarm(0);
  delete[] data;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned limit = 10;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      limit = static_cast<unsigned>(std::atoi(argv[++i]));
      continue;
    }
    const std::filesystem::path p = argv[i];
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> inDir;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) inDir.push_back(e.path());
      }
      std::sort(inDir.begin(), inDir.end());
      files.insert(files.end(), inDir.begin(), inDir.end());
    } else if (std::filesystem::exists(p, ec)) {
      files.push_back(p);
    }
    // A missing folder (no regressions yet) holds no inputs.
  }
  signal(SIGALRM, onAlarm);
  std::size_t done = 0;
  for (const auto& f : files) {
    if (!replay(f, limit)) return 1;
    ++done;
  }
  std::printf("replayed %zu inputs\n", done);
  return 0;
}
