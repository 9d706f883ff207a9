#include "platform/net/socket_set.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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

namespace {

// Bytes of `fd`'s queue that its peer acknowledged out of order (SACK): they
// arrived, and wait there only for a lost packet before them. The kernel
// counts them in segments; 0 when it cannot report.
int64_t SelectivelyAckedBytes(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return static_cast<int64_t>(info.tcpi_sacked) * info.tcpi_snd_mss;
}

}  // namespace

int64_t SocketSet::UnackedBytes() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (int fd : fds_) {
    // For TCP: bytes written and not yet acknowledged, sent or not.
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0) continue;
    // A segment the peer acknowledged out of order may be shorter than the
    // largest one: never below zero.
    sum += std::max<int64_t>(0, queued - SelectivelyAckedBytes(fd));
  }
  return sum;
}

}  // namespace platform::net
