// An exclusive advisory lock on a file (flock), held for the life of the object.
//
// The kernel drops the lock when the descriptor closes, so a process that dies never leaves
// a stale lock behind. Locks are per open file description: a second FileLock on the same
// path in the same process conflicts too.
#pragma once

#include <string>

#include "common/error.hpp"

namespace corvane {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates the file when missing and locks it without waiting. Fails with
  // ErrLockHeld when another holder has it.
  [[nodiscard]] static Result<FileLock> Take(const std::string& path);

  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline const Error ErrLockHeld = Error::sentinel("locked by another process");

}  // namespace corvane
