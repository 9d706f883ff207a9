#include "platform/net/socket_set.h"

// The kernel's tcp_info, with the receive counters glibc's copy lacks.
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace platform::net {

void SocketSet::Add(int fd) {
  std::lock_guard lock(mu_);
  sockets_.push_back(Socket{fd});
}

void SocketSet::Remove(int fd) {
  std::lock_guard lock(mu_);
  std::erase_if(sockets_, [fd](const Socket& s) { return s.fd == fd; });
}

namespace {

bool ReadTcpInfo(int fd, tcp_info& info) {
  info = tcp_info{};
  socklen_t len = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// What the kernel says of `fd`'s sending side: the bytes written to it
// and not yet acknowledged, sent or not; of those, the ones its peer
// acknowledged out of order (SACK: they arrived, and wait there only for a
// lost packet before them, counted in segments); and all it acknowledged in
// order. False when it cannot report.
struct SendState {
  int64_t queued = 0;
  int64_t selectively_acked = 0;
  int64_t acked = 0;
  int64_t Written() const { return acked + queued; }
};

// The two calls see a segment acknowledged between them either in both
// counts or in neither: `written_high` asks for the queue first, so that
// such a segment can only raise the written figure, else it can only lower
// it. Each caller picks the side on which a count of what arrived errs low.
bool ReadSendState(int fd, SendState& state, bool written_high) {
  int queued = 0;
  tcp_info info;
  const bool read = written_high ? ioctl(fd, SIOCOUTQ, &queued) == 0 && ReadTcpInfo(fd, info)
                                 : ReadTcpInfo(fd, info) && ioctl(fd, SIOCOUTQ, &queued) == 0;
  if (!read) return false;
  state.queued = std::max(queued, 0);
  state.selectively_acked = static_cast<int64_t>(info.tcpi_sacked) * info.tcpi_snd_mss;
  state.acked = static_cast<int64_t>(info.tcpi_bytes_acked);
  return true;
}

// The memory `fd`'s received data takes in the kernel, in order or not; -1
// when unknown.
int64_t ReceiveMemory(int fd) {
  std::array<uint32_t, SK_MEMINFO_VARS> mem{};
  socklen_t len = sizeof mem;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem.data(), &len) != 0 ||
      len < sizeof(uint32_t) * (SK_MEMINFO_RMEM_ALLOC + 1)) {
    return -1;
  }
  return mem[SK_MEMINFO_RMEM_ALLOC];
}

}  // namespace

int64_t SocketSet::UnackedBytes() const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (const Socket& s : sockets_) {
    SendState state;
    if (!ReadSendState(s.fd, state, false)) continue;
    // A segment the peer acknowledged out of order may be shorter than the
    // largest one: never below zero.
    sum += std::max<int64_t>(0, state.queued - state.selectively_acked);
    sum += std::max<int64_t>(0, s.handing - (state.Written() - s.written_before));
  }
  return sum;
}

void SocketSet::Handing(int fd, int64_t bytes) {
  std::lock_guard lock(mu_);
  auto s = std::ranges::find(sockets_, fd, &Socket::fd);
  if (s == sockets_.end()) return;
  SendState state;
  if (!ReadSendState(fd, state, true)) {
    s->handing = 0;
    return;
  }
  s->handing = bytes;
  s->written_before = state.Written();
}

int64_t SocketSet::HeldBytes() {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (Socket& s : sockets_) {
    tcp_info info;
    if (!ReadTcpInfo(s.fd, info)) continue;
    const int64_t segments = info.tcpi_data_segs_in;
    const auto received = static_cast<int64_t>(info.tcpi_bytes_received);
    const int64_t out_of_order = info.tcpi_rcv_ooopack;
    // Nothing came out of order since the base (the common case, decided
    // without asking for the queue's memory), or nothing is queued at all:
    // nothing is held. The estimate starts afresh, so that short segments
    // before now (answers' headers and ends, another use of the
    // connection) never count as held.
    const bool in_order_since = out_of_order == s.base_out_of_order;
    const int64_t memory = in_order_since ? 0 : ReceiveMemory(s.fd);
    if (memory < 0) continue;
    if (memory == 0) {
      s.base_segments = segments;
      s.base_received = received;
      s.base_out_of_order = out_of_order;
      continue;
    }
    // Segments since then counted at their largest size, less the bytes
    // that came in order: what arrived behind a hole. Nothing held arrived
    // in order, so the segments that came out of order bound it too.
    const int64_t mss = info.tcpi_rcv_mss;
    const int64_t estimate = (segments - s.base_segments) * mss - (received - s.base_received);
    const int64_t bound = (out_of_order - s.base_out_of_order) * mss;
    // In order and unread: the rest of the memory holds what waits behind
    // the hole, and memory is never less than the bytes it holds.
    int in_order = 0;
    if (ioctl(s.fd, SIOCINQ, &in_order) != 0) continue;
    sum += std::clamp<int64_t>(std::min(estimate, bound), 0, std::max<int64_t>(0, memory - in_order));
  }
  return sum;
}

}  // namespace platform::net
