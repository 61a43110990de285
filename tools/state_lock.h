// One user at a time on a board state directory. terminal-sim (its world and
// every board process it forks) and flashfs hold an advisory lock on
// DIR/lock while they use the directory; a second user is refused with one
// line naming the holder, instead of two writers mixing their blocks.
#pragma once

#include <memory>
#include <string>

namespace state_lock {

class Lock {
 public:
  // Takes the lock of `dir`, making the directory when it is missing. Null,
  // with "state DIR is in use by pid N" (or why the lock could not be
  // made) in `error`, when that fails. Forked children share the lock; it
  // is released when the last of them and this object are gone.
  static std::unique_ptr<Lock> acquire(const std::string& dir, std::string& error);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace state_lock
