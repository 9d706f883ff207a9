#include "speedtest/throughput.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "speedtest/data_manager.h"
#include "speedtest/server.h"
#include "speedtest/speedtest.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_server.h"

namespace speedtest {

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using Clock = std::chrono::steady_clock;

constexpr int64_t kUploadBodySize = 999'490;

std::shared_ptr<Server> MakeServer(std::string url, std::shared_ptr<Speedtest> client = New()) {
  auto s = std::make_shared<Server>();
  s->URL = std::move(url);
  s->Context = std::move(client);
  return s;
}

// What the loopback test server saw of one upload.
struct Upload {
  std::string path;
  size_t size = 0;
  bool pattern = false;  // Every byte 0xAA.
  std::string content_length;
  std::string content_type;
};

// A loopback test server: every GET is a download file (`body_` with
// `status_`), every POST an upload, both recorded.
class ThroughputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      downloads_.push_back(req.path);
      res.status = status_;
      res.set_content(body_, "image/jpeg");
    });
    server_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Upload u{req.path, req.body.size(), req.body.find_first_not_of('\xAA') == std::string::npos,
               req.get_header_value("Content-Length"), req.get_header_value("Content-Type")};
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(u));
      res.status = status_;
      res.set_content("size=" + std::to_string(req.body.size()), "text/plain");
    });
    server_.Start();
  }

  // A client whose directions end after `capture` (the statistics cannot
  // stop a direction within its first 10 s).
  static std::shared_ptr<Speedtest> ShortClient(std::chrono::milliseconds capture) {
    auto client = New();
    client->SetCaptureTime(capture);
    return client;
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    downloads_.clear();
    uploads_.clear();
  }
  std::vector<std::string> Downloads() {
    std::lock_guard lock(mu_);
    return downloads_;
  }
  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  std::mutex mu_;
  int status_ = 200;                    // Guarded by mu_.
  std::string body_ = "data";           // Guarded by mu_.
  std::vector<std::string> downloads_;  // Guarded by mu_.
  std::vector<Upload> uploads_;         // Guarded by mu_.
  // Last: stopped before the handlers' state goes.
  testsupport::LoopbackServer server_;
};

TEST_F(ThroughputTest, DownloadRequestFetchesTheImageBesideTheUploadScript) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  struct Case {
    std::string url;
    int w;
    std::string want_path;  // Empty: no request arrives.
    std::string want_error;  // A prefix.
  };
  const Case kCases[] = {
      {server_.url() + "/speedtest/upload.php", 3, "/speedtest/random1000x1000.jpg", ""},
      {server_.url() + "/upload.php", 3, "/random1000x1000.jpg", ""},
      {server_.url() + "/speedtest/upload.php", 0, "/speedtest/random350x350.jpg", ""},
      {server_.url() + "/speedtest/upload.php", 9, "/speedtest/random4000x4000.jpg", ""},
      {"://127.0.0.1/upload.php", 3, "", "parse \"://127.0.0.1/upload.php\": missing protocol scheme"},
      {closed + "/upload.php", 3, "", "Get \"" + closed + "/random1000x1000.jpg\": "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Serve(200, "data");
    auto s = MakeServer(c.url);
    Error err = downloadRequest(Context::Background(), *s, c.w);
    EXPECT_EQ(err.Message().substr(0, c.want_error.size()), c.want_error);
    EXPECT_EQ(err.ok(), c.want_error.empty());
    EXPECT_EQ(Downloads(), c.want_path.empty() ? std::vector<std::string>{} : std::vector{c.want_path});
  }
}

TEST_F(ThroughputTest, UploadRequestPostsThePatternBody) {
  struct Case {
    int status;
    int w;
    int64_t want_size;
  };
  for (const Case& c : {Case{200, 4, kUploadBodySize}, Case{500, 0, 99'490}}) {
    SCOPED_TRACE(c.w);
    Serve(c.status, "");
    auto s = MakeServer(server_.url() + "/speedtest/upload.php");
    // A body the server refused is taken back out of the count.
    EXPECT_EQ(uploadRequest(Context::Background(), *s, c.w).Message(),
              c.status == 200 ? "" : "upload refused: HTTP 500");
    EXPECT_EQ(s->Context->GetTotalUpload(), c.status == 200 ? c.want_size : 0);
    auto uploads = Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "/speedtest/upload.php");
    EXPECT_EQ(static_cast<int64_t>(uploads[0].size), c.want_size);
    EXPECT_TRUE(uploads[0].pattern);
    EXPECT_EQ(uploads[0].content_length, std::to_string(c.want_size));
    EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
  }
  auto refused = MakeServer("http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/speedtest/upload.php");
  EXPECT_TRUE(uploadRequest(Context::Background(), *refused, 4));
}

// Only a success carries the file: an error page is a failed request whose
// body is not counted, so a server without the file gives the failure mark.
TEST_F(ThroughputTest, DownloadTestCountsOnlySuccessfulAnswers) {
  struct Case {
    int status;
    std::string body;
  };
  const Case kCases[] = {{200, std::string(1 << 20, 'x')}, {404, std::string(64 << 10, 'e')}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    Serve(c.status, c.body);
    auto s = MakeServer(server_.url() + "/speedtest/upload.php", ShortClient(500ms));
    EXPECT_FALSE(s->DownloadTestContext(Context::Background()));
    if (c.status != 200) {
      EXPECT_EQ(s->DLSpeed.value, -1);
      EXPECT_EQ(s->Context->GetTotalDownload(), 0);
      EXPECT_FALSE(Downloads().empty());
      continue;
    }
    EXPECT_GT(s->DLSpeed.value, 0);
    // No sample can see more than every byte moved, 20 samples a second.
    EXPECT_LE(s->DLSpeed.value, static_cast<double>(s->Context->GetTotalDownload()) * 20);
    ASSERT_TRUE(s->TestDuration.Download.has_value());
    EXPECT_GE(*s->TestDuration.Download, 500ms);
    EXPECT_LT(*s->TestDuration.Download, 10s);
    auto downloads = Downloads();
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads, std::vector<std::string>(downloads.size(), "/speedtest/random1000x1000.jpg"));
  }
}

TEST_F(ThroughputTest, UploadTestSendsWholePatternBodies) {
  auto s = MakeServer(server_.url() + "/speedtest/upload.php", ShortClient(1s));
  EXPECT_FALSE(s->UploadTestContext(Context::Background()));
  EXPECT_GT(s->ULSpeed.value, 0);
  ASSERT_TRUE(s->TestDuration.Upload.has_value());
  EXPECT_GE(*s->TestDuration.Upload, 1s);
  // Uploads cut short at the stop never reach the handler.
  auto uploads = Uploads();
  ASSERT_FALSE(uploads.empty());
  for (const Upload& u : uploads) {
    EXPECT_EQ(static_cast<int64_t>(u.size), kUploadBodySize);
    EXPECT_TRUE(u.pattern);
    EXPECT_EQ(u.content_length, "999490");
  }
}

// A server that answers or resets before it reads the body took none of it:
// what the kernel had buffered is taken back, the rate is the failure mark
// instead of the loopback's speed, and the server is not asked again at once.
TEST(ThroughputRefusedUploadTest, UploadsRefusedBeforeReadingCountNothing) {
  struct Case {
    const char* name;
    bool reset;  // Else a 503 answer.
  };
  for (const Case& c : {Case{"503 before reading", false}, Case{"reset before reading", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::RawServer server([&c](int fd, const testsupport::RawServer&) {
      while (!testsupport::ReadRequestHead(fd).empty()) {
        if (c.reset) {
          linger hard{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          return;
        }
        testsupport::SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    });
    auto client = New();
    client->SetCaptureTime(500ms);
    client->SetNThread(2);
    auto s = MakeServer(server.url() + "/speedtest/upload.php", client);
    EXPECT_FALSE(s->UploadTestContext(Context::Background()));
    EXPECT_EQ(s->ULSpeed.value, -1);
    // Only the requests cut by the stop keep what they had sent.
    EXPECT_LE(client->GetTotalUpload(), 2 * kUploadBodySize);
    // Each worker waits longer after every refusal (50, 100, 200 ms...): a
    // few requests each in the half second, not one per round trip.
    EXPECT_GT(server.connections(), 0);
    EXPECT_LE(server.connections(), 16);
  }
}

// Counts a server's handlers while they run.
struct Running {
  explicit Running(std::atomic<int>& n) : n(n) { ++n; }
  ~Running() { --n; }
  std::atomic<int>& n;
};

// Reads up to `want` bytes of a request's body, `piece` at a time with
// `pause` after each read; less when the peer ends first.
int64_t ReadBody(int fd, int64_t want, size_t piece, std::chrono::milliseconds pause = 0ms) {
  std::vector<char> buf(piece);
  int64_t got = 0;
  for (ssize_t n = 1; got < want && n > 0; got += std::max<ssize_t>(n, 0)) {
    n = read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), want - got)));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return got;
}

// Runs an upload test of `connections` against `url` and returns the
// engine's total, once everything the engine's kernel sent has been read:
// the client closes its connections, and each of the server's handlers
// (counted in `running`) reads to the end.
int64_t UploadThenDrain(const std::string& url, int connections, const std::atomic<int>& running) {
  auto client = New();
  client->SetCaptureTime(1s);
  client->SetNThread(connections);
  auto s = MakeServer(url, client);
  (void)s->UploadTestContext(Context::Background());
  const int64_t counted = client->GetTotalUpload();
  s.reset();
  client.reset();
  for (auto end = Clock::now() + 5s; running.load() > 0 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  return counted;
}

// An upload reset halfway through its body never reached the server as a
// whole: it counts nothing, and the direction's total stays within what the
// server read from the requests it did not reset. The stop may cut the last
// ones, which keep what went out; one the server was resetting at that
// moment keeps it too (the client cannot know), at most a body per
// connection, against the half bodies of the dozens reset before.
TEST(ThroughputRefusedUploadTest, UploadsResetHalfwayCountNothing) {
  std::atomic<int64_t> taken{0};
  std::atomic<int> requests{0};
  std::atomic<int> resets{0};
  std::atomic<int> running{0};
  testsupport::RawServer server([&](int fd, const testsupport::RawServer&) {
    Running handler(running);
    while (!testsupport::ReadRequestHead(fd).empty()) {
      const bool reset = ++requests % 2 == 0;
      const int64_t want = reset ? kUploadBodySize / 2 : kUploadBodySize;
      const int64_t got = ReadBody(fd, want, 64 << 10);
      if (reset && got == want) {
        ++resets;
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      taken += got;
      if (got < want || !testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  constexpr int kConnections = 2;
  const int64_t counted = UploadThenDrain(server.url() + "/speedtest/upload.php", kConnections, running);
  EXPECT_GT(resets.load(), 4 * kConnections);
  EXPECT_GT(counted, 0);
  EXPECT_LE(counted, taken.load() + kConnections * kUploadBodySize);
}

// Uploads the stop cuts keep exactly what went out: the server, reading
// slowly, takes everything sent to the end of each connection, and the
// engine's total is that to the byte, not the pieces the transfers held.
TEST(ThroughputCutUploadTest, UploadsCutAtTheStopCountWhatWentOut) {
  std::atomic<int64_t> taken{0};
  std::atomic<int> running{0};
  testsupport::RawServer server([&](int fd, const testsupport::RawServer&) {
    Running handler(running);
    while (!testsupport::ReadRequestHead(fd).empty()) {
      const int64_t got = ReadBody(fd, kUploadBodySize, 16 << 10, 1ms);
      taken += got;
      if (got < kUploadBodySize || !testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
    }
  });
  const int64_t counted = UploadThenDrain(server.url() + "/speedtest/upload.php", 2, running);
  EXPECT_GT(counted, 0);
  EXPECT_EQ(counted, taken.load());
}

// A server that admits four connections per client and refuses the rest
// (503, or a reset) is never sent more: the refusal stops the direction's
// growth, and only answered requests count in its growth rules, so quick
// refusals cannot make the round trip's waits look costly.
TEST(ThroughputRefusedTest, RefusalsStopTheGrowth) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "503");
    std::atomic<int> open{0};
    std::atomic<int> refused{0};
    testsupport::RawServer server([&](int fd, const testsupport::RawServer& srv) {
      struct Leave {
        std::atomic<int>& open;
        ~Leave() { --open; }
      } leave{open};
      if (++open > 4) {
        if (testsupport::ReadRequestHead(fd).empty()) return;
        ++refused;
        if (reset) {
          linger hard{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
          testsupport::SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        return;
      }
      // Slowly, so that each added connection adds to the rate.
      const std::string piece(16 << 10, 'x');
      while (!srv.stopping() && !testsupport::ReadRequestHead(fd).empty()) {
        testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * piece.size()) + "\r\n\r\n");
        for (int i = 0; i < 16 && !srv.stopping(); ++i) {
          testsupport::SendAll(fd, piece);
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    auto client = New();
    client->SetCaptureTime(5s);  // Long enough to grow to 32 by the waits alone.
    auto s = MakeServer(server.url() + "/speedtest/upload.php", client);
    // A round trip worth waiting for: without the rule above, the requests
    // answered per second would call for more connections up to 32.
    s->MinLatency = 20ms;
    EXPECT_FALSE(s->DownloadTestContext(Context::Background()));
    EXPECT_GT(s->DLSpeed.value, 0);
    auto engine = std::dynamic_pointer_cast<DataManager>(client->manager());
    ASSERT_TRUE(engine);
    // At most the doubling that met the first refusal.
    EXPECT_LE(engine->DirectionOf(typeDownload)->Workers(), 8);
    EXPECT_LE(server.connections(), 8 + refused.load());
  }
}

// Slow: each direction runs until the statistics stop it, about 10 s.
TEST(ThroughputRefusedTest, RefusedServerFailsBothRatesAfterAboutTenSeconds) {
  auto s = MakeServer("http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/speedtest/upload.php");
  EXPECT_FALSE(s->DownloadTestContext(Context::Background()));
  EXPECT_FALSE(s->UploadTestContext(Context::Background()));
  EXPECT_EQ(s->DLSpeed.value, -1);
  EXPECT_EQ(s->ULSpeed.value, -1);
  for (Duration d : {*s->TestDuration.Download, *s->TestDuration.Upload}) {
    // Stopped by the statistics at the 201st sample, before the 15 s capture time.
    EXPECT_GE(d, 9s);
    EXPECT_LT(d, 15s);
  }
  EXPECT_EQ(s->TestDuration.Total, *s->TestDuration.Download + *s->TestDuration.Upload);
}

TEST(ThroughputRateTest, FailureShareDecidesAnEmptyRate) {
  struct Case {
    const char* name;
    int failures;  // Among the first ten requests, the tenth blocking until the stop.
    bool moves_bytes;
    double want;  // -2: any positive rate.
  };
  const Case kCases[] = {
      {"1 failure in 10", 1, false, 0},
      {"2 failures in 10", 2, false, -1},
      {"every request fails but bytes arrive", 10, true, -2},
  };
  for (const Case& c : kCases) {
    for (bool download : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (download ? " download" : " upload"));
      auto client = New();
      client->SetCaptureTime(300ms);
      client->SetNThread(1);
      auto s = MakeServer("http://127.0.0.1:1/speedtest/upload.php", client);
      std::atomic<int> calls{0};
      auto routine = [&](const Context& ctx, Server& server, int w) -> Error {
        EXPECT_EQ(&server, s.get());
        EXPECT_EQ(w, download ? 3 : 4);
        const int n = ++calls;
        if (c.moves_bytes) {
          download ? server.Context->AddTotalDownload(10'000) : server.Context->AddTotalUpload(10'000);
          ctx.WaitFor(5ms);
        } else if (n >= 10) {
          ctx.Wait();
        }
        return n <= c.failures ? Error::New("request failed") : Error();
      };
      if (download) {
        EXPECT_FALSE(downloadTestContext(Context::Background(), *s, routine));
      } else {
        EXPECT_FALSE(uploadTestContext(Context::Background(), *s, routine));
      }
      const ByteRate got = download ? s->DLSpeed : s->ULSpeed;
      if (c.want == -2) {
        EXPECT_GT(got.value, 0);
      } else {
        EXPECT_EQ(calls.load(), 10);
        EXPECT_EQ(got.value, c.want);
      }
    }
  }
}

TEST(ThroughputDurationTest, TotalSumsTheTestsRunSoFar) {
  for (std::optional<Duration> ping : {std::optional<Duration>(5ms), std::optional<Duration>()}) {
    SCOPED_TRACE(ping.has_value() ? "after a latency test" : "without a latency test");
    auto client = New();
    client->SetCaptureTime(200ms);
    auto s = MakeServer("http://127.0.0.1:1/speedtest/upload.php", client);
    s->TestDuration.Ping = ping;
    auto idle = [](const Context& ctx, Server&, int) {
      ctx.WaitFor(10ms);
      return Error();
    };
    const Duration ping_part = ping.value_or(0ns);

    ASSERT_FALSE(downloadTestContext(Context::Background(), *s, idle));
    ASSERT_TRUE(s->TestDuration.Download.has_value());
    EXPECT_GE(*s->TestDuration.Download, 200ms);
    EXPECT_FALSE(s->TestDuration.Upload.has_value());
    EXPECT_EQ(s->TestDuration.Total, ping_part + *s->TestDuration.Download);

    ASSERT_FALSE(uploadTestContext(Context::Background(), *s, idle));
    ASSERT_TRUE(s->TestDuration.Upload.has_value());
    EXPECT_GE(*s->TestDuration.Upload, 200ms);
    EXPECT_EQ(s->TestDuration.Total, ping_part + *s->TestDuration.Download + *s->TestDuration.Upload);
    EXPECT_EQ(s->TestDuration.Ping, ping);
  }
}

TEST_F(ThroughputTest, MultiServerTestsUseTheAvailableServers) {
  Serve(200, std::string(64 << 10, 'x'));
  auto client = New();
  client->SetCaptureTime(500ms);
  client->SetNThread(2);
  auto server_at = [&](const char* dir, const char* id, Duration latency) {
    auto s = MakeServer(server_.url() + "/" + dir + "/upload.php", client);
    s->ID = id;
    s->Latency = latency;
    return s;
  };
  auto a = server_at("a", "1", 5ms);
  auto b = server_at("b", "2", 3ms);
  auto c = server_at("c", "3", -1ns);
  const Servers servers = {a, b, c};

  EXPECT_EQ(a->MultiDownloadTestContext(Context::Background(), {c}).Message(), "not found available servers");
  EXPECT_EQ(a->MultiUploadTestContext(Context::Background(), {}).Message(), "not found available servers");

  ASSERT_FALSE(a->MultiDownloadTestContext(Context::Background(), servers));
  EXPECT_GT(a->DLSpeed.value, 0);
  std::set<std::string> paths;
  for (const std::string& p : Downloads()) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/a/random1000x1000.jpg", "/b/random1000x1000.jpg"}));

  ASSERT_FALSE(a->MultiUploadTestContext(Context::Background(), servers));
  EXPECT_GT(a->ULSpeed.value, 0);
  paths.clear();
  for (const Upload& u : Uploads()) paths.insert(u.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/a/upload.php", "/b/upload.php"}));

  // They record no duration, and the other servers keep their rates.
  EXPECT_FALSE(a->TestDuration.Download.has_value());
  EXPECT_FALSE(a->TestDuration.Total.has_value());
  EXPECT_EQ(b->DLSpeed.value, 0);
}

}  // namespace
}  // namespace speedtest
