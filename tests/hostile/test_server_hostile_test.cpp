// Whole measurement runs against test servers that misbehave: error pages,
// connections closed early, bodies that stall half-way, answers that are not
// HTTP. Every run ends within its capture times with one clear outcome, and
// fifty runs leave neither descriptors nor memory behind. Each test server
// is this program started again with ZELVO_HOSTILE_TEST_SERVER set, so the
// descriptors and memory measured here are the measuring side's alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/internal/speedtest/scheduler.h"
#include "platform/log.h"
#include "tests/support/memory.h"
#include "tests/support/process.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"
#include "tests/support/world.h"

namespace client::speedtest {
namespace {

using namespace std::chrono_literals;
using testsupport::HoldUntilPeerLeaves;
using testsupport::RawServer;
using testsupport::ReadRequestHead;
using testsupport::SendAll;

constexpr auto kCaptureTime = 2s;

std::string OkHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Serves one connection the way `fault` says; the latency file is answered
// properly where the fault is in the throughput requests, so the server is
// chosen and measured.
void Serve(const std::string& fault, int fd, const RawServer& server) {
  for (;;) {
    std::string head = ReadRequestHead(fd);
    if (head.empty()) return;
    if (fault == "garbage") {
      SendAll(fd, "\x16\x03\x01 not http\xff\xfe\r\n\r\n");
      return;
    }
    if (fault == "error pages") {
      const std::string page = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";
      SendAll(fd, "HTTP/1.1 503 Service Temporarily Unavailable\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
      return;
    }
    const bool upload = head.rfind("POST ", 0) == 0;
    if (head.find("/latency.txt") != std::string::npos) {
      if (!SendAll(fd, OkHead(10) + "test=test\n")) return;
      continue;
    }
    if (fault == "missing file" && !upload) {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nnot found");
      continue;
    }
    if (fault == "refuses uploads") {
      if (!upload) {
        if (!SendAll(fd, OkHead(256 * 1024) + std::string(256 * 1024, 'x'))) return;
        continue;
      }
      // Answered before a byte of the body is read.
      SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (fault == "closes early") {
      if (!upload) SendAll(fd, OkHead(2'000'000) + std::string(1000, 'x'));
      return;
    }
    // Stalls: half a download body, or an upload body that is never read.
    if (!upload) SendAll(fd, OkHead(2'000'000) + std::string(64 * 1024, 'x'));
    HoldUntilPeerLeaves(fd, server);
    return;
  }
}

// The test server mode runs before any test and never returns.
[[maybe_unused]] const bool kServerMode = [] {
  const char* fault = std::getenv("ZELVO_HOSTILE_TEST_SERVER");
  if (fault == nullptr) return false;
  RawServer server([fault = std::string(fault)](int fd, const RawServer& s) { Serve(fault, fd, s); });
  std::cout << server.port() << std::endl;
  for (;;) pause();  // Until the test kills it.
}();

// A hostile test server in a process of its own.
class TestServer {
 public:
  explicit TestServer(const std::string& fault)
      : child_({{"/proc/self/exe"}, testsupport::EnvironmentWith({"ZELVO_HOSTILE_TEST_SERVER=" + fault}), "", false}) {
    if (!child_.WaitForStdout("\n", 10s)) throw std::runtime_error("test server did not start");
    port_ = std::stoi(child_.Stdout());
  }
  int port() const { return port_; }

 private:
  testsupport::Child child_;
  int port_ = 0;
};

// A server list whose one server is the test server on `port`.
std::string ListFor(int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return R"([{"url":"http://)" + host + R"(/speedtest/upload.php","lat":"52.5","lon":"13.4","name":"Hostile",)"
         R"("country":"Nowhere","sponsor":"Test","id":"1","host":")" +
         host + R"(","distance":1}])";
}

struct Fault {
  std::string name;
  // The start of the run's error; "" for a run that posts its result.
  std::string want_error;
};

void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

// The latency probe does not look at the status; the throughput tests count
// only data: a download answered with success, an upload the server took.
// A test that moved none ends the run, and nothing is posted.
const Fault kFaults[] = {
    {"error pages", "download test: no data was transferred"},
    {"missing file", "download test: no data was transferred"},
    {"refuses uploads", "upload test: no data was transferred"},
    // The download's first kilobyte arrived; the upload was never read.
    {"closes early", "upload test: no data was transferred"},
    // Requests cut by the end of a test keep what they moved.
    {"stalls", ""},
    {"garbage", "ping test: server connect timeout"},
};

class TestServerHostileTest : public ::testing::TestWithParam<Fault> {
 protected:
  static void SetUpTestSuite() { world_ = new testsupport::World({.servers = 1}); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  static std::shared_ptr<Scheduler> MakeScheduler(const testsupport::TempDir& dir, std::chrono::nanoseconds capture) {
    auto st = state::Load(dir.path(), {world_->BackendURL(), "key", 1});
    EXPECT_TRUE(st.ok());
    client::speedtest::Options options;
    options.engine = {::speedtest::WithServiceURL(world_->ServiceURL()),
                      [capture](::speedtest::Speedtest& s) { s.SetCaptureTime(capture); }};
    return New(*st, std::make_shared<platform::http::Client>(), std::move(options));
  }

  static testsupport::World* world_;
};

testsupport::World* TestServerHostileTest::world_ = nullptr;

TEST_P(TestServerHostileTest, RunEndsWithOneClearOutcome) {
  const Fault& fault = GetParam();
  TestServer server(fault.name);
  world_->WriteFile("servers.json", ListFor(server.port()));
  testsupport::TempDir dir;
  auto scheduler = MakeScheduler(dir, kCaptureTime);
  const size_t posted_before = world_->Webhooks().size();

  auto started = std::chrono::steady_clock::now();
  platform::Error err = scheduler->runOnce(platform::Context::Background());
  auto took = std::chrono::steady_clock::now() - started;
  std::cout << fault.name << ": \"" << err.Message() << "\" after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  if (fault.want_error.empty()) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(world_->Webhooks().size(), posted_before + 1);
  } else {
    EXPECT_EQ(err.Message().rfind(fault.want_error, 0), 0u) << err.Message();
    EXPECT_EQ(world_->Webhooks().size(), posted_before);
  }
  EXPECT_LT(err.Message().size(), 300u);
  EXPECT_EQ(err.Message().find('\n'), std::string::npos);
  // Latency probes, two capture times and their grace periods; a stalled
  // connection must not hold the run.
  EXPECT_LT(took, 45s);
}

// Fifty runs, turn by turn against each kind of server, with short capture
// times: the measuring side ends where it began.
TEST_F(TestServerHostileTest, FiftyRunsLeakNeitherDescriptorsNorMemory) {
  std::vector<std::unique_ptr<TestServer>> servers;
  for (const Fault& fault : kFaults) servers.push_back(std::make_unique<TestServer>(fault.name));
  testsupport::TempDir dir;
  auto scheduler = MakeScheduler(dir, 500ms);
  platform::log::SetSinkForTesting([](std::string_view) {});

  constexpr int kRuns = 50, kWarmUp = 8;
  int fds_before = 0;
  long rss_before = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (i == kWarmUp) {
      fds_before = testsupport::OpenDescriptors();
      rss_before = testsupport::RssKb();
    }
    const size_t which = static_cast<size_t>(i) % servers.size();
    world_->WriteFile("servers.json", ListFor(servers[which]->port()));
    platform::Error err = scheduler->runOnce(platform::Context::Background());
    EXPECT_EQ(err.Message().rfind(kFaults[which].want_error, 0), 0u) << "run " << i << ": " << err.Message();
  }
  platform::log::SetSinkForTesting(nullptr);
  const int fds_after = testsupport::OpenDescriptors();
  const long rss_after = testsupport::RssKb();
  std::cout << "descriptors " << fds_before << " -> " << fds_after << ", RSS " << rss_before << " -> " << rss_after
            << " kB over " << kRuns - kWarmUp << " runs\n";
  EXPECT_LE(fds_after, fds_before + 2);
  if (testsupport::kRssIsMeaningful) {
    EXPECT_LT(rss_after - rss_before, 8 * 1024) << "kB grown over " << kRuns - kWarmUp << " runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TestServerHostileTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return testsupport::TestNameOf(info.param.name); });

}  // namespace
}  // namespace client::speedtest
