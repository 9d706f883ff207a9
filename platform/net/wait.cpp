#include "platform/net/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::net {

CancellableWait::CancellableWait(const Context& ctx) : ctx_(ctx), efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (efd_ < 0) {
    init_errno_ = errno;
    return;
  }
  hook_ = ctx_.OnCancel([fd = efd_] {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // Only fails when the counter is already signalled.
  });
}

CancellableWait::~CancellableWait() {
  // The hook may be running: it must be gone before its eventfd is.
  ctx_.RemoveOnCancel(hook_);
  if (efd_ >= 0) close(efd_);
}

Error CancellableWait::Init() const { return efd_ < 0 ? Error::FromErrno(init_errno_, "eventfd") : Error(); }

Error CancellableWait::Wait(int fd, short events, std::optional<Clock::time_point> deadline) const {
  if (Error err = Init()) return err;
  const std::optional<Clock::time_point> ctx_deadline = ctx_.Deadline();
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        if (ctx_deadline && Clock::now() >= *ctx_deadline) return ErrDeadlineExceeded;
        return ErrIOTimeout;
      }
      // Round up: a zero timeout would spin until the deadline.
      timeout_ms =
          static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    if (fds[1].revents != 0) {
      if (Error err = ctx_.Err()) return err;
    }
    if (fds[0].revents != 0) return Error();
  }
}

}  // namespace platform::net
