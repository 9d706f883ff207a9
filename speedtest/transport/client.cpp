#include "speedtest/transport/client.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/format.h"
#include "platform/uuid.h"

namespace speedtest::transport {
namespace {

using platform::Error;
using platform::Result;

constexpr size_t kReaderSize = 4096;
constexpr std::string_view kPingPrefix = "PING ";
constexpr size_t kReplySize = 19;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The server controls the numbers, so the arithmetic wraps instead of
// overflowing.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The server's clock: a signed decimal integer. The error texts are the
// system's fixed number errors: `parse server clock: parsing "12x": invalid
// syntax`, or `value out of range`.
Result<int64_t> ParseClock(std::string_view text) {
  auto value = platform::ParseInt(text);
  if (value.ok()) return value;
  return Error::New("parse server clock: parsing " + platform::Quote(text) + ": " + value.err().Message());
}

}  // namespace

LineReader::LineReader(platform::net::Conn& conn, size_t size)
    : conn_(conn), buf_(std::make_unique<char[]>(size)), size_(size) {}

Result<std::string> LineReader::ReadString(char delim, const platform::net::CancellableWait& wait,
                                           size_t max_line) {
  std::string line;
  for (;;) {
    std::string_view unread(buf_.get() + start_, end_ - start_);
    size_t pos = unread.find(delim);
    if (pos != std::string_view::npos && line.size() + pos + 1 <= max_line) {
      line.append(unread.substr(0, pos + 1));
      start_ += pos + 1;
      return line;
    }
    // A peer that never ends its line must not grow it without end.
    if (line.size() + unread.size() >= max_line) {
      start_ = end_ = 0;
      return ErrLineTooLong;
    }
    line.append(unread);
    start_ = end_ = 0;
    if (Error err = wait.Wait(conn_.fd(), POLLIN, std::nullopt)) return err;
    auto n = conn_.Read(buf_.get(), size_);
    if (!n.ok()) return n.err();
    if (*n == 0) return ErrEOF;
    end_ = *n;
  }
}

Client::Client(std::string id, platform::net::Dialer dialer)
    : id_(std::move(id)), dialer_(std::move(dialer)), now_(SystemNow) {}

Result<int64_t> ParseReply(std::string_view reply) {
  // The first five bytes are not examined; what follows is the server's
  // clock in milliseconds, 13 characters.
  if (reply.size() != kReplySize) return ErrEchoData;
  return ParseClock(reply.substr(5, 13));
}

Error Client::Connect(const platform::Context& ctx, const std::string& host) {
  host_ = host;
  auto conn = dialer_.DialContext(ctx, host);
  // A failed attempt leaves the client unconnected.
  reader_.reset();
  conn_.reset();
  if (!conn.ok()) return conn.err();
  conn_ = std::move(*conn);
  reader_ = std::make_unique<LineReader>(*conn_, kReaderSize);
  return Error();
}

Error Client::Exchange(const platform::net::CancellableWait& wait, int64_t& latency) {
  int64_t first_server_ms = 0;
  for (int turn = 1; turn <= 2; ++turn) {
    int64_t t1 = now_();
    std::string line = std::string(kPingPrefix) + std::to_string(t1) + "\n";
    if (!conn_) return ErrEmptyConn;
    if (Error err = wait.Wait(conn_->fd(), POLLOUT, std::nullopt)) return err;
    if (Error err = conn_->Write(line)) return err;
    auto reply = reader_->ReadString('\n', wait);
    if (!reply.ok()) return reply.err();
    int64_t t2 = now_();
    auto server_ms = ParseReply(*reply);
    if (!server_ms.ok()) return server_ms.err();
    latency = WrapAdd(latency, WrapMul(4, WrapSub(t2, t1)) / 10);
    if (turn == 1) {
      first_server_ms = *server_ms;
    } else {
      latency = WrapAdd(latency, WrapMul(2'000'000, WrapSub(*server_ms, first_server_ms)) / 10);
    }
  }
  return Error();
}

Result<platform::Duration> Client::PingContext(const platform::Context& ctx) {
  if (Error err = ctx.Err()) return err;
  // A server that takes the ping and never answers holds one ping, not the
  // caller's whole time.
  platform::CancelScope ping = platform::WithTimeout(ctx, ping_timeout_);
  platform::net::CancellableWait wait(ping.context());
  int64_t latency = 0;
  if (Error err = Exchange(wait, latency)) {
    if (!ping.context().Err()) return err;
    // Cut short, the exchange may leave a reply in flight: ending the
    // connection keeps any later exchange off it.
    if (conn_) conn_->Shutdown();
    if (Error outer = ctx.Err()) return outer;
    return ErrPingTimeout;
  }
  return platform::Duration(latency);
}

Result<std::unique_ptr<Client>> NewClient(platform::net::Dialer dialer) {
  auto id = platform::NewUUID();
  if (!id.ok()) return id.err();
  return std::make_unique<Client>(std::move(*id), std::move(dialer));
}

}  // namespace speedtest::transport
