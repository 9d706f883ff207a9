#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

// Owns a file descriptor: closed when the owner goes, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result: close can fail on some filesystems.
  int Close() { return close(release()); }

 private:
  int fd_;
};

}  // namespace platform
