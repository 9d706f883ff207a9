#include "platform/net/socket_set.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace platform::net {

void SocketSet::Add(int fd) {
  std::lock_guard lock(mu_);
  fds_.push_back(fd);
}

void SocketSet::Remove(int fd) {
  std::lock_guard lock(mu_);
  auto it = std::find(fds_.begin(), fds_.end(), fd);
  if (it != fds_.end()) fds_.erase(it);
}

int64_t SocketSet::UnackedBytes() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (int fd : fds_) {
    // For TCP: bytes written and not yet acknowledged, sent or not.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) sum += queued;
  }
  return sum;
}

}  // namespace platform::net
