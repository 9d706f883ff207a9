/*
 * Runs the dialer and its connections against real sockets on loopback, so addresses, socket
 * options and error texts come from the kernel. Listener and the small socket helpers give the
 * tests the far end of a connection, which they compare with what Conn reports. Tables of cases
 * cover address splitting, settings, failures and the ways a hanging connect can end. The ICMP
 * tests need root to send a real echo; the refusal test drops the privilege in a thread of its
 * own.
 */
#include "platform/net/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on a loopback address that the test accepts from by hand.
class Listener {
 public:
  explicit Listener(int family = AF_INET, int backlog = 16) {
    int port = 0;
    fd_ = testsupport::TryListenOnLoopback(port, backlog, family);
    // A failed listen is only recorded, so that a test can choose to skip where an address family
    // is missing.
    ok_ = fd_ >= 0;
    port_ = static_cast<unsigned>(port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }
  // Accepts one connection, waiting at most a few seconds; -1 if none came.
  int Accept(std::chrono::milliseconds wait = 5s) const {
    pollfd p{fd_, POLLIN, 0};
    // Polling first keeps a test from hanging in accept when no connection comes; a wait of zero
    // only looks at what is already queued.
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  bool ok_ = true;
};

// A loopback port with nobody listening on it.
std::string ClosedPort() { return Listener().port(); }

std::string SockName(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
}

// Asked of the accepted socket, this gives the client's address as the other side sees it, an
// independent check on what Conn says about itself.
std::string PeerName(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  getpeername(fd, reinterpret_cast<sockaddr*>(&in), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
}

int GetInt(int fd, int level, int name) {
  // Stays -1 when the call fails, which matches none of the values the tests expect.
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(SplitHostPortTest, SplitsAndRejects) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* want_error;
  };
  // A null want_error marks an address that must split. Those are also joined again and must give
  // the original text, brackets and empty port included.
  const Case kCases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"example.com:", "example.com", "", nullptr},
      {":8080", "", "8080", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    auto split = SplitHostPort(c.address);
    if (c.want_error) {
      ASSERT_FALSE(split.ok());
      EXPECT_EQ(split.err().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(split.ok()) << split.err().Message();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
    EXPECT_EQ(JoinHostPort(split->first, split->second), c.address);
  }
}

TEST(DialerTest, ConnectsWithItsSettings) {
  struct Case {
    const char* name;
    std::chrono::seconds keep_alive;
    std::string local_address;
  };
  // The second case turns off keep-alive and binds a source, so each setting is seen both in use
  // and not.
  const Case kCases[] = {{"defaults", 30s, ""}, {"no keep-alive, bound source", 0s, "127.0.0.1"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Listener server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> hook_calls;
    std::string bound_at_hook;
    Dialer dialer{.keep_alive = c.keep_alive, .local_address = c.local_address};
    dialer.control = [&](const std::string& network, const std::string& address, int fd) {
      hook_calls.push_back(network + " " + address);
      bound_at_hook = SockName(fd);
      return Error();
    };
    // The kernel completes the handshake from the listener's backlog, so the dial succeeds before
    // the test calls Accept.
    auto conn = dialer.DialContext(Context::Background(), "127.0.0.1:" + server.port());
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    int fd = (*conn)->fd();

    // Exactly one entry: the hook runs once for the single address tried.
    EXPECT_EQ(hook_calls, std::vector<std::string>{"tcp4 127.0.0.1:" + server.port()});
    // The source address is bound before the hook sees the socket.
    if (c.local_address.empty()) {
      EXPECT_EQ(bound_at_hook, "0.0.0.0:0");
    } else {
      // A port other than 0 shows that bind had already happened, since the kernel picks the port
      // at that point.
      EXPECT_NE(bound_at_hook, "127.0.0.1:0");
      EXPECT_EQ(bound_at_hook.rfind("127.0.0.1:", 0), 0u) << bound_at_hook;
    }
    bool keep_alive = c.keep_alive > 0s;
    EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), keep_alive ? 1 : 0);
    if (keep_alive) {
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
      EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
    }
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads and writes must block";
    // Close-on-exec keeps the socket from leaking into programs the process starts.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    int peer = server.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1:" + server.port());
    EXPECT_EQ((*conn)->LocalAddr(), PeerName(peer));
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the write
    // succeeded.
    EXPECT_FALSE((*conn)->Write("ping"));
    char buf[16];
    ASSERT_EQ(read(peer, buf, sizeof buf), 4);
    ASSERT_EQ(write(peer, "pong", 4), 4);
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    EXPECT_EQ(std::string(buf, *n), "pong");
    close(peer);
  }
}

TEST(DialerTest, ConnectsOverIPv6AndByName) {
  Listener v6(AF_INET6);
  // Hosts without IPv6 loopback cannot run this test, which is no fault of the dialer.
  if (!v6.ok()) GTEST_SKIP() << "no ::1";
  Listener v4;
  ASSERT_TRUE(v4.ok());
  Dialer dialer;
  std::vector<std::string> networks;
  dialer.control = [&](const std::string& network, const std::string&, int) {
    networks.push_back(network);
    return Error();
  };
  auto conn = dialer.DialContext(Context::Background(), "[::1]:" + v6.port());
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), "[::1]:" + v6.port());
  EXPECT_EQ(networks, std::vector<std::string>{"tcp6"});

  // "localhost" goes through the resolver; whichever of its addresses
  // answers first wins, so only the v4 listener is open.
  auto by_name = dialer.DialContext(Context::Background(), "localhost:" + v4.port());
  ASSERT_TRUE(by_name.ok()) << by_name.err().Message();
  EXPECT_EQ((*by_name)->RemoteAddr(), "127.0.0.1:" + v4.port());
}

TEST(DialerTest, FailuresNameTheAddressAndCause) {
  // The listener behind this port is gone once the call returns, so a connect there is refused at
  // once.
  const std::string port = ClosedPort();
  const std::string target = "127.0.0.1:" + port;
  const Error refused = Error::New("refused by policy");
  struct Case {
    const char* name;
    std::string address;
    std::string local_address;
    bool hook_refuses;
    std::string want;
    // Zero where the dialer or the hook refused by itself, without a failed system call behind it.
    int want_errno;
  };
  // The two malformed addresses expect a message without the dial target, because they fail before
  // there is a usable host and port to name. An IPv6 source with an IPv4 target leaves no address
  // to try.
  const Case kCases[] = {
      {"refused", target, "", false, "dial tcp " + target + ": connect: connection refused", ECONNREFUSED},
      {"hook refuses", target, "", true, "dial tcp " + target + ": refused by policy", 0},
      {"no port", "127.0.0.1", "", false, "dial tcp: address 127.0.0.1: missing port in address", 0},
      {"port too large", "127.0.0.1:70000", "", false, "dial tcp: address 70000: invalid port", 0},
      {"bad source", target, "nonsense", false, "dial tcp " + target + ": invalid local address \"nonsense\"", 0},
      {"source of another family", target, "::1", false, "dial tcp " + target + ": no suitable address found", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dialer dialer{.local_address = c.local_address};
    if (c.hook_refuses) dialer.control = [&](const std::string&, const std::string&, int) { return refused; };
    auto conn = dialer.DialContext(Context::Background(), c.address);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Message(), c.want);
    EXPECT_EQ(conn.err().Errno(), c.want_errno);
    if (c.hook_refuses) {
      // The hook's own error must still be found beneath the "dial tcp" text wrapped around it.
      EXPECT_TRUE(Is(conn.err(), refused));
    }
  }
}

TEST(DialerTest, EndedContextFailsBeforeAnySocket) {
  Listener server;
  ASSERT_TRUE(server.ok());
  CancelScope cancelled = WithCancel(Context::Background());
  cancelled.Cancel();
  // A deadline one second in the past has ended before the dial begins, with no waiting.
  CancelScope expired = WithDeadline(Context::Background(), Clock::now() - 1s);
  struct Case {
    // A reference, so both scopes above have to outlive the table.
    const Context& ctx;
    const char* want_cause;
  };
  const Case kCases[] = {{cancelled.context(), "context canceled"}, {expired.context(), "context deadline exceeded"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_cause);
    Dialer dialer;
    bool hook_called = false;
    dialer.control = [&](const std::string&, const std::string&, int) {
      hook_called = true;
      return Error();
    };
    std::string target = "127.0.0.1:" + server.port();
    auto conn = dialer.DialContext(c.ctx, target);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Message(), "dial tcp " + target + ": " + c.want_cause);
    // Besides the text, the context's own error must remain recognisable as the cause.
    EXPECT_TRUE(Is(conn.err(), c.ctx.Err()));
    EXPECT_FALSE(hook_called);
  }
  // The listener confirms it from the other side: no connection is waiting in its queue.
  EXPECT_EQ(server.Accept(0ms), -1);
}

TEST(DialerTest, HangingConnectEndsByCancelOrTimeLimit) {
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it hangs on SYN retransmits, all on loopback.
  Listener server(AF_INET, 0);
  ASSERT_TRUE(server.ok());
  std::vector<int> fillers;
  // The first filler blocks until it is connected and so takes the queue's only place. The other
  // two are non-blocking, because their connects may hang just like the one under test.
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (i == 0 ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port())));
    connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers.push_back(fd);
  }
  const std::string target = "127.0.0.1:" + server.port();

  struct Case {
    const char* name;
    std::chrono::milliseconds dial_timeout;
    std::chrono::milliseconds ctx_timeout;  // 0: cancelled by another thread.
    std::string want;
    const Error& want_cause;
  };
  // In each case one limit is short and the others are long or absent, so the error shows which
  // one ended the dial.
  const Case kCases[] = {
      {"cancelled", 30s, 0ms, "dial tcp " + target + ": context canceled", ErrCanceled},
      {"context deadline", 30s, 100ms, "dial tcp " + target + ": context deadline exceeded", ErrDeadlineExceeded},
      {"dial time limit", 100ms, 0ms, "dial tcp " + target + ": i/o timeout", ErrDialTimeout},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CancelScope scope =
        c.ctx_timeout > 0ms ? WithTimeout(Context::Background(), c.ctx_timeout) : WithCancel(Context::Background());
    // Declared after the scope, so the thread is joined before the scope it cancels is destroyed.
    std::jthread canceller;
    // True for the first case only. The time-limit case has no context timeout either, but its 100
    // ms dial limit must run out without a cancel.
    if (c.ctx_timeout == 0ms && c.dial_timeout > 1s) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(100ms);
        scope.Cancel();
      });
    }
    Dialer dialer{.timeout = c.dial_timeout};
    auto start = Clock::now();
    auto conn = dialer.DialContext(scope.context(), target);
    ASSERT_FALSE(conn.ok()) << "connected to a full listener; the test cannot hang the connect";
    EXPECT_EQ(conn.err().Message(), c.want);
    EXPECT_TRUE(Is(conn.err(), c.want_cause));
    // Well below the 30 s dial limit, so a dial that ignored the cancel or the context's deadline
    // would fail here.
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // The fillers stay open until every case has run; closing them earlier could free a place in the
  // queue.
  for (int fd : fillers) close(fd);
}

TEST(ConnTest, ShutdownWakesABlockedRead) {
  Listener server;
  ASSERT_TRUE(server.ok());
  auto conn = Dialer().DialContext(Context::Background(), "127.0.0.1:" + server.port());
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  int peer = server.Accept();
  ASSERT_GE(peer, 0);

  // Starts as an error, so only a Read that returned normally can make it ok.
  Result<size_t> got = Error::New("read did not return");
  std::jthread reader([&] {
    char buf[8];
    got = (*conn)->Read(buf, sizeof buf);
  });
  // Gives the reader time to block in recv. Should it be late, the test still passes, because a
  // read after the shutdown returns 0 as well.
  std::this_thread::sleep_for(50ms);
  (*conn)->Shutdown();
  // Joined before `got` is looked at, since the reader thread writes it without a lock.
  reader.join();
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(*got, 0u);

  Error err = (*conn)->Write("late");
  // The write fails with EPIPE and raises no SIGPIPE, which would end the test process. The
  // message can name both ends because Conn saved them when it was made.
  EXPECT_EQ(err.Message(), "write tcp " + PeerName(peer) + "->127.0.0.1:" + server.port() + ": broken pipe");
  EXPECT_EQ(err.Errno(), EPIPE);
  close(peer);
}

TEST(ConnTest, ReadErrorNamesBothEnds) {
  Listener server;
  ASSERT_TRUE(server.ok());
  auto conn = Dialer().DialContext(Context::Background(), "127.0.0.1:" + server.port());
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  // Closing with a zero linger resets the connection.
  linger reset{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Read before the close, after which the descriptor can no longer be asked.
  std::string local = PeerName(peer);
  close(peer);

  char buf[8];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.err().Message(), "read tcp " + local + "->127.0.0.1:" + server.port() + ": connection reset by peer");
  EXPECT_EQ(n.err().Errno(), ECONNRESET);
}

// The Internet checksum: the complement of the sum of big-endian 16-bit words, with carries added
// back in. The words 0x0800 and 0x0001 give 0x0801 and so 0xF7FE. Folding is a loop because adding
// a carry can produce another: 0x1FFFF becomes 0x10000 and then 1.
uint16_t Checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (len % 2 == 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(DialICMPTest, EchoOverLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  std::ifstream ignore_all("/proc/sys/net/ipv4/icmp_echo_ignore_all");
  int ignored = 0;
  // If the setting cannot be read the test goes ahead; it skips only when the host says that it
  // ignores echoes.
  if (ignore_all >> ignored && ignored != 0) GTEST_SKIP() << "this host ignores echo requests";

  std::vector<std::string> hook_calls;
  Dialer dialer;
  dialer.control = [&](const std::string& network, const std::string& address, int) {
    hook_calls.push_back(network + " " + address);
    return Error();
  };
  auto conn = dialer.DialICMP(Context::Background(), "127.0.0.1");
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  EXPECT_EQ(hook_calls, std::vector<std::string>{"ip4:icmp 127.0.0.1"});
  EXPECT_EQ((*conn)->RemoteAddr(), "127.0.0.1");

  const uint16_t id = static_cast<uint16_t>(getpid());
  // An echo request: type 8, code 0, two checksum bytes, the ID and sequence number 1. The
  // checksum bytes must be zero while the sum is computed and are filled in afterwards.
  uint8_t request[40] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
  for (int i = 8; i < 40; ++i) request[i] = static_cast<uint8_t>(i);
  uint16_t sum = Checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  ASSERT_FALSE((*conn)->Write(std::string_view(reinterpret_cast<char*>(request), sizeof request)));

  // The socket sees every ICMP packet from 127.0.0.1, our own request
  // included: read until the matching reply.
  auto until = Clock::now() + 5s;
  bool replied = false;
  while (!replied && Clock::now() < until) {
    pollfd p{(*conn)->fd(), POLLIN, 0};
    // Waits half a second at most, so the loop gets back to its 5 s limit even when nothing
    // arrives.
    if (poll(&p, 1, 500) != 1) continue;
    char packet[128];
    auto n = (*conn)->Read(packet, sizeof packet);
    ASSERT_TRUE(n.ok()) << n.err().Message();
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
    // A raw IPv4 socket delivers the IP header too. The low four bits of its first byte give the
    // length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
    size_t header = (bytes[0] & 0x0F) * 4u;
    // Anything too short for the 8-byte ICMP header is skipped before its fields are read.
    if (*n < header + 8) continue;
    const uint8_t* icmp = bytes + header;
    // Type 0 is an echo reply. Our own request comes back with the same ID but type 8, so both
    // fields have to match.
    replied = icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id;
  }
  EXPECT_TRUE(replied) << "no echo reply from 127.0.0.1";
}

// Drops the raw-network capability for the calling thread only.
bool DropNetRawInThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of this interface splits the capability set into two 32-bit halves, so the kernel
  // expects an array of two. CAP_NET_RAW lies in the first.
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective set changes, which is the one the kernel checks when the socket is opened.
  data[0].effective &= ~(1u << CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(DialICMPTest, WithoutPrivilegeSaysWhatIsNeeded) {
  Result<std::unique_ptr<Conn>> conn = Error::New("not dialled");
  bool dropped = true;
  // A thread of its own, because the raw system call affects only its caller; the thread that runs
  // the tests keeps its privileges.
  std::jthread unprivileged([&] {
    // Without root there is nothing to drop, and `dropped` stays true so that the dial still runs.
    if (geteuid() == 0) dropped = DropNetRawInThisThread();
    if (dropped) conn = Dialer().DialICMP(Context::Background(), "127.0.0.1");
  });
  unprivileged.join();
  ASSERT_TRUE(dropped) << "capset failed";
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err().Message(),
            "dial ip4:icmp 127.0.0.1: socket: operation not permitted (needs root or CAP_NET_RAW)");
  // The errno has to survive the hint that was added to the message.
  EXPECT_EQ(conn.err().Errno(), EPERM);
}

}  // namespace
}  // namespace platform::net
