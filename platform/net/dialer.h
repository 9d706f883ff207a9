#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/net/wait.h"

namespace platform::net {

// The cause of a dial that ran past Dialer::timeout: "dial tcp 1.2.3.4:80:
// i/o timeout". A dial ended by its context carries the context's error.
inline const Error& ErrDialTimeout = ErrIOTimeout;

// An open connection (TCP stream or raw IP socket) that owns its socket.
//
// Threads: one reader and one writer at a time; Shutdown may be called from
// any thread and wakes a Read or Write blocked in another.
class Conn {
 public:
  // Takes over `fd`, a connected socket, and notes its addresses now so that
  // errors still name them after a reset. `remote` names the peer when the
  // socket cannot (raw sockets); empty asks the socket.
  explicit Conn(int fd, std::string remote = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Reads up to `size` bytes; 0 at the end of the stream. Errors read like
  // "read tcp 127.0.0.1:5000->127.0.0.1:8080: connection reset by peer".
  Result<size_t> Read(char* buf, size_t size);
  // Writes all of `data`.
  Error Write(std::string_view data);
  // Ends both directions at once: blocked and later reads and writes return.
  void Shutdown();
  // "127.0.0.1:5000", "[::1]:5000".
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  std::string Describe(const char* op) const;
  int fd_;
  std::string network_;  // "tcp" or "ip4", as errors name it.
  std::string local_;
  std::string remote_;
};

// Called with every new socket before it connects: the network ("tcp4",
// "tcp6", "ip4:icmp", ...), the address it will connect to ("1.2.3.4:80"),
// and the socket. An error refuses the connection.
using ControlHook = std::function<Error(const std::string& network, const std::string& address, int fd)>;

struct Dialer {
  // Limit for resolving and connecting, zero or less for none; the context
  // may end it earlier.
  std::chrono::milliseconds timeout{30'000};
  // TCP keep-alive probe period; zero or less turns keep-alive off.
  std::chrono::seconds keep_alive{30};
  // Local address to bind before connecting (an IP address), or empty.
  std::string local_address{};
  ControlHook control{};

  // Connects to "host:port" ("[v6]:port" for IPv6 literals) over TCP.
  // Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
  Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, const std::string& address) const;

  // Opens a raw ICMP socket connected to `host` (an IPv4 address or name):
  // "ip4:icmp". Needs root or the raw-network capability; without it the
  // error says so.
  Result<std::unique_ptr<Conn>> DialICMP(const Context& ctx, const std::string& host) const;
};

// Splits "host:port" / "[v6]:port" into host and port; an error names what
// is missing.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// Joins host and port, bracketing an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace platform::net
