#include "platform/net/socket_set.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace platform::net
