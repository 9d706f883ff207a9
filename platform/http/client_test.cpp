#include "platform/http/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net/socket_set.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Bytes of a fixed pattern at [offset, offset + n): a prefix check then
// shows both length and position.
std::string Pattern(size_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
  return s;
}

size_t Count(const Headers& headers, const std::string& name) {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& field) { return strcasecmp(field.first.c_str(), name.c_str()) == 0; });
}

// Clears the proxy variables the client reads and puts them back afterwards,
// so neither the machine's settings nor a test case leaks into another.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  ~ProxyEnv() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& s = server_.server();
    // Answers with the request's headers as "Seen-<name>" fields, its method
    // and its body; ?status=N sets the status.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      for (const auto& [name, value] : req.headers) res.set_header("Seen-" + name, value);
      res.set_header("X-Method", req.method);
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content(req.body, "application/octet-stream");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Post("/to-echo", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    s.Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    });
    s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
      } else {
        res.set_redirect("/r/" + std::to_string(n - 1));
      }
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // Headers and 64 KiB, then silence until the test ends.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          std::string piece = Pattern(0, 64 << 10);
          return sink.write(piece.data(), piece.size());
        }
        for (int i = 0; i < 2000 && !release_; ++i) std::this_thread::sleep_for(5ms);
        sink.done();
        return true;
      });
    });
    // 1 KiB every 100 ms, 16 KiB in all: slow but steady.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (16 << 10)) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        std::string piece = Pattern(offset, 1 << 10);
        return sink.write(piece.data(), piece.size());
      });
    });
    // Silence before the header.
    s.Get("/late", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 2000 && !release_; ++i) std::this_thread::sleep_for(5ms);
      res.set_content("late", "text/plain");
    });
    // Counted before the answer goes out, so the count is complete when Do returns.
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Start();
  }

  void TearDown() override {
    release_ = true;
    server_.Stop();
  }

  std::string Url(const std::string& path) const { return server_.url() + path; }

  const Context ctx_ = Context::Background();
  ProxyEnv env_;
  testsupport::LoopbackServer server_;
  std::atomic<bool> release_{false};
  std::atomic<int> requests_{0};
};

TEST_F(ClientTest, GetSendsHeadersAndPassesStatusThrough) {
  Client client;
  Request req{.url = Url("/echo?status=418"), .headers = {{"X-Test", "1"}, {"Accept", "text/plain"}}};
  auto res = client.Do(ctx_, req);
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->url, req.url);
  EXPECT_EQ(HeaderValue(res->headers, "x-method"), "GET");
  EXPECT_EQ(HeaderValue(res->headers, "Seen-X-Test"), "1");
  // The caller's Accept replaces libcurl's own rather than joining it.
  EXPECT_EQ(HeaderValue(res->headers, "Seen-Accept"), "text/plain");
  EXPECT_EQ(Count(res->headers, "Seen-Accept"), 1u);
  EXPECT_EQ(HeaderValue(res->headers, "Seen-User-Agent"), std::nullopt);
  EXPECT_EQ(HeaderValue(res->headers, "Seen-Accept-Encoding"), std::nullopt);
  EXPECT_EQ(res->body, "");
}

TEST_F(ClientTest, PostSendsBody) {
  const std::string body = Pattern(0, 100'000);
  struct Case {
    const char* name;
    const char* path;
    bool streamed;
    int64_t content_length;
    const char* content_type;  // Sent and expected back; null: none either way.
  };
  const Case kCases[] = {
      {"in memory", "/echo", false, 0, "application/octet-stream"},
      {"in memory through 307", "/to-echo", false, 0, nullptr},
      {"streamed through 307", "/to-echo", true, static_cast<int64_t>(body.size()), nullptr},
      {"chunked through 307", "/to-echo", true, -1, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client;
    Request req{.method = "POST", .url = Url(c.path)};
    if (c.content_type != nullptr) req.headers.emplace_back("Content-Type", c.content_type);
    size_t offset = 0;
    if (c.streamed) {
      req.body_reader = [&](char* buf, size_t size) {
        size_t n = std::min({size, body.size() - offset, size_t{7000}});
        body.copy(buf, n, offset);
        offset += n;
        return n;
      };
      req.content_length = c.content_length;
      req.rewind = [&] {
        offset = 0;
        return true;
      };
    } else {
      req.body = body;
    }
    auto res = client.Do(ctx_, req);
    ASSERT_TRUE(res.ok()) << res.err().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->url, Url("/echo"));
    EXPECT_EQ(HeaderValue(res->headers, "X-Method"), "POST");
    EXPECT_TRUE(res->body == body) << "got " << res->body.size() << " bytes";
    EXPECT_EQ(HeaderValue(res->headers, "Seen-Expect"), std::nullopt);
    EXPECT_EQ(HeaderValue(res->headers, "Seen-Content-Type"),
              c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    if (c.content_length < 0) {
      EXPECT_EQ(HeaderValue(res->headers, "Seen-Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(HeaderValue(res->headers, "Seen-Content-Length"), std::to_string(body.size()));
    }
  }
}

TEST_F(ClientTest, FollowsRedirects) {
  Client client;
  auto res = client.Do(ctx_, {.url = Url("/r/3")});
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->url, Url("/r/0"));
  // Fields of the redirects themselves are not kept.
  EXPECT_EQ(HeaderValue(res->headers, "Location"), std::nullopt);
  EXPECT_EQ(HeaderValue(res->headers, "Content-Length"), "4");
}

// libcurl's default would send a GET without the body after 301, 302, 303.
TEST_F(ClientTest, RedirectedPostStaysAPostWithItsBody) {
  Client client;
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    auto res = client.Do(ctx_, {.method = "POST", .url = Url("/moved/" + std::to_string(code)), .body = "{\"a\":1}"});
    ASSERT_TRUE(res.ok()) << res.err().Message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(HeaderValue(res->headers, "X-Method"), "POST");
    EXPECT_EQ(res->body, "{\"a\":1}");
  }
}

TEST_F(ClientTest, RedirectLoopEndsAfterTen) {
  Client client;
  auto res = client.Do(ctx_, {.url = Url("/loop")});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Message(), "Get \"" + Url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(requests_, 11);
}

TEST_F(ClientTest, TimeLimitEndsSlowResponse) {
  Client client(ClientOptions{.timeout = 200ms});
  // In the body the error is marked as a body read; before the header not.
  for (const std::string path : {"/stall", "/late"}) {
    SCOPED_TRACE(path);
    auto res = client.Do(ctx_, {.url = Url(path)});
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.err(), ErrTimeout));
    EXPECT_EQ(Is(res.err(), ErrBodyRead), path == "/stall");
    EXPECT_EQ(res.err().Message(), "Get \"" + Url(path) + "\": request time limit exceeded");
  }
}

// A request may lift the client's time limit and end a stall by its speed
// instead: a slow but steady body arrives whole, a stalled one ends.
TEST_F(ClientTest, RequestTimeLimitAndLowSpeedLimit) {
  Client client(ClientOptions{.timeout = 300ms});
  const Request::LowSpeed stall{.bytes_per_second = 512, .time = 1s};
  auto slow = client.Do(ctx_, {.url = Url("/trickle"), .timeout = 0ms, .low_speed = stall});
  ASSERT_TRUE(slow.ok()) << slow.err().Message();
  EXPECT_EQ(slow->body, Pattern(0, 16 << 10));

  auto stalled = client.Do(ctx_, {.url = Url("/stall"), .timeout = 0ms, .low_speed = stall});
  ASSERT_FALSE(stalled.ok());
  EXPECT_FALSE(Is(stalled.err(), ErrTimeout));
  EXPECT_NE(stalled.err().Message().find("too slow"), std::string::npos) << stalled.err().Message();
}

// Both stop at once: the body stalls after its first 64 KiB, so a client
// that kept reading would run into the deadline instead.
TEST_F(ClientTest, BodyLimitEndsTransferWithoutError) {
  CancelScope scope = WithTimeout(ctx_, 5s);
  Client client;
  auto res = client.Do(scope.context(), {.url = Url("/stall"), .max_body_bytes = 1000});
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, Pattern(0, 1000));
}

// An upload of `buffer` bytes a piece to a peer that stops reading after
// the request's head, run until both kernels' buffers are full and nothing
// moves: what was handed over, what the server's kernel took, what the
// client's holds, and what a socket set fed by the handing hook counts as
// not acknowledged.
struct StuckUpload {
  int64_t handed = 0;
  int in_server = 0;
  int in_client = 0;
  int64_t unacked = 0;
  int64_t sent = -1;  // What the transfer said it wrote, once cut.
};

StuckUpload UploadToAStoppedPeer(size_t buffer) {
  std::atomic<int> server_fd{-1};
  testsupport::RawServer sink([&](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    server_fd = fd;
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  std::atomic<int> client_fd{-1};
  net::SocketSet sockets;
  // A send buffer small enough to fill.
  ClientOptions options{.timeout = 5s};
  options.socket_hook = [&](const std::string&, const std::string&, int fd) {
    const int size = 64 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    client_fd = fd;
    sockets.Add(fd);
    return Error();
  };
  options.socket_close_hook = [&](int fd) { sockets.Remove(fd); };
  options.upload_handing_hook = [&](int fd, size_t bytes) { sockets.Handing(fd, static_cast<int64_t>(bytes)); };
  Client client(std::move(options));
  std::atomic<int64_t> handed{0};
  Request request{.method = "POST", .url = sink.url() + "/upload"};
  request.body_reader = [&](char* buf, size_t n) {
    std::fill_n(buf, n, 'x');
    handed += static_cast<int64_t>(n);
    return n;
  };
  request.content_length = int64_t{1} << 30;
  request.upload_buffer = buffer;
  StuckUpload stuck;
  request.on_body_sent = [&](int64_t sent) { stuck.sent = sent; };
  CancelScope scope = WithCancel(Context::Background());
  std::thread upload([&] { (void)client.Do(scope.context(), std::move(request)); });
  int64_t last = -1;
  for (auto end = Clock::now() + 5s; Clock::now() < end && handed.load() != last;) {
    last = handed.load();
    std::this_thread::sleep_for(200ms);
  }
  stuck.handed = handed.load();
  EXPECT_EQ(ioctl(server_fd.load(), SIOCINQ, &stuck.in_server), 0);
  EXPECT_EQ(ioctl(client_fd.load(), SIOCOUTQ, &stuck.in_client), 0);
  stuck.unacked = sockets.UnackedBytes();
  scope.Cancel();
  upload.join();
  return stuck;
}

// A streamed body is taken from its reader a buffer at a time: with a
// small buffer, what was handed over is what the two kernels hold, give or
// take that buffer.
TEST_F(ClientTest, UploadBufferBoundsWhatWaitsBeforeTheSocket) {
  const StuckUpload stuck = UploadToAStoppedPeer(16 << 10);
  EXPECT_GT(stuck.in_server + stuck.in_client, 64 << 10);
  EXPECT_LE(stuck.handed - stuck.in_server - stuck.in_client, 16 << 10);
  EXPECT_EQ(stuck.sent, stuck.in_server + stuck.in_client);
}

// With a large buffer a piece waits before the socket, and the handing
// hook lets a count of what arrived leave it out: handed less what is not
// acknowledged is exactly what the server's kernel took.
TEST_F(ClientTest, HandingHookTellsWhatWaitsBeforeTheSocket) {
  const StuckUpload stuck = UploadToAStoppedPeer(512 << 10);
  EXPECT_GT(stuck.handed - stuck.in_server - stuck.in_client, 16 << 10);
  EXPECT_EQ(stuck.handed - stuck.unacked, stuck.in_server);
  // Cut there, the transfer tells what it wrote: both kernels' bytes, not
  // the piece it held.
  EXPECT_EQ(stuck.sent, stuck.in_server + stuck.in_client);
}

// A peer that stalls after the header does not turn an answer into a
// time-out when the body is not wanted.
TEST_F(ClientTest, ZeroBodyLimitEndsAtTheHeader) {
  testsupport::RawServer stalls([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    testsupport::SendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\npart");
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  Client client(ClientOptions{.timeout = 5s});
  auto started = Clock::now();
  auto res = client.Do(ctx_, {.method = "POST", .url = stalls.url() + "/hook", .body = "x", .max_body_bytes = 0});
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_LT(Clock::now() - started, 2s);
}

// The connect limit covers TCP and TLS together; the handshake has a shorter
// one of its own, counted from the TCP connect.
TEST_F(ClientTest, TLSHandshakeLimitEndsASilentPeer) {
  testsupport::RawServer silent([](int fd, const testsupport::RawServer& server) {
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  Client client(ClientOptions{.connect_timeout = 30s, .tls_handshake_timeout = 500ms});
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto started = Clock::now();
  auto res = client.Do(ctx_, {.url = url});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.err(), ErrTLSHandshakeTimeout));
  EXPECT_EQ(res.err().Message(), "Get \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(Clock::now() - started, 5s);
}

// With a libcurl older than 7.80 (Debian 11's) the client takes older
// ways, and they hold as the newer ones do: redirects within HTTP are
// followed, one to another protocol is refused, and a silent TLS peer ends
// at the handshake limit.
TEST_F(ClientTest, OlderLibcurlWaysHoldAsTheNewer) {
  testsupport::RawServer to_ftp([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    // libcurl itself would follow this one (and fail to connect).
    testsupport::SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n");
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  testsupport::RawServer silent([](int fd, const testsupport::RawServer& server) {
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "older ways" : "newer ways");
    SetOlderLibcurlForTesting(older);
    Client client(ClientOptions{.connect_timeout = 30s, .tls_handshake_timeout = 500ms});
    auto followed = client.Do(ctx_, {.url = Url("/r/3")});
    ASSERT_TRUE(followed.ok()) << followed.err().Message();
    EXPECT_EQ(followed->url, Url("/r/0"));
    auto to_other = client.Do(ctx_, {.url = to_ftp.url() + "/go"});
    ASSERT_FALSE(to_other.ok());
    EXPECT_NE(to_other.err().Message().find("\"ftp\" not supported or disabled"), std::string::npos)
        << to_other.err().Message();
    auto handshake = client.Do(ctx_, {.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
    ASSERT_FALSE(handshake.ok());
    EXPECT_TRUE(Is(handshake.err(), ErrTLSHandshakeTimeout)) << handshake.err().Message();
  }
  SetOlderLibcurlForTesting(false);
}

TEST_F(ClientTest, SinkEndsTransferWithoutError) {
  CancelScope scope = WithTimeout(ctx_, 5s);
  Client client;
  int calls = 0;
  std::string got;
  auto res = client.Do(scope.context(), {.url = Url("/stall")}, [&](std::string_view piece) {
    ++calls;
    got = piece;
    return false;
  });
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, Pattern(0, got.size()));
}

TEST_F(ClientTest, RoundTripHookChangesRequest) {
  Request seen;
  Client client(ClientOptions{.round_trip_hook = [&](Request& req) {
    seen = req;
    req.headers.emplace_back("X-Hooked", "yes");
    return Error();
  }});
  auto res = client.Do(ctx_, {.method = "", .url = Url("/echo")});
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.url, Url("/echo"));
  EXPECT_EQ(HeaderValue(res->headers, "Seen-X-Hooked"), "yes");
}

TEST_F(ClientTest, RoundTripHookRefusesRequest) {
  const Error refused = Error::New("not now");
  Client client(ClientOptions{.round_trip_hook = [&](Request&) { return refused; }});
  auto res = client.Do(ctx_, {.url = Url("/echo")});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.err(), refused));
  EXPECT_EQ(res.err().Message(), "not now");
  EXPECT_EQ(requests_, 0);
}

TEST_F(ClientTest, ReusesIdleConnections) {
  struct Case {
    size_t max_idle;
    bool same_port;
  };
  for (Case c : {Case{8, true}, Case{0, false}}) {
    SCOPED_TRACE(c.max_idle);
    Client client(ClientOptions{.max_idle_connections = c.max_idle});
    auto first = client.Do(ctx_, {.url = Url("/port")});
    auto second = client.Do(ctx_, {.url = Url("/port")});
    ASSERT_TRUE(first.ok()) << first.err().Message();
    ASSERT_TRUE(second.ok()) << second.err().Message();
    EXPECT_EQ(first->body == second->body, c.same_port) << first->body << " " << second->body;
  }
}

TEST_F(ClientTest, ConcurrentCallsShareThePool) {
  constexpr int kThreads = 4;
  Client client;
  std::mutex mu;
  std::set<std::string> ports;  // Guarded by mu.
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 10; ++j) {
          auto res = client.Do(ctx_, {.url = Url("/port")});
          ASSERT_TRUE(res.ok()) << res.err().Message();
          std::lock_guard lock(mu);
          ports.insert(res->body);
        }
      });
    }
  }
  // Never more connections than calls in flight at once.
  EXPECT_LE(ports.size(), size_t{kThreads});
}

TEST_F(ClientTest, ProxyFromEnvironment) {
  testsupport::LoopbackServer proxy;
  // Answers any absolute-form request with the target it was asked for.
  proxy.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Proxy", "yes");
    res.set_content(req.target, "text/plain");
  });
  proxy.Start();
  const std::string target = Url("/echo");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<std::string> option;
    bool via_proxy;
  };
  const Case kCases[] = {
      {{{"http_proxy", proxy.url()}}, std::nullopt, true},
      {{{"HTTP_PROXY", proxy.url()}}, std::nullopt, true},
      {{{"ALL_PROXY", proxy.url()}}, std::nullopt, true},
      {{{"https_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}}, std::nullopt, false},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, std::nullopt, false},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt, false},
      {{{"http_proxy", proxy.url()}}, "", false},
      {{{"no_proxy", "127.0.0.1"}}, proxy.url(), true},
  };
  for (const Case& c : kCases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += std::string(name) + "=" + value + " ";
    if (c.option) trace += "option=" + *c.option;
    SCOPED_TRACE(trace);
    ProxyEnv env;
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    Client client(ClientOptions{.proxy = c.option});
    auto res = client.Do(ctx_, {.url = target});
    ASSERT_TRUE(res.ok()) << res.err().Message();
    EXPECT_EQ(HeaderValue(res->headers, "X-Proxy").has_value(), c.via_proxy);
    if (c.via_proxy) {
      EXPECT_EQ(res->body, target);
    }
  }
}

TEST_F(ClientTest, ContextEndsStalledTransfer) {
  struct Case {
    const char* name;
    bool cancel;  // Else a deadline ends it.
    const Error& want;
  };
  for (const Case& c : {Case{"cancel", true, ErrCanceled}, Case{"deadline", false, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    CancelScope scope = c.cancel ? WithCancel(ctx_) : WithTimeout(ctx_, 300ms);
    std::atomic<bool> receiving{false};
    Clock::time_point ended = scope.context().Deadline().value_or(Clock::time_point());
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        for (int i = 0; i < 5000 && !receiving; ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        ended = Clock::now();
        scope.Cancel();
      });
    }
    Client client;
    auto res = client.Do(scope.context(), {.url = Url("/stall")}, [&](std::string_view) {
      receiving = true;
      return true;
    });
    Clock::time_point returned = Clock::now();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(Is(res.err(), c.want));
    EXPECT_EQ(res.err().Message(), "Get \"" + Url("/stall") + "\": " + c.want.Message());
    EXPECT_TRUE(receiving);
    EXPECT_LT(returned - ended, 100ms);
  }
}

TEST_F(ClientTest, TransportErrorsNameMethodAndUrl) {
  // A bound socket that does not listen: connecting to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  struct Case {
    const char* method;
    std::string url;
    std::string want;  // The whole message, or its start when it ends in ": ".
  };
  const Case kCases[] = {
      {"GET", refused, "Get \"" + refused + "\": "},
      {"post", refused, "Post \"" + refused + "\": "},
      {"GET", "ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
  };
  Client client;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto res = client.Do(ctx_, {.method = c.method, .url = c.url});
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(Is(res.err(), ErrBodyRead));
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(res.err().Message().starts_with(c.want)) << res.err().Message();
      EXPECT_GT(res.err().Message().size(), c.want.size());
    } else {
      EXPECT_EQ(res.err().Message(), c.want);
    }
  }
  close(fd);
}

TEST_F(ClientTest, OnResponseComesOnceBeforeTheBody) {
  std::vector<std::string> events;
  Request req{.url = Url("/r/2")};
  req.on_response = [&](const Response& r) { events.push_back("response " + std::to_string(r.status)); };
  Client client;
  auto res = client.Do(ctx_, req, [&](std::string_view piece) {
    events.push_back("piece " + std::string(piece));
    return true;
  });
  ASSERT_TRUE(res.ok()) << res.err().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"response 200", "piece done"}));
}

TEST_F(ClientTest, DoManyRunsSequencesPerSlotConcurrently) {
  Client client;
  constexpr size_t kSlots = 20;  // Below the test server's 32 workers: each keeps its connection.
  std::vector<Request> first(kSlots, Request{.url = Url("/echo")});
  first[7].url = "ftp://127.0.0.1/x";  // Refused before it is sent.
  std::vector<std::vector<int>> statuses(kSlots);
  std::vector<Duration> header_times;
  client.DoMany(ctx_, first, [&](size_t slot, const Result<Response>& result, Duration header_time) {
    statuses[slot].push_back(result.ok() ? result->status : -1);
    if (result.ok()) header_times.push_back(header_time);
    std::optional<Client::Step> step;
    if (result.ok() && statuses[slot].size() < 2) step = Client::Step{{.url = Url("/echo?status=203")}, 1ms};
    return step;
  });
  for (size_t i = 0; i < kSlots; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], i == 7 ? std::vector<int>{-1} : (std::vector<int>{200, 203}));
  }
  EXPECT_EQ(requests_, 2 * (kSlots - 1));
  for (Duration t : header_times) EXPECT_GT(t, Duration{0});
}

TEST_F(ClientTest, DoManyEndsEverySlotWhenTheContextEnds) {
  Client client;
  CancelScope scope = WithCancel(ctx_);
  std::vector<Request> first(20, Request{.url = Url("/stall")});
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  int cancelled = 0;
  auto start = Clock::now();
  client.DoMany(scope.context(), first, [&](size_t, const Result<Response>& result, Duration) {
    if (!result.ok() && Is(result.err(), ErrCanceled)) ++cancelled;
    return std::optional<Client::Step>();
  });
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(cancelled, 20);
}

TEST_F(ClientTest, SocketHookRefusesConnection) {
  const Error refused = Error::New("socket not allowed");
  int calls = 0;
  Client client(ClientOptions{.socket_hook = [&](const std::string& network, const std::string& address, int fd) {
    ++calls;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(network, "tcp4");
    EXPECT_EQ(address, "127.0.0.1:" + std::to_string(server_.port()));
    return refused;
  }});
  auto res = client.Do(ctx_, {.url = Url("/echo")});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.err(), refused));
  EXPECT_EQ(res.err().Message(), "Get \"" + Url("/echo") + "\": socket not allowed");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(requests_, 0);
}

// Every socket the open hook saw reaches the close hook before it is closed:
// one dropped by the server at once, the pooled one when the client ends.
TEST_F(ClientTest, CloseHookSeesEverySocketTheOpenHookSaw) {
  std::mutex mu;
  std::multiset<int> open;
  int closed = 0;
  {
    Client client(ClientOptions{
        .socket_hook = [&](const std::string&, const std::string&, int fd) {
          std::lock_guard lock(mu);
          open.insert(fd);
          return Error();
        },
        .socket_close_hook = [&](int fd) {
          std::lock_guard lock(mu);
          auto it = open.find(fd);
          ASSERT_NE(it, open.end()) << "closing a socket never opened: " << fd;
          EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "already closed";
          open.erase(it);
          ++closed;
        }});
    Request closing{.url = Url("/echo")};
    closing.headers.emplace_back("Connection", "close");
    ASSERT_TRUE(client.Do(ctx_, std::move(closing)).ok());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(closed, 1);
    }
    ASSERT_TRUE(client.Do(ctx_, {.url = Url("/echo")}).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(open.size(), 1u);  // Kept for reuse.
  }
  EXPECT_TRUE(open.empty());
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace platform::http
