/*
 * Takes, moves and releases an flock lock by owning a single descriptor: Take opens and locks it,
 * move assignment hands it over, and closing it gives the lock up.
 */
#include "common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Take(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock needs no write access: a lock file made by another user still serves.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno before it is compared and printed.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(ErrLockHeld);
    return fail("lock {}: {}", path, std::strerror(err));
  }
  return FileLock(fd);
}

}  // namespace corvane
