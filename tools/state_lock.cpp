#include "state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace state_lock {
namespace {

// The holder writes its pid just after taking the lock; a refused user may
// look in between, so it reads again for a moment before giving up on it.
std::string holderPid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string text(buf, static_cast<std::size_t>(n));
      text = text.substr(0, text.find('\n'));
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
    }
    usleep(10 * 1000);
  }
  return {};
}

}  // namespace

std::unique_ptr<Lock> Lock::acquire(const std::string& dir, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    error = "cannot use state directory " + dir + (ec ? ": " + ec.message() : "");
    return nullptr;
  }
  const std::string path = (std::filesystem::path(dir) / "lock").string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot lock state " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string pid = holderPid(fd);
      error = "state " + dir + " is in use by " + (pid.empty() ? "another program" : "pid " + pid);
    } else {
      error = "cannot lock state " + dir + ": " + std::strerror(err);
    }
    close(fd);
    return nullptr;
  }
  // The pid first, then the length: a reader never sees an empty file here.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ftruncate(fd, static_cast<off_t>(pid.size())) != 0) {
    error = "cannot lock state " + dir + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Lock>(new Lock(fd));
}

Lock::~Lock() {
  close(fd_);
}

}  // namespace state_lock
