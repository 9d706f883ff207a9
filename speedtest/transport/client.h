#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/net/dialer.h"
#include "platform/net/wait.h"

namespace speedtest::transport {

inline const platform::Error ErrEchoData = platform::Error::New("incorrect echo data");
inline const platform::Error ErrEmptyConn = platform::Error::New("empty conn");
// The end of the stream before a complete line.
inline const platform::Error ErrEOF = platform::Error::New("EOF");
// A line longer than the reader takes.
inline const platform::Error ErrLineTooLong = platform::Error::New("reply line too long");
// One ping went unanswered for kPingTimeout.
inline const platform::Error ErrPingTimeout = platform::Error::New("no reply in time");

// The longest reply line read; a reply is 19 bytes.
inline constexpr size_t kMaxReplyLine = 4096;
// How long one ping (both turns) may take, whatever the caller's context
// allows.
inline constexpr std::chrono::seconds kPingTimeout{5};

// The server's clock (milliseconds) in a reply line of the latency
// protocol: 19 bytes with the line feed, the clock's 13 characters from the
// sixth byte on. ErrEchoData for a line of another length.
platform::Result<int64_t> ParseReply(std::string_view reply);

// Reads a connection through a fixed-size buffer.
class LineReader {
 public:
  LineReader(platform::net::Conn& conn, size_t size);

  // Reads up to and including the next `delim`, each read waiting through
  // `wait`. A read error, the wait's error, ErrEOF at the end of the stream,
  // or ErrLineTooLong once more than `max_line` bytes came without `delim`
  // fails it; bytes read before are dropped.
  platform::Result<std::string> ReadString(char delim, const platform::net::CancellableWait& wait,
                                           size_t max_line = kMaxReplyLine);

 private:
  platform::net::Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;  // Unread bytes are buf_[start_, end_).
  size_t end_ = 0;
};

// One connection to a test server speaking its line protocol; only the
// latency exchange is provided.
//
// Threads: one caller at a time.
class Client {
 public:
  // The real-time clock in nanoseconds since the Unix epoch.
  using NowFunc = std::function<int64_t()>;

  Client(std::string id, platform::net::Dialer dialer);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A random version-4 UUID in its 36-character text form.
  const std::string& id() const { return id_; }
  // The address given to Connect.
  const std::string& host() const { return host_; }
  // Never filled: the server's version is not asked for.
  const std::string& version() const { return version_; }

  // Replaces the clock that times the exchange; for tests.
  void SetClock(NowFunc now) { now_ = std::move(now); }
  // Replaces kPingTimeout; for tests.
  void SetPingTimeout(platform::Duration timeout) { ping_timeout_ = timeout; }

  // Opens the TCP connection to `host` ("host:port") with the dialer, in
  // place of any earlier one; on failure the dialer's error, and the client
  // is left unconnected.
  platform::Error Connect(const platform::Context& ctx, const std::string& host);

  // One latency measurement of two "PING" turns:
  // 0.4 * RTT1 + 0.4 * RTT2 + 0.2 * (the server's clock between its replies).
  // Fails with ErrEmptyConn before Connect, ErrEchoData for a reply that is not
  // 19 bytes, the number error for an unreadable server clock, or the
  // connection's error. When ctx ends first it fails with ctx's error, and
  // after kPingTimeout (both turns together) with ErrPingTimeout; either shuts the connection
  // down: later exchanges on this client fail.
  platform::Result<platform::Duration> PingContext(const platform::Context& ctx);

 private:
  // Both turns, every read and write waiting through `wait`; adds to
  // `latency` as it goes.
  platform::Error Exchange(const platform::net::CancellableWait& wait, int64_t& latency);

  std::string id_;
  std::unique_ptr<platform::net::Conn> conn_;
  std::string host_;
  std::string version_;
  platform::net::Dialer dialer_;
  std::unique_ptr<LineReader> reader_;
  NowFunc now_;
  platform::Duration ping_timeout_ = kPingTimeout;
};

// A client with a fresh identifier, not yet connected; fails only when the
// system's random source does.
platform::Result<std::unique_ptr<Client>> NewClient(platform::net::Dialer dialer);

}  // namespace speedtest::transport
