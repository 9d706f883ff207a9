#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::http {

// Header fields in the order they were added or received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (case-insensitive), or none.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

// Ends a transfer that took longer than ClientOptions::timeout.
inline const Error ErrTimeout = Error::New("request time limit exceeded");

// Ends a connection whose TLS handshake took longer than
// ClientOptions::tls_handshake_timeout.
inline const Error ErrTLSHandshakeTimeout = Error::New("TLS handshake timeout");

// Marks a transport error that struck after the final response's header had
// arrived, while its body was being read: Is(err, ErrBodyRead).
inline const Error ErrBodyRead = Error::New("response body cut short");

// Produces the request body piece by piece: fills up to `size` bytes of `buf`
// and returns how many it wrote; 0 ends the body. Called on the thread that
// runs Do.
using BodyReader = std::function<size_t(char* buf, size_t size)>;

// Receives the response body piece by piece as it arrives, on the thread that
// runs Do. Returning false stops the transfer at once; Do then returns the
// response without an error (the body simply ends there).
using BodySink = std::function<bool(std::string_view piece)>;

struct Response {
  int status = 0;
  Headers headers;    // Of the final response after redirects.
  std::string body;   // Empty when a sink took the body.
  std::string url;    // The final URL after redirects.
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  // A body held in memory; ignored when `body_reader` is set.
  std::string body{};
  // A streamed body of `content_length` bytes (-1: unknown length, sent
  // chunked). `rewind` restarts it from the first byte; without it a body
  // cannot be sent again after a 307/308 redirect.
  BodyReader body_reader{};
  int64_t content_length = -1;
  std::function<bool()> rewind{};
  // How much of a streamed body the transfer takes from the reader at a
  // time, and so at most holds ahead of the socket (16 KiB to 2 MiB; unset:
  // libcurl's 64 KiB). A large one costs fewer calls and wake-ups per
  // megabyte; ClientOptions::upload_handing_hook tells what still waits.
  std::optional<size_t> upload_buffer{};
  // Called once the transfer has ended, however it ended, with the bytes of
  // the body that went to the socket: a transfer cut short took more from
  // the reader than it wrote, up to one upload_buffer.
  std::function<void(int64_t body_bytes_sent)> on_body_sent{};
  // How much the transfer reads from the socket at a time (libcurl's default
  // is 16 KiB, its most 512 KiB): a large one costs fewer calls and wake-ups
  // per megabyte on a fast link.
  std::optional<size_t> receive_buffer{};
  // Without a sink, the body is collected into Response::body, at most this
  // many bytes; the rest of a longer body is left unread, without an error.
  // 0: the response is complete once its header has arrived.
  std::optional<size_t> max_body_bytes{};
  // Once the final response's header has arrived, its body gets at most
  // this long; a body still coming then is left unread, without an error
  // (and its connection is not reused): the header is the answer, the body
  // a courtesy.
  std::optional<std::chrono::milliseconds> body_time{};
  // Called once the final response's header has arrived (status and header
  // fields set), before the first piece of its body.
  std::function<void(const Response& response)> on_response{};
  // Replaces ClientOptions::timeout for this request (zero: no limit beyond
  // the context), for a large download on what may be a slow link.
  std::optional<std::chrono::milliseconds> timeout{};
  // Ends the transfer once it moved fewer than `bytes_per_second` for
  // `time` in a row: a stalled peer, as against a slow but working link.
  struct LowSpeed {
    long bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  std::optional<LowSpeed> low_speed{};
};


// Called with every request before it is sent (after the client's own
// settings are applied). It may change the request, or refuse it by
// returning an error, which Do returns unchanged.
using RoundTripHook = std::function<Error(Request& request)>;

struct ClientOptions {
  // Limit for one whole request: connecting, redirects, and reading the
  // body. Zero: no limit beyond the context.
  std::chrono::milliseconds timeout{0};
  // Limit for establishing a connection (DNS, TCP, TLS).
  std::chrono::milliseconds connect_timeout{30'000};
  // Limit for a new connection's set-up after its TCP connect completed (the
  // TLS handshake, and a proxy's tunnel before it), checked about once a
  // second. Zero: only connect_timeout applies.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Redirects followed at most; one more ends the request with an error.
  int max_redirects = 10;
  // An explicit proxy URL ("" = none, direct). When unset, the proxy comes
  // from the environment: http_proxy/HTTP_PROXY for http URLs,
  // https_proxy/HTTPS_PROXY for https URLs, then all_proxy/ALL_PROXY, with
  // no_proxy/NO_PROXY naming hosts reached directly (lower case first).
  std::optional<std::string> proxy{};
  // TCP keep-alive probes on idle connections.
  bool tcp_keepalive = true;
  std::chrono::seconds keepalive_idle{15};
  // Idle connections kept for reuse, and how long an idle one is kept.
  size_t max_idle_connections = 8;
  std::chrono::seconds idle_timeout{90};
  // HTTP/2 over TLS where the server offers it; plain HTTP stays HTTP/1.1.
  bool http2 = true;
  // Source address for outgoing connections (an IP address), or empty.
  std::string source_address{};
  // Called with every new socket before it connects: the network ("tcp4" or
  // "tcp6"), the address it connects to ("127.0.0.1:80", "[::1]:80") and
  // the socket. An error refuses the connection.
  std::function<Error(const std::string& network, const std::string& address, int fd)> socket_hook{};
  // Called with every socket of a connection just before it is closed
  // (when the connection breaks, is dropped from the pool, or the client
  // ends): the counterpart of socket_hook for a socket it accepted.
  std::function<void(int fd)> socket_close_hook{};
  // Called on the transfer's thread when a streamed body's next piece of at
  // most `bytes` is taken from its reader for the socket `fd`, before the
  // reader is called, and again with the piece's length when it is shorter.
  // Everything taken before it has been written to the socket then; the
  // piece waits in the transfer's buffer until the socket takes it.
  std::function<void(int fd, size_t bytes)> upload_handing_hook{};
  RoundTripHook round_trip_hook{};
  // Path of a CA bundle instead of the system's trust store (for tests).
  std::string ca_file{};
};

// What sends a single request: the Client, or a stand-in of a test.
class Doer {
 public:
  virtual ~Doer() = default;
  // As Client::Do.
  virtual Result<Response> Do(const Context& ctx, Request request, const BodySink& sink) = 0;
  Result<Response> Do(const Context& ctx, Request request) { return Do(ctx, std::move(request), nullptr); }
};

// An HTTP/1.1 and HTTP/2 client. Do may be called from several threads at
// once; each call runs its transfer on the calling thread and reuses an idle
// connection of an earlier call where it can.
class Client final : public Doer {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // Sends `request` and waits for the whole response, following redirects
  // (a POST stays a POST with its body on every redirect).
  // Any status is a response, not an error. Transport failures (connect,
  // TLS, time limit, cancellation, too many redirects, a refused request)
  // come back as errors whose message names the method and the URL, such as
  //   Get "http://127.0.0.1:1/x": <cause>
  // with the cause (ctx.Err(), ErrTimeout, ...) kept in the chain. When `ctx`
  // ends during the transfer, Do returns within milliseconds, also when the
  // peer has stopped sending.
  Result<Response> Do(const Context& ctx, Request request, const BodySink& sink) override;
  using Doer::Do;

  // The next request of a slot of DoMany, sent after `delay`.
  struct Step {
    Request request;
    Duration delay{0};
  };
  // Told how a slot's request ended (its body is read and dropped) and the
  // time from sending it to the arrival of its response header; returns the
  // slot's next step, or none when the slot is done.
  using NextStep =
      std::function<std::optional<Step>(size_t slot, const Result<Response>& result, Duration header_time)>;

  // Runs one sequence of requests per slot, all slots at once on the calling
  // thread (one event loop, no thread per request): `first[i]` starts slot i
  // and `next` continues it. Returns when every slot is done; when ctx ends,
  // every request in flight or waiting ends at once with its error, reported
  // through `next` (whose answer is then ignored).
  void DoMany(const Context& ctx, std::vector<Request> first, const NextStep& next);

 private:
  struct Pool;
  struct Exchange;

  // Applies the round-trip hook and checks what every request needs.
  Error Prepare(const Context& ctx, Request& request) const;
  // Sets the easy handle up for `x.request`.
  Error Setup(void* easy, Exchange& x, const BodySink& sink) const;
  // The response or the transport error of a transfer that ended.
  Result<Response> Outcome(const Context& ctx, void* easy, Exchange& x, bool done, int rc, int mc) const;

  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Makes every client take the ways it takes with a libcurl older than 7.80
// (Debian 11's 7.74: protocol masks, no quick exit, the connection's set-up
// judged from libcurl's recorded times), so that tests reach them here.
void SetOlderLibcurlForTesting(bool older);

}  // namespace platform::http
