#include "platform/net/socket_set.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/loopback.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// A loopback TCP connection whose receiving end reads only when asked.
struct Connection {
  Connection() {
    int port = 0;
    int listener = testsupport::ListenOnLoopback(port);
    sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
  }
  ~Connection() {
    close(sender);
    close(receiver);
  }
  // Writes until the kernel takes no more: the receiver's buffer is full
  // and the rest waits, unacknowledged, on the sender's side.
  int64_t Fill() const {
    const std::string block(64 << 10, 'x');
    int64_t written = 0;
    for (ssize_t n; (n = send(sender, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) written += n;
    return written;
  }
  void Drain() const {
    char buf[64 << 10];
    while (read(receiver, buf, sizeof buf) > 0) {
    }
  }
  int sender = -1;
  int receiver = -1;
};

TEST(SocketSetTest, SumsWhatPeersHaveNotAcknowledged) {
  Connection a, b;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  SocketSet set;
  set.Add(a.sender);
  set.Add(b.sender);
  set.Add(pipe_fds[0]);  // Not a socket: counts nothing.
  EXPECT_EQ(set.UnackedBytes(), 0);

  ASSERT_GT(a.Fill(), 0);
  const int64_t one = set.UnackedBytes();
  EXPECT_GT(one, 0);
  ASSERT_GT(b.Fill(), 0);
  EXPECT_GT(set.UnackedBytes(), one);
  set.Remove(b.sender);
  EXPECT_EQ(set.UnackedBytes(), one);

  // Once the receiver reads, the kernel sends the rest and it is acknowledged.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       set.UnackedBytes() > 0 && std::chrono::steady_clock::now() < deadline;) {
    a.Drain();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(set.UnackedBytes(), 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Data that came in order and waits unread is not held behind a hole, however
// its segments were cut (the loopback's are much shorter than its largest).
TEST(SocketSetTest, InOrderDataIsNotHeld) {
  Connection a;
  SocketSet set;
  set.Add(a.receiver);
  EXPECT_EQ(set.HeldBytes(), 0);
  ASSERT_GT(a.Fill(), 0);
  EXPECT_EQ(set.HeldBytes(), 0);
  a.Drain();
  EXPECT_EQ(set.HeldBytes(), 0);
}

// Runs `body` on a thread of its own in a new network namespace (its
// loopback up); false when namespaces are not available here.
bool InNamespace(const std::function<void()>& body) {
  bool ready = false;
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return;
    ready = true;
    body();
  });
  inside.join();
  return ready;
}

// Data that arrived behind a lost segment is held, never more than arrived,
// and no longer once the segment is resent. nftables drops the third data
// segment and every resending of it, and every acknowledgement (so that the
// sender goes on sending past the hole), until the hole is to close.
TEST(SocketSetTest, DataBehindAHoleIsHeldUntilItFills) {
  bool tried = false;
  const bool ran = InNamespace([&] {
    // No tail-loss probe: it would resend the last segment, which then
    // arrives twice and is counted twice (the kernel's counters cannot
    // tell; the estimate is then one segment above what arrived).
    if (std::system("sysctl -q -w net.ipv4.tcp_early_retrans=0") != 0) return;
    Connection c;
    if (std::system("nft -f - <<'EOF'\n"
                    "table inet hole {\n"
                    "  set lost { typeof tcp sequence; size 16; }\n"
                    "  chain in {\n"
                    "    type filter hook input priority 0;\n"
                    "    tcp flags & (syn | fin | rst) == 0 ip length <= 100 drop\n"
                    "    tcp flags & (syn | fin | rst) == 0 tcp sequence @lost drop\n"
                    "    tcp flags & (syn | fin | rst) == 0 numgen inc mod 1000000 == 2 add @lost { tcp sequence } drop\n"
                    "  }\n"
                    "}\n"
                    "EOF") != 0) {
      return;
    }
    tried = true;
    int one = 1;
    setsockopt(c.sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SocketSet set;
    set.Add(c.receiver);
    const std::string segment(1000, 'x');
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(send(c.sender, segment.data(), segment.size(), MSG_NOSIGNAL), 1000);
      std::this_thread::sleep_for(2ms);  // One segment a write.
    }
    std::this_thread::sleep_for(20ms);
    char buf[64 << 10];
    ASSERT_EQ(read(c.receiver, buf, sizeof buf), 2000);  // Up to the hole.
    const int64_t held = set.HeldBytes();
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 7000);  // The seven segments behind the hole.

    ASSERT_EQ(std::system("nft delete table inet hole"), 0);
    int64_t got = 0;
    for (auto end = std::chrono::steady_clock::now() + 10s; got < 8000 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
      for (ssize_t n; (n = read(c.receiver, buf, sizeof buf)) > 0;) got += n;
    }
    EXPECT_EQ(got, 8000);
    EXPECT_EQ(set.HeldBytes(), 0);
  });
  if (!ran || !tried) GTEST_SKIP() << "network namespaces or nftables are not available here";
}

}  // namespace
}  // namespace platform::net
