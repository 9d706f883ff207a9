#include "speedtest/transport/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace speedtest::transport {
namespace {

using namespace std::chrono_literals;
using platform::CancelScope;
using platform::Context;
using platform::Error;

// What the server does for one received line: wait, then write `reply`,
// then end the connection if `close`.
struct Step {
  std::chrono::milliseconds delay{0};
  std::string reply{};
  bool close = false;
};

// A one-connection server on 127.0.0.1 that plays a script: one step per
// received line; after the script it reads on without answering.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
    int port = 0;
    listen_fd_ = testsupport::ListenOnLoopback(port);
    address_ = "127.0.0.1:" + std::to_string(port);
    thread_ = std::jthread([this] { Serve(); });
  }

  ~ScriptedServer() {
    stop_.Cancel();
    shutdown(listen_fd_, SHUT_RDWR);
    int conn = conn_fd_.load();
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    thread_.join();
    if (conn_fd_ >= 0) close(conn_fd_);
    close(listen_fd_);
  }

  const std::string& address() const { return address_; }

  // The lines received so far, without their newlines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_ = fd;
    if (stop_.context().Done()) return;
    std::string pending;
    for (size_t step = 0;; ++step) {
      size_t newline;
      while ((newline = pending.find('\n')) == std::string::npos) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, newline));
      }
      pending.erase(0, newline + 1);
      if (step >= script_.size()) continue;
      const Step& s = script_[step];
      if (stop_.context().WaitFor(s.delay)) return;
      if (!s.reply.empty() && write(fd, s.reply.data(), s.reply.size()) < 0) return;
      // Only a shutdown: the destructor owns the descriptor.
      if (s.close) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  const std::vector<Step> script_;
  CancelScope stop_ = platform::WithCancel(Context::Background());
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::string address_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  std::jthread thread_;
};

// A clock that returns the given readings in turn.
Client::NowFunc Readings(std::vector<int64_t> readings) {
  auto next = std::make_shared<size_t>(0);
  return [readings = std::move(readings), next]() { return readings.at((*next)++); };
}

std::unique_ptr<Client> Connected(ScriptedServer& server) {
  auto client = NewClient(platform::net::Dialer());
  EXPECT_TRUE(client.ok()) << client.err().Message();
  Error err = (*client)->Connect(Context::Background(), server.address());
  EXPECT_FALSE(err) << err.Message();
  return std::move(*client);
}

TEST(ClientTest, PingCombinesBothTurnsAndTheServerClock) {
  struct Case {
    const char* name;
    std::vector<int64_t> clock;  // t1, t2 of turn 1, then of turn 2.
    const char* reply1;
    const char* reply2;
    int64_t want_ns;
  };
  const Case kCases[] = {
      // RTTs of 10 ms and 12 ms, server replies 11 ms apart:
      // 4 000 000 + 4 800 000 + 2 200 000.
      {"worked example",
       {1'000'000'000, 1'010'000'000, 1'020'000'000, 1'032'000'000},
       "PONG 1700000000000\n",
       "PONG 1700000000011\n",
       11'000'000},
      // 0.4 * 7 and 0.4 * 13 are truncated separately: 2 + 5.
      {"terms truncate", {0, 7, 100, 113}, "PONG 1700000000000\n", "PONG 1700000000000\n", 7},
      // A clock stepping back truncates toward zero (-2, not -3); signed
      // server readings 10 ms backwards add -2 000 000. The prefix is not read.
      {"negative terms", {100, 93, 200, 200}, "abcde+000000000005\n", "#####-000000000005\n", -2'000'002},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{.reply = c.reply1}, {.reply = c.reply2}});
    auto client = Connected(server);
    ASSERT_TRUE(client);
    client->SetClock(Readings(c.clock));
    auto latency = client->PingContext(Context::Background());
    ASSERT_TRUE(latency.ok()) << latency.err().Message();
    EXPECT_EQ(latency->count(), c.want_ns);
    EXPECT_EQ(server.Lines(),
              (std::vector<std::string>{"PING " + std::to_string(c.clock[0]), "PING " + std::to_string(c.clock[2])}));
  }
}

TEST(ClientTest, PingFailsOnBadReplies) {
  const std::string long_line = "PONG " + std::string(5000, '1') + "\n";  // More than the reader's buffer.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string want;
    size_t want_lines;  // A failing turn 1 sends no second line.
  };
  const Case kCases[] = {
      {"18 bytes", {{.reply = "PONG 170000000000\n"}}, "incorrect echo data", 1},
      {"20 bytes", {{.reply = "PONG 17000000000000\n"}}, "incorrect echo data", 1},
      {"beyond the buffer", {{.reply = long_line}}, "reply line too long", 1},
      // Read no further than the bound, without waiting for more.
      {"no end of line", {{.reply = std::string(10000, '1')}}, "reply line too long", 1},
      {"just within the bound", {{.reply = std::string(4095, '1') + "\n"}}, "incorrect echo data", 1},
      {"bad turn 2", {{.reply = "PONG 1700000000000\n"}, {.reply = "PONG 17000000000000\n"}}, "incorrect echo data", 2},
      {"letter in the clock",
       {{.reply = "PONG 16999x0000000\n"}},
       "parse server clock: parsing \"16999x0000000\": invalid syntax",
       1},
      {"sign only",
       {{.reply = "PONG -            \n"}},
       "parse server clock: parsing \"-            \": invalid syntax",
       1},
      {"closed before answering", {{.close = true}}, "EOF", 1},
      {"closed mid-line", {{.reply = "PONG 17000", .close = true}}, "EOF", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto client = Connected(server);
    ASSERT_TRUE(client);
    auto latency = client->PingContext(Context::Background());
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.err().Message(), c.want);
    EXPECT_EQ(server.Lines().size(), c.want_lines);
  }
}

TEST(ClientTest, ContextEndingDuringAStallAbandonsTheConnection) {
  struct Case {
    const char* name;
    bool deadline;  // Otherwise cancelled from another thread.
    const char* want;
  };
  const Case kCases[] = {{"cancelled", false, "context canceled"}, {"deadline", true, "context deadline exceeded"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without the shutdown the exchange would end only when the server gives
    // up, well past the bound below.
    ScriptedServer server({{.delay = 10s, .close = true}});
    auto client = Connected(server);
    ASSERT_TRUE(client);
    CancelScope scope =
        c.deadline ? platform::WithTimeout(Context::Background(), 50ms) : platform::WithCancel(Context::Background());
    std::jthread canceller;
    if (!c.deadline) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(50ms);
        scope.Cancel();
      });
    }
    auto start = platform::Clock::now();
    auto latency = client->PingContext(scope.context());
    ASSERT_FALSE(latency.ok());
    EXPECT_EQ(latency.err().Message(), c.want);
    EXPECT_LT(platform::Clock::now() - start, 5s);

    // The abandoned connection is shut down: nothing uses it again.
    auto later = client->PingContext(Context::Background());
    ASSERT_FALSE(later.ok());
    const std::string& msg = later.err().Message();
    EXPECT_EQ(msg.rfind("write tcp 127.0.0.1:", 0), 0u) << msg;
    EXPECT_NE(msg.find("->" + server.address() + ": broken pipe"), std::string::npos) << msg;
  }
}

// A server that takes a ping and never answers holds that ping only until
// its own time limit, and the connection is not used again.
TEST(ClientTest, AnUnansweredPingEndsAtItsOwnTimeLimit) {
  ScriptedServer server({{.delay = 10s, .close = true}});
  auto client = Connected(server);
  ASSERT_TRUE(client);
  client->SetPingTimeout(100ms);
  auto start = platform::Clock::now();
  auto latency = client->PingContext(Context::Background());
  ASSERT_FALSE(latency.ok());
  EXPECT_TRUE(Is(latency.err(), ErrPingTimeout)) << latency.err().Message();
  EXPECT_LT(platform::Clock::now() - start, 5s);
  EXPECT_FALSE(client->PingContext(Context::Background()).ok());
}

TEST(ClientTest, EndedContextLeavesTheConnectionAlone) {
  ScriptedServer server({{.reply = "PONG 1700000000000\n"}, {.reply = "PONG 1700000000001\n"}});
  auto client = Connected(server);
  ASSERT_TRUE(client);
  CancelScope scope = platform::WithCancel(Context::Background());
  scope.Cancel();
  auto latency = client->PingContext(scope.context());
  ASSERT_FALSE(latency.ok());
  EXPECT_EQ(latency.err().Message(), "context canceled");
  EXPECT_TRUE(server.Lines().empty());

  auto next = client->PingContext(Context::Background());
  EXPECT_TRUE(next.ok()) << next.err().Message();
}

TEST(ClientTest, NotConnected) {
  auto client = NewClient(platform::net::Dialer());
  ASSERT_TRUE(client.ok());
  auto latency = (*client)->PingContext(Context::Background());
  ASSERT_FALSE(latency.ok());
  EXPECT_TRUE(Is(latency.err(), ErrEmptyConn));
  EXPECT_EQ(latency.err().Message(), "empty conn");

  // A refused connection leaves the client unconnected, also when it had
  // been connected before, with the dialer's error.
  ScriptedServer live(std::vector<Step>{{.close = true}});
  ASSERT_FALSE((*client)->Connect(Context::Background(), live.address()));
  std::string address;
  {
    ScriptedServer closed({});
    address = closed.address();
  }
  Error err = (*client)->Connect(Context::Background(), address);
  EXPECT_EQ(err.Message(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ((*client)->host(), address);
  EXPECT_EQ((*client)->PingContext(Context::Background()).err().Message(), "empty conn");
}

TEST(NewClientTest, IdsAreRandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto client = NewClient(platform::net::Dialer());
    ASSERT_TRUE(client.ok());
    const std::string& id = (*client)->id();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos = 0; pos < id.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(id[pos], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[pos]), std::string_view::npos);
      }
    }
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace speedtest::transport
