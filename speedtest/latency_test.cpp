/*
 * Checks the latency statistics and the HTTP, TCP and ICMP probes against peers on the loopback
 * interface. Tests build a Server with MakeServer, run a probe or the whole ping test on it, and
 * compare the result with what the callback saw and with what the peer counted. That peer count,
 * of request targets or protocol lines, shows how many sendings really went out, which the samples
 * alone can't tell. The peers answer on threads of their own, so the state they change during a
 * test sits behind a mutex or in atomics.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speedtest/latency.h"
#include "speedtest/speedtest.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using platform::CancelScope;
using platform::Context;
using platform::Error;
using Clock = std::chrono::steady_clock;

// The default argument is evaluated on each call, so every server gets a client of its own unless
// the test passes one in. The URL is stored unparsed, which lets a malformed one reach the probes,
// and Host is left unset, so the TCP probe falls back to the URL's host unless a test fills it in.
std::shared_ptr<Server> MakeServer(std::string url, std::shared_ptr<Speedtest> client = New()) {
  auto s = std::make_shared<Server>();
  s->URL = std::move(url);
  s->Context = std::move(client);
  return s;
}

TEST(StandardDeviationTest, Table) {
  constexpr int64_t kSecond = 1'000'000'000;
  std::vector<int64_t> alternating;
  for (int i = 0; i < 10; ++i) alternating.push_back(i % 2 == 0 ? 1 * kSecond : 5 * kSecond);
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    Statistics want;
  };
  // Wanted values are mean, variance, stddev, min, max in nanoseconds. For 10 and 11 ms both
  // deviations are 500'000, squared 2.5e11; dividing their sum by n = 2 gives 2.5e11 again, where
  // a sample variance would give 5e11. For 1 and 2 ns the mean is floored to 1, so the squares are
  // 0 and 1 and 1 / 2 truncates to 0. For 0 and 10 s each square is 2.5e19, above the int64_t
  // maximum of about 9.22e18, so the variance is clamped and stddev is the truncated root of the
  // clamped value.
  const Case kCases[] = {
      {"none", {}, {0, 0, 0, 0, 0}},
      {"single", {7'000'000}, {7'000'000, 0, 0, 7'000'000, 7'000'000}},
      {"10 ms and 11 ms", {11'000'000, 10'000'000}, {10'500'000, 250'000'000'000, 500'000, 10'000'000, 11'000'000}},
      {"1 ns and 2 ns truncate", {1, 2}, {1, 0, 0, 1, 2}},
      // Squared deviations of 4e18 each: their sum is beyond 64 bits.
      {"1 s and 5 s alternating", alternating, {3 * kSecond, 4 * kSecond * kSecond, 2 * kSecond, kSecond, 5 * kSecond}},
      {"variance beyond 64 bits is clamped",
       {0, 10 * kSecond},
       {5 * kSecond, std::numeric_limits<int64_t>::max(), 3'037'000'499, 0, 10 * kSecond}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Duration> samples;
    for (int64_t ns : c.samples) samples.emplace_back(ns);
    const Statistics got = StandardDeviation(samples);
    EXPECT_EQ(got.mean, c.want.mean);
    EXPECT_EQ(got.variance, c.want.variance);
    EXPECT_EQ(got.stddev, c.want.stddev);
    EXPECT_EQ(got.min, c.want.min);
    EXPECT_EQ(got.max, c.want.max);
  }
}

// A loopback web server that answers every GET with a small body and keeps
// the request targets.
class HTTPPingTest : public ::testing::Test {
 protected:
  // The handler is registered before Start, so it is in place for the first request. It runs on a
  // server thread and reaches the fixture through `this`.
  void SetUp() override {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        res.status = status_;
        delay = delay_;
      }
      // The sleep comes after the lock is released, so Targets() never waits for a slow answer,
      // and after the target was stored, so a request whose client gives up early is still
      // counted.
      std::this_thread::sleep_for(delay);
      res.set_content("test=test", "text/plain");
    });
    server_.Start();
  }

  // Returns a copy made under the lock, so the caller can compare it while handlers go on
  // appending.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  std::mutex mu_;
  int status_ = 200;                    // Guarded by mu_.
  std::chrono::milliseconds delay_{0};  // Guarded by mu_.
  std::vector<std::string> targets_;    // Guarded by mu_.
  // Last: stopped before the handlers' state goes.
  testsupport::LoopbackServer server_;
};

// The probe times the arrival of the header and never looks at the status code, so a 404 gives the
// same ten samples as a 200. The target list has eleven entries: ten counted echoes and the first,
// uncounted one.
TEST_F(HTTPPingTest, FirstResponseIsNotCountedAndStatusIsNotExamined) {
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    {
      std::lock_guard lock(mu_);
      status_ = status;
      targets_.clear();
    }
    auto s = MakeServer(server_.url() + "/speedtest/upload.php");
    std::vector<Duration> seen;
    auto samples = s->HTTPPing(Context::Background(), 10, 1ms, [&](Duration d) { seen.push_back(d); });
    ASSERT_TRUE(samples.ok()) << samples.err().Message();
    EXPECT_EQ(samples->size(), 10u);
    EXPECT_EQ(seen, *samples);
    for (Duration d : *samples) EXPECT_GT(d, 0ns);
    EXPECT_EQ(Targets(), std::vector<std::string>(11, "/speedtest/latency.txt"));
  }
}

TEST_F(HTTPPingTest, ProbesTheLatencyFileBesideTheUploadScript) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Only the last path segment is replaced; a query is carried over, and a URL without a path gets
  // the file at the root.
  const Case kCases[] = {
      {"/speedtest/upload.php", "/speedtest/latency.txt"},
      {"/upload.php", "/latency.txt"},
      {"", "/latency.txt"},
      {"/a/b/upload.php?x=1", "/a/b/latency.txt?x=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(mu_);
      targets_.clear();
    }
    auto samples = MakeServer(server_.url() + c.path)->HTTPPing(Context::Background(), 1, 1ms, nullptr);
    ASSERT_TRUE(samples.ok()) << samples.err().Message();
    EXPECT_EQ(samples->size(), 1u);
    // One echo asked for makes two sendings, the uncounted first and the sample.
    EXPECT_EQ(Targets(), std::vector<std::string>(2, c.want));
  }
}

TEST(HTTPPingFailureTest, EveryFailedSendingIsRetriedAtOnce) {
  std::atomic<int> sockets{0};
  // The dialer calls this hook for each socket it opens, so the counter gives the number of
  // connection attempts. Returning an empty Error lets the dial go on.
  auto client = New({WithUserConfig(UserConfig{.DialerControl = [&](const std::string&, const std::string&, int) {
    ++sockets;
    return Error();
  }})});
  auto s = MakeServer("http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/speedtest/upload.php", client);
  const auto start = Clock::now();
  // Four echoes make 4 + 1 = 5 sendings, each refused before any header. The pause is as long as
  // the time limit checked below, so even one pause would fail the test.
  auto samples = s->HTTPPing(Context::Background(), 4, 5s, nullptr);
  ASSERT_FALSE(samples.ok());
  EXPECT_EQ(samples.err().Message(), "server connect timeout");
  EXPECT_EQ(sockets.load(), 5);
  EXPECT_LT(Clock::now() - start, 5s);  // Not one pause.
}

TEST_F(HTTPPingTest, ContextEndStopsTheProbeWithItsError) {
  // Cancelled from the callback after the third sample: the pause after it
  // ends the probe.
  {
    CancelScope scope = platform::WithCancel(Context::Background());
    std::vector<Duration> seen;
    auto s = MakeServer(server_.url() + "/speedtest/upload.php");
    auto samples = s->HTTPPing(scope.context(), 10, 1ms, [&](Duration d) {
      seen.push_back(d);
      // The callback runs inside the probe's loop, just before the pause, so the cancelled context
      // is noticed there and no fifth request is sent: one uncounted response plus three samples
      // make four targets.
      if (seen.size() == 3) scope.Cancel();
    });
    ASSERT_FALSE(samples.ok());
    EXPECT_EQ(samples.err().Message(), "context canceled");
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(Targets().size(), 4u);
  }
  // A deadline passing during a request is not retried.
  {
    {
      std::lock_guard lock(mu_);
      targets_.clear();
      delay_ = 500ms;
    }
    // The handler holds its answer for 500 ms, so the 100 ms limit passes before any header
    // arrives. An ordinary failure would be followed at once by another sending; a context error
    // ends the probe, hence the single target.
    CancelScope scope = platform::WithTimeout(Context::Background(), 100ms);
    auto samples = MakeServer(server_.url() + "/speedtest/upload.php")->HTTPPing(scope.context(), 10, 1ms, nullptr);
    ASSERT_FALSE(samples.ok());
    EXPECT_TRUE(platform::Is(samples.err(), platform::ErrDeadlineExceeded)) << samples.err().Message();
    EXPECT_EQ(Targets().size(), 1u);
  }
}

TEST_F(HTTPPingTest, PingTestSetsTheLatencyFigures) {
  auto s = MakeServer(server_.url() + "/speedtest/upload.php");
  // A download time set beforehand shows that the ping test recomputes the total from the parts
  // present: the ping time plus this second, with the absent upload adding nothing.
  s->TestDuration.Download = 1s;
  std::vector<Duration> seen;
  const auto start = Clock::now();
  ASSERT_FALSE(s->PingTestContext(Context::Background(), [&](Duration d) { seen.push_back(d); }));
  const auto elapsed = Clock::now() - start;

  ASSERT_EQ(seen.size(), 10u);
  // The callback's samples are the same ones the record was computed from, so the figures must
  // match exactly, without a tolerance.
  const Statistics want = StandardDeviation(seen);
  EXPECT_EQ(s->Latency.count(), want.mean);
  EXPECT_EQ(s->Jitter.count(), want.stddev);
  EXPECT_EQ(s->MinLatency.count(), want.min);
  EXPECT_EQ(s->MaxLatency.count(), want.max);
  ASSERT_TRUE(s->TestDuration.Ping.has_value());
  // Eleven pauses of 200 ms, one after every response.
  EXPECT_GE(*s->TestDuration.Ping, 2200ms);
  EXPECT_LE(*s->TestDuration.Ping, elapsed);
  EXPECT_EQ(s->TestDuration.Total, *s->TestDuration.Ping + 1s);
  EXPECT_FALSE(s->TestDuration.Upload.has_value());
}

TEST_F(HTTPPingTest, FailedPingTestLeavesTheRecordAlone) {
  struct Case {
    const char* name;
    std::string url;
    bool cancel_after_three;
    std::string want_error;
  };
  const Case kCases[] = {
      {"cancelled", server_.url() + "/speedtest/upload.php", true, "context canceled"},
      {"no host", "/speedtest/upload.php", false, ""},
      {"unparsable", "://127.0.0.1/upload.php", false, "parse \"://127.0.0.1/upload.php\": missing protocol scheme"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = MakeServer(c.url);
    // A marker value: the record is written only once samples are at hand, so it must survive a
    // cancelled probe, an unparsable URL and the URL without host, which is no error but gives no
    // samples.
    s->Latency = 42ms;
    CancelScope scope = platform::WithCancel(Context::Background());
    int seen = 0;
    Error err = s->PingTestContext(scope.context(), [&](Duration) {
      if (++seen == 3 && c.cancel_after_three) scope.Cancel();
    });
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_EQ(s->Latency, 42ms);
    EXPECT_EQ(s->Jitter, 0ns);
    EXPECT_FALSE(s->TestDuration.Ping.has_value());
    EXPECT_FALSE(s->TestDuration.Total.has_value());
  }
}

TEST(ProbeTest, UrlWithoutHostGivesNoSamplesAndBadUrlItsError) {
  using Probe = std::function<platform::Result<std::vector<Duration>>(Server&)>;
  // Each probe parses the URL before it opens a socket, so the ICMP entry needs no root here. The
  // TCP entry gets as far as the URL only because Host is empty.
  const std::pair<const char*, Probe> kProbes[] = {
      {"http", [](Server& s) { return s.HTTPPing(Context::Background(), 1, 1ms, nullptr); }},
      {"tcp", [](Server& s) { return s.TCPPing(Context::Background(), 1, 1ms, nullptr); }},
      {"icmp", [](Server& s) { return s.ICMPPing(Context::Background(), 1s, 1, 1ms, nullptr); }},
  };
  for (const auto& [name, probe] : kProbes) {
    SCOPED_TRACE(name);
    auto no_host = probe(*MakeServer("/speedtest/upload.php"));
    ASSERT_TRUE(no_host.ok()) << no_host.err().Message();
    EXPECT_TRUE(no_host->empty());
    auto bad = probe(*MakeServer("://127.0.0.1/upload.php"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.err().Message(), "parse \"://127.0.0.1/upload.php\": missing protocol scheme");
  }
}

// A test server's TCP protocol on 127.0.0.1, one connection at a time: every
// "PING ..." line gets `reply` ("PONG " and the clock in milliseconds when
// empty).
class PingResponder {
 public:
  // The socket listens before the thread starts, so a test can connect as soon as the constructor
  // returns, even if accept has not been reached yet.
  explicit PingResponder(std::string reply = {}) : reply_(std::move(reply)) {
    listen_fd_ = testsupport::ListenOnLoopback(port_);
    thread_ = std::jthread([this] { Serve(); });
  }

  // The order matters: stopping_ is set first, then both shutdowns wake a thread blocked in accept
  // or read, and the listening descriptor is closed only after the join, when the thread can no
  // longer use its number.
  ~PingResponder() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (int fd = conn_fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int lines() const { return lines_.load(); }

 private:
  void Serve() {
    while (!stopping_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conn_fd_ = fd;
      // Covers a connection accepted while the destructor runs. The descriptor is published before
      // stopping_ is read, and the destructor sets stopping_ before it loads the descriptor, so at
      // least one side sees the other and shuts the connection down; otherwise the read below
      // could block the join forever.
      if (stopping_) shutdown(fd, SHUT_RDWR);
      std::string pending;
      for (;;) {
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        // TCP keeps no message bounds: one read may bring several lines or part of one. Complete
        // lines are answered in turn and an unfinished tail stays in `pending` for the next read.
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
          pending.erase(0, newline + 1);
          // Counted before the reply is written, so a client that has its answer is already
          // included and tests can read lines() without waiting.
          ++lines_;
          std::string reply = reply_;
          if (reply.empty()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            reply = "PONG " + std::to_string(ms.count()) + "\n";
          }
          if (write(fd, reply.data(), reply.size()) < 0) break;
        }
      }
      conn_fd_ = -1;
      close(fd);
    }
  }

  const std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conn_fd_{-1};
  std::atomic<int> lines_{0};
  std::jthread thread_;
};

TEST(TCPPingTest, EchoesOverTheTestProtocol) {
  PingResponder responder;
  struct Case {
    const char* name;
    std::string host;
    std::string url;
  };
  // The first URL names another port than the responder's, so that case passes only if the host
  // field wins over the URL.
  const Case kCases[] = {
      {"host field", responder.address(), "http://127.0.0.1:1/speedtest/upload.php"},
      {"host and port of the URL", "", "http://" + responder.address() + "/speedtest/upload.php"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both cases share one responder whose count keeps growing, so each looks at the difference.
    const int lines_before = responder.lines();
    auto s = MakeServer(c.url);
    s->Host = c.host;
    std::vector<Duration> seen;
    auto samples = s->TCPPing(Context::Background(), 3, 1ms, [&](Duration d) { seen.push_back(d); });
    ASSERT_TRUE(samples.ok()) << samples.err().Message();
    EXPECT_EQ(samples->size(), 3u);
    EXPECT_EQ(seen, *samples);
    EXPECT_EQ(responder.lines() - lines_before, 6);  // Two turns per echo.
  }
}

TEST(TCPPingTest, Failures) {
  PingResponder garbage("HELLO\n");
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  struct Case {
    const char* name;
    std::string host;
    std::string want_error;
  };
  // The first peer accepts the connection but never answers with a PONG, so all three echoes fail
  // and the probe reports its general timeout. The second fails in Connect, before the echo loop,
  // and the dial error comes through unchanged.
  const Case kCases[] = {
      {"every echo fails", garbage.address(), "server connect timeout"},
      {"connection refused", closed, "dial tcp " + closed + ": connect: connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = MakeServer("http://127.0.0.1/speedtest/upload.php");
    s->Host = c.host;
    auto samples = s->TCPPing(Context::Background(), 3, 1ms, nullptr);
    ASSERT_FALSE(samples.ok());
    EXPECT_EQ(samples.err().Message(), c.want_error);
  }
  // The context ending fails the remaining echoes; with a sample taken the
  // probe still succeeds.
  PingResponder responder;
  auto s = MakeServer("http://127.0.0.1/speedtest/upload.php");
  s->Host = responder.address();
  CancelScope scope = platform::WithCancel(Context::Background());
  // The cancel comes with the first sample; the four remaining echoes are counted as failed
  // without being sent. Four failures are not all five, so the sample is returned, and the
  // responder saw only the two lines of one echo.
  auto samples = s->TCPPing(scope.context(), 5, 1ms, [&](Duration) { scope.Cancel(); });
  ASSERT_TRUE(samples.ok()) << samples.err().Message();
  EXPECT_EQ(samples->size(), 1u);
  EXPECT_EQ(responder.lines(), 2);
}

TEST(TCPPingTest, PingModeTCPChoosesTheTCPProbe) {
  PingResponder responder;
  auto s = MakeServer("http://127.0.0.1:1/speedtest/upload.php", New({WithUserConfig(UserConfig{.PingMode = TCP})}));
  s->Host = responder.address();
  ASSERT_FALSE(s->PingTestContext(Context::Background()));
  // Ten echoes of two lines each. An HTTP probe would have gone to the URL's port and left this
  // count at 0.
  EXPECT_EQ(responder.lines(), 20);
  EXPECT_GT(s->Latency, 0ns);
  EXPECT_LE(s->MinLatency, s->Latency);
  EXPECT_GE(s->MaxLatency, s->Latency);
  EXPECT_TRUE(s->TestDuration.Ping.has_value());
}

// Raw ICMP to 127.0.0.1. The socket also sees its own echo requests on
// loopback, so each case filters by type through the dialer's control hook.
TEST(ICMPPingTest, EchoToLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  // ICMP_FILTER of <linux/icmp.h>, whose definitions clash with <net/if.h>:
  // a set bit drops that message type.
  constexpr int kICMPFilter = 1;
  // Only bit 0, the echo reply, is clear. Were requests let through, the probe could read its own
  // request of type 8 first and count the echo as failed.
  constexpr uint32_t kRepliesOnly = ~(1u << 0);
  constexpr uint32_t kNothing = ~0u;
  struct Case {
    const char* name;
    uint32_t filter;
    bool block_after_first_sample;
    Duration read_timeout;
    size_t want_samples;
    std::string want_error;
  };
  // With no reply, four failures equal the four echoes and the general timeout hides the read
  // error. In the last case one sample and three failures don't, so the error of the final echo is
  // returned, although the callback has already seen a sample.
  const Case kCases[] = {
      {"every reply", kRepliesOnly, false, 1s, 4, ""},
      {"no reply", kNothing, false, 100ms, 0, "server connect timeout"},
      {"last echo unanswered", kRepliesOnly, true, 100ms, 1, "read ip4 127.0.0.1: i/o timeout"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filled in by the dialer hook during the dial and used by the callback to change the filter
    // of the socket while the probe is running.
    std::atomic<int> icmp_fd{-1};
    auto set_filter = [](int fd, uint32_t mask) {
      return setsockopt(fd, SOL_RAW, kICMPFilter, &mask, sizeof mask) == 0;
    };
    auto client = New({WithUserConfig(UserConfig{
        .DialerControl = [&](const std::string& network, const std::string&, int fd) {
          if (network != "ip4:icmp") return Error();
          icmp_fd = fd;
          return set_filter(fd, c.filter) ? Error() : Error::New("set ICMP filter");
        }})});
    // The probe cuts the host at the colon, so the port plays no part and the expected read error
    // names the bare address.
    auto s = MakeServer("http://127.0.0.1:8080/speedtest/upload.php", client);
    std::vector<Duration> seen;
    const auto start = Clock::now();
    auto samples = s->ICMPPing(Context::Background(), c.read_timeout, 4, 1ms, [&](Duration d) {
      seen.push_back(d);
      if (c.block_after_first_sample) {
        // A failed ASSERT leaves only this callback, not the test; the probe then carries on with
        // the old filter.
        ASSERT_TRUE(set_filter(icmp_fd, kNothing));
      }
    });
    const auto elapsed = Clock::now() - start;
    // Counted from the callback because a failed probe returns its error without the samples.
    EXPECT_EQ(seen.size(), c.want_samples);
    for (Duration d : seen) EXPECT_LT(d, c.read_timeout);
    if (c.want_error.empty()) {
      ASSERT_TRUE(samples.ok()) << samples.err().Message();
      EXPECT_EQ(*samples, seen);
    } else {
      ASSERT_FALSE(samples.ok());
      EXPECT_EQ(samples.err().Message(), c.want_error);
      // Every unanswered echo waited out its read limit.
      EXPECT_GE(elapsed, (4 - static_cast<int>(c.want_samples)) * c.read_timeout);
    }
  }
}

}  // namespace
}  // namespace speedtest
