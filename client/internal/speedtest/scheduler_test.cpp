#include "client/internal/speedtest/scheduler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/log.h"
#include "tests/support/http_server.h"
#include "tests/support/memory.h"
#include "tests/support/process.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace client::speedtest {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// Collects log lines without their date and time.
class LogCapture {
 public:
  LogCapture() {
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~LogCapture() { platform::log::SetSinkForTesting(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto end = platform::Clock::now() + timeout;
    while (platform::Clock::now() < end) {
      for (const auto& l : Lines()) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::shared_ptr<state::State> MakeState(const testsupport::TempDir& dir, const std::string& backend,
                                        const std::string& device_id = "") {
  if (!device_id.empty()) testsupport::WriteFileOrDie(dir.Join("device-id"), device_id);
  auto st = state::Load(dir.path(), {backend, "key", 1});
  EXPECT_TRUE(st.ok());
  return *st;
}

// The figures the backend receives, from known engine values: a rate in
// bytes per second divided by 125000, latencies and durations truncated to
// whole milliseconds.
TEST(BuildResultTest, ConvertsExactly) {
  ::speedtest::Server server;
  server.Latency = 12'999'999ns;
  server.Jitter = 1'500'000ns;
  server.MinLatency = 11'000'001ns;
  server.MaxLatency = 14'999'999ns;
  server.DLSpeed = ::speedtest::ByteRate{12'500'000};
  server.ULSpeed = ::speedtest::ByteRate{1'234'567.5};
  server.TestDuration.Ping = 2'000'500'000ns;
  server.TestDuration.Download = 15'000'999'999ns;
  server.TestDuration.Total = 17'001'499'999ns;
  server.Name = "Berlin";
  server.Distance = 3.25;
  ::speedtest::User user{"192.0.2.1", "52.52", "13.40", "Loopback ISP"};

  Result r = BuildResult(server, &user, std::chrono::system_clock::time_point(1777622400s));
  EXPECT_EQ(r.Ping, 12);
  EXPECT_EQ(r.Jitter, 1);
  EXPECT_EQ(r.MinLatency, 11);
  EXPECT_EQ(r.MaxLatency, 14);
  EXPECT_EQ(r.Download, 100);
  EXPECT_EQ(r.Upload, 9.87654);
  EXPECT_EQ(r.PacketLoss, 0);  // Nothing measured: never -1.
  EXPECT_EQ(r.TestDurationPing, 2000);
  EXPECT_EQ(r.TestDurationDownload, 15000);
  EXPECT_EQ(r.TestDurationUpload, 0);  // Absent.
  EXPECT_EQ(r.TestDurationTotal, 17001);
  EXPECT_EQ(r.MeasuredAt, "2026-05-01T08:00:00Z");
  EXPECT_EQ(r.ISP, "Loopback ISP");
  EXPECT_EQ(r.ExternalIP, "192.0.2.1");
  EXPECT_EQ(r.ClientLon, "13.40");
  EXPECT_EQ(r.ServerDistance, 3.25);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(BuildResult(server, nullptr, {}).ISP, "");
}

// The answer decides a result's fate: a 2xx delivers it, a busy or failing
// backend keeps it for later, any other answer refuses it for good.
TEST(PostTest, TheAnswerDecidesWhetherTheResultIsKept) {
  testsupport::LoopbackServer backend;
  std::atomic<int> status{200};
  std::vector<httplib::Request> seen;
  std::mutex mu;
  backend.server().Post(R"(/webhook/([\s\S]*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    res.status = status;
    // A 204 has no body: bytes after it would be read as the next answer.
    if (status != 204) res.set_content("ignored", "text/plain");
  });
  backend.Start();
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url(), "dev/ice 1\n"), std::make_shared<platform::http::Client>());
  LogCapture log;
  const std::string posted = "[speedtest] result posted to backend";
  const std::string refused = "[speedtest] result dropped: the backend refused it (webhook returned HTTP ";
  const std::string kept = "[speedtest] result kept for later delivery (";
  struct Case {
    int status;
    std::string want;  // "" for success.
    std::string line;
    size_t waiting;
  };
  const Case kCases[] = {
      {200, "", posted, 0},
      {201, "", posted, 0},
      {204, "", posted, 0},
      {404, "webhook returned HTTP 404", refused + "404)", 0},
      {400, "webhook returned HTTP 400", refused + "400)", 0},
      {401, "webhook returned HTTP 401", refused + "401)", 0},
      {500, "webhook returned HTTP 500", kept + "1 waiting)", 1},
      {503, "webhook returned HTTP 503", kept + "2 waiting)", 2},
      {408, "webhook returned HTTP 408", kept + "3 waiting)", 3},
      {429, "webhook returned HTTP 429", kept + "4 waiting)", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    platform::Error err = scheduler->post(Context::Background(), Result{});
    EXPECT_EQ(err.Message(), c.want);
    // Its own line tells the result's fate: the run is no failed one.
    EXPECT_EQ(Is(err, ErrNotPosted), !c.want.empty());
    EXPECT_EQ(log.Lines().back(), c.line);
    EXPECT_EQ(scheduler->kept->Size(), c.waiting);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), std::size(kCases));
    EXPECT_EQ(seen[0].target, "/webhook/dev%2Fice%201%0A");
    EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_EQ(seen[0].body.substr(0, 9), R"({"ping":0)");
    // Each result has a key of its own, and the kept ones carry theirs.
    std::set<std::string> keys;
    for (const auto& req : seen) keys.insert(req.get_header_value("Idempotency-Key"));
    EXPECT_EQ(keys.size(), seen.size());
    EXPECT_EQ(keys.begin()->size(), 36u);
    EXPECT_EQ(scheduler->kept->Oldest()->key, seen[6].get_header_value("Idempotency-Key"));
  }

  // A backend that cannot be reached keeps the result too.
  backend.Stop();
  platform::Error err = scheduler->post(Context::Background(), Result{});
  EXPECT_EQ(err.Message().rfind("post webhook: Post \"" + backend.url() + "/webhook/", 0), 0u) << err.Message();
  EXPECT_EQ(log.Lines().back(), kept + "5 waiting)");
}

// A backend that records each webhook request and answers with the status
// `status_for` gives its body.
class RecordingBackend {
 public:
  explicit RecordingBackend(std::function<int(const std::string& body)> status_for)
      : status_for_(std::move(status_for)) {
    backend_.server().Post(R"(/webhook/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.body, req.get_header_value("Idempotency-Key")});
      res.status = status_for_(req.body);
      res.set_content("{}", "application/json");
    });
    backend_.Start();
  }
  std::string url() const { return backend_.url(); }
  void Answer(std::function<int(const std::string& body)> status_for) {
    std::lock_guard lock(mu_);
    status_for_ = std::move(status_for);
  }
  // Each request's body and Idempotency-Key, oldest first.
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::function<int(const std::string&)> status_for_;         // Guarded by mu_.
  std::vector<std::pair<std::string, std::string>> seen_;  // Guarded by mu_.
  testsupport::LoopbackServer backend_;
};

Result Named(const std::string& name) {
  Result r;
  r.ServerName = name;
  return r;
}

// Results kept during an outage go out when it ends: oldest first, each with
// the bytes and the key of its first attempt, and the delivery is paced:
// a refused one is dropped and the rest go on, a failing backend stops it
// and the next calls wait out a back-off.
TEST(DeliverKeptTest, OldestFirstWithTheFirstAttemptsBytesAndKey) {
  RecordingBackend backend([](const std::string&) { return 503; });
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>());
  LogCapture log;
  for (const char* name : {"r1", "r2", "r3"}) EXPECT_TRUE(scheduler->post(Context::Background(), Named(name)));
  ASSERT_EQ(scheduler->kept->Size(), 3u);

  backend.Answer([](const std::string&) { return 200; });
  scheduler->DeliverKept(Context::Background());
  auto seen = backend.Seen();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[3 + i], seen[i]) << i;
    EXPECT_NE(seen[i].first.find("\"r" + std::to_string(i + 1) + "\""), std::string::npos);
  }
  EXPECT_EQ(log.Lines().back(), "[speedtest] 3 kept results delivered (0 waiting)");
  EXPECT_EQ(scheduler->kept->Size(), 0u);

  // r4 is refused for good, r5 delivered, r6 meets a failing backend.
  backend.Answer([](const std::string&) { return 503; });
  for (const char* name : {"r4", "r5", "r6", "r7"}) EXPECT_TRUE(scheduler->post(Context::Background(), Named(name)));
  backend.Answer([](const std::string& body) {
    if (body.find("\"r4\"") != std::string::npos) return 400;
    return body.find("\"r5\"") != std::string::npos ? 200 : 502;
  });
  scheduler->DeliverKept(Context::Background());
  auto lines = log.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{
                "[speedtest] kept result dropped: the backend refused it (webhook returned HTTP 400)",
                "[speedtest] kept results not delivered: webhook returned HTTP 502 (next attempt in 1m0s at the "
                "earliest)",
                "[speedtest] 1 kept result delivered (2 waiting)"}));
  EXPECT_EQ(backend.Seen().size(), 13u);
  backend.Answer([](const std::string&) { return 200; });
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend.Seen().size(), 13u);
  EXPECT_EQ(scheduler->kept->Size(), 2u);
}

// Kept results never share the link with a measurement run.
TEST(DeliverKeptTest, NothingGoesOutWhileARunGoesOn) {
  RecordingBackend backend([](const std::string&) { return 503; });
  auto service = std::make_unique<testsupport::RawServer>([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(service->url())};
  LogCapture log;
  EXPECT_TRUE(scheduler->post(Context::Background(), Named("r1")));
  backend.Answer([](const std::string&) { return 200; });

  std::thread run([&] { scheduler->job(); });
  ASSERT_TRUE(log.WaitFor("[speedtest] starting measurement...", 5s));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend.Seen().size(), 1u);
  service.reset();  // The run fails and ends.
  run.join();
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend.Seen().size(), 2u);
  EXPECT_EQ(scheduler->kept->Size(), 0u);
}

// A redirected result reaches the new location as a POST with its body; it
// counts as posted only when a 2xx answered the document itself.
// A result posted at once takes no room from the kept ones; one that stays
// makes room by dropping the oldest, named in its line; one that can be
// neither kept nor posted is named as lost.
TEST(PostTest, OnlyAResultThatStaysMakesRoom) {
  testsupport::LoopbackServer backend;
  std::atomic<int> status{503};
  backend.server().Post(R"(/webhook/([\s\S]*))", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
  });
  backend.Start();
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>());
  scheduler->kept = std::make_unique<outbox::Outbox>(dir.Join("outbox"), outbox::Limits{.results = 1});
  LogCapture log;
  Result first;
  first.MeasuredAt = "2026-12-01T08:00:00Z";
  (void)scheduler->post(Context::Background(), first);
  const std::string key = scheduler->kept->Oldest()->key;

  status = 200;
  EXPECT_FALSE(scheduler->post(Context::Background(), Result{}));
  EXPECT_EQ(scheduler->kept->Size(), 1u);
  EXPECT_EQ(scheduler->kept->Oldest()->key, key);

  status = 503;
  (void)scheduler->post(Context::Background(), Result{});
  EXPECT_EQ(scheduler->kept->Size(), 1u);
  EXPECT_NE(scheduler->kept->Oldest()->key, key);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("outbox full") != std::string::npos; }), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[speedtest] outbox full: kept result measured at 2026-12-01T08:00:00Z (key " + key +
                          ") dropped (at most 1 results and 8 MiB are kept)"),
            lines.end());

  // Nowhere to keep it, and the backend busy: lost, and said so.
  scheduler->kept = std::make_unique<outbox::Outbox>(dir.Join("device-id/outbox"));
  first.MeasuredAt = "2026-12-01T09:00:00Z";
  EXPECT_TRUE(Is(scheduler->post(Context::Background(), first), ErrNotPosted));
  EXPECT_EQ(log.Lines().back(),
            "[speedtest] result lost: measured at 2026-12-01T09:00:00Z, not kept and not posted (webhook returned HTTP "
            "503)");
}

TEST(PostTest, RedirectedPostCarriesTheDocument) {
  testsupport::LoopbackServer backend;
  std::vector<std::string> moved;
  std::mutex mu;
  backend.server().Post(R"(/webhook/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved", 302);
  });
  backend.server().Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    moved.push_back(req.body);
    res.status = 201;
  });
  backend.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  backend.Start();
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>());
  LogCapture log;
  Result r;
  r.ServerName = "Berlin";
  ASSERT_FALSE(scheduler->post(Context::Background(), r));
  std::lock_guard lock(mu);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0], *EncodeResult(r));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[speedtest] result posted to backend"});
}

// The answer's header decides: a backend that stalls after a 2xx header has
// taken the document, and the post does not wait for its time limit.
TEST(PostTest, StallAfterSuccessHeaderIsDelivery) {
  testsupport::RawServer backend([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    testsupport::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nok");
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  testsupport::TempDir dir;
  auto scheduler =
      New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>(platform::http::ClientOptions{.timeout = 3s}));
  auto started = platform::Clock::now();
  EXPECT_FALSE(scheduler->post(Context::Background(), Result{}));
  EXPECT_LT(platform::Clock::now() - started, 2s);
}

// A whole run against the local world, the posted document checked.
TEST(RunOnceTest, MeasuresAndPostsAgainstTheWorld) {
  testsupport::World world({.servers = 2});
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(world.ServiceURL()),
                              [](::speedtest::Speedtest& s) { s.SetCaptureTime(3s); }};
  std::vector<Result> observed;
  scheduler->OnResult = [&](const Result& r) { observed.push_back(r); };
  LogCapture log;
  ASSERT_FALSE(scheduler->runOnce(Context::Background()));

  auto hooks = world.Webhooks();
  ASSERT_EQ(hooks.size(), 1u);
  ASSERT_EQ(observed.size(), 1u);
  auto doc = nlohmann::ordered_json::parse(hooks[0]);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  const std::vector<std::string> want_keys = {
      "ping", "jitter", "min_latency", "max_latency", "download", "upload", "packet_loss", "test_duration_ping",
      "test_duration_download", "test_duration_upload", "test_duration_total", "external_ip", "client_lat",
      "client_lon", "isp", "hostname", "connection_type", "server_name", "server_id", "server_host",
      "server_country", "server_sponsor", "server_lat", "server_lon", "server_distance", "status",
      "speedtest_url", "measured_at"};
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(doc["external_ip"], "127.0.0.1");
  EXPECT_EQ(doc["client_lat"], "52.52");
  EXPECT_EQ(doc["isp"], "Loopback ISP");
  EXPECT_EQ(doc["status"], "completed");
  EXPECT_TRUE(doc["speedtest_url"].is_null());
  EXPECT_EQ(doc["packet_loss"], 0);
  EXPECT_GT(doc["download"].get<double>(), 1);
  EXPECT_GT(doc["upload"].get<double>(), 1);
  EXPECT_GE(doc["test_duration_ping"].get<double>(), 2000);
  EXPECT_EQ(doc["test_duration_total"].get<double>(),
            std::floor(observed[0].TestDurationTotal));
  EXPECT_EQ(doc["ping"].get<double>(), std::floor(doc["ping"].get<double>()));  // Whole milliseconds.
  EXPECT_EQ(doc["measured_at"].get<std::string>().size(), 20u);
  // The document is exactly what the encoder makes of the observed record.
  EXPECT_EQ(hooks[0], *EncodeResult(observed[0]));
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "[speedtest] starting measurement...");
  EXPECT_EQ(lines[lines.size() - 2].rfind("[speedtest] done: ↓", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "[speedtest] result posted to backend");
}

// Names from the public service reach the log escaped: one run, one line
// per event.
TEST(RunOnceTest, ServerNameCannotForgeLogLines) {
  testsupport::World world({.servers = 1});
  const std::string host = "127.0.0.1:" + std::to_string(world.nginx_port());
  world.WriteFile("servers.json", R"([{"url":")" + world.UploadURL() +
                                      R"(","lat":"52.5","lon":"13.4","name":"Evil\n2026/01/01 00:00:00 [main] stopped\u001b[2J",)"
                                      R"("country":"C","sponsor":"S","id":"1","host":")" + host + R"(","distance":1}])");
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(world.ServiceURL()),
                              [](::speedtest::Speedtest& s) { s.SetCaptureTime(1s); }};
  LogCapture log;
  ASSERT_FALSE(scheduler->runOnce(Context::Background()));
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  const std::string& done = lines[lines.size() - 2];
  EXPECT_NE(done.find(" server=Evil\\n2026/01/01 00:00:00 [main] stopped\\x1b[2J"), std::string::npos) << done;
  for (const auto& l : lines) EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << l;
}

// A public service that accepts and never answers ends the run at its
// deadline, and the run leaves no thread or descriptor behind.
TEST(RunOnceTest, StalledServiceEndsAtTheDeadline) {
  testsupport::RawServer service([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(service.url())};
  // The process's deadline timer thread starts with the first deadline.
  { platform::CancelScope warm_up = platform::WithTimeout(Context::Background(), 1s); }
  const int threads_before = testsupport::Threads();
  const int fds_before = testsupport::OpenDescriptors();
  platform::CancelScope deadline = platform::WithTimeout(Context::Background(), 1s);
  auto started = platform::Clock::now();
  platform::Error err = scheduler->runOnce(deadline.context());
  EXPECT_LT(platform::Clock::now() - started, 3s);
  EXPECT_EQ(err.Message(),
            "fetch servers: Get \"" + service.url() + "/api/js/servers\": context deadline exceeded");
  // The service's own thread for the connection ends once the client left.
  for (int i = 0; i < 200 && testsupport::Threads() > threads_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testsupport::Threads(), threads_before);
  EXPECT_LE(testsupport::OpenDescriptors(), fds_before);
}

// The upload test does not start once the run's context has ended: the
// error names that, not a lack of data.
TEST(RunOnceTest, NoUploadAfterTheContextEnded) {
  testsupport::World world({.servers = 1});
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>());
  platform::CancelScope run = platform::WithCancel(Context::Background());
  std::atomic<bool> uploaded{false};
  scheduler->EngineOptions = {::speedtest::WithServiceURL(world.ServiceURL()), [&](::speedtest::Speedtest& s) {
                                s.SetCaptureTime(1s);
                                // The run ends during the download test.
                                s.SetCallbackDownload([&](::speedtest::ByteRate rate) {
                                  if (rate.value > 0) run.Cancel();
                                });
                                s.SetCallbackUpload([&](::speedtest::ByteRate) { uploaded = true; });
                              }};
  EXPECT_EQ(scheduler->runOnce(run.context()).Message(), "upload test: context canceled");
  EXPECT_FALSE(uploaded);
  EXPECT_TRUE(world.Webhooks().empty());
}

// A thread that cannot be created (here: the throughput test's sampler)
// ends that run with a line, never the process.
TEST(SchedulerDeathTest, NoThreadEndsTheRunWithALine) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a forked child that starts a thread";
#endif
  // Forked where it stands: a child that ran this test from the start would
  // start a world of its own, which its quick exit would leave running.
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::World world({.servers = 1});
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(world.ServiceURL())};
  // The process's deadline timer thread starts with the first deadline.
  { platform::CancelScope warm_up = platform::WithTimeout(Context::Background(), 1s); }
  EXPECT_EXIT(
      {
        if (!testsupport::ForbidNewThreads()) std::_Exit(2);
        scheduler->job();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\[speedtest\\] run error: cannot start a thread: ");
  EXPECT_TRUE(world.Webhooks().empty());
}

TEST(RunOnceTest, FailuresPostNothing) {
  testsupport::World world({.servers = 1});
  world.WriteFile("servers.json", "[]");
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(world.ServiceURL())};
  bool observed = false;
  scheduler->OnResult = [&](const Result&) { observed = true; };
  LogCapture log;
  EXPECT_EQ(scheduler->runOnce(Context::Background()).Message(), "fetch servers: no server available or found");
  world.RemoveFile("servers.json");
  world.WriteFile("service-config.xml", "<settings/>");
  EXPECT_EQ(scheduler->runOnce(Context::Background()).Message(), "fetch user info: failed to fetch user information");
  EXPECT_FALSE(observed);
  EXPECT_TRUE(world.Webhooks().empty());
}

TEST(SetScheduleTest, StateRules) {
  testsupport::TempDir dir;
  // Runs fail at once: nothing listens on the service port.
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL("http://127.0.0.1:1")};
  LogCapture log;
  scheduler->SetSchedule("");
  scheduler->SetSchedule("*/5 * * * *");
  scheduler->SetSchedule("*/5 * * * *");
  scheduler->SetSchedule("1 2 3 4 5 6");
  scheduler->SetSchedule("1 2 3 4 5 6");
  scheduler->SetSchedule("0 0 * * 7");
  scheduler->SetSchedule("@every 1s");
  ASSERT_TRUE(log.WaitFor("[speedtest] run error: fetch servers: ", 5s));
  scheduler->Stop();
  scheduler->SetSchedule("@every 1s");  // The same again: stays stopped.
  auto lines = log.Lines();
  std::vector<std::string> settings;
  for (const auto& l : lines) {
    if (l.find("schedule set") != std::string::npos || l.find("invalid cron") != std::string::npos) {
      settings.push_back(l);
    }
  }
  EXPECT_EQ(settings, (std::vector<std::string>{
                          "[speedtest] schedule set: */5 * * * *",
                          "[speedtest] invalid cron expression \"1 2 3 4 5 6\": expected exactly 5 fields, "
                          "found 6: [1 2 3 4 5 6]",
                          "[speedtest] invalid cron expression \"0 0 * * 7\": end of range (7) above maximum (6): 7",
                          "[speedtest] schedule set: @every 1s",
                      }));
  std::this_thread::sleep_for(300ms);  // A run started just before Stop logs its first line.
  size_t runs_at_stop = 0;
  for (const auto& l : log.Lines()) runs_at_stop += l == "[speedtest] starting measurement..." ? 1 : 0;
  std::this_thread::sleep_for(2500ms);
  size_t runs_later = 0;
  for (const auto& l : log.Lines()) runs_later += l == "[speedtest] starting measurement..." ? 1 : 0;
  EXPECT_EQ(runs_later, runs_at_stop);
}

// Runs never overlap: a due time that finds a run going is skipped with a
// line, also when the schedule was replaced while the run went on.
TEST(SetScheduleTest, OneRunAtATime) {
  std::atomic<int> active{0}, most{0}, requests{0};
  // Every run asks for the server list and waits 2.5 s for an answer that
  // never comes, then fails: runs last longer than the 1 s period.
  testsupport::RawServer service([&](int fd, const testsupport::RawServer& server) {
    if (testsupport::ReadRequestHead(fd).empty()) return;
    ++requests;
    int now = ++active;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    for (int i = 0; i < 250 && !server.stopping(); ++i) std::this_thread::sleep_for(10ms);
    --active;
  });
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>());
  scheduler->EngineOptions = {::speedtest::WithServiceURL(service.url())};
  LogCapture log;
  scheduler->SetSchedule("@every 1s");
  ASSERT_TRUE(log.WaitFor("[speedtest] starting measurement...", 3s));
  // A new schedule while the first run goes on: its due times skip too.
  scheduler->SetSchedule("@every 1000ms");
  ASSERT_TRUE(log.WaitFor("[speedtest] run error: ", 5s));
  std::this_thread::sleep_for(2500ms);
  scheduler->Stop();
  std::this_thread::sleep_for(3s);  // A run started before Stop ends.

  // One line a run for its skipped due times, and their count when it ends.
  size_t skipped = 0, open_runs = 0, skipped_in_run = 0, counts = 0;
  for (const auto& l : log.Lines()) {
    if (l == "[speedtest] run skipped: the previous run is still going") {
      ++skipped;
      EXPECT_EQ(++skipped_in_run, 1u) << "a second skip line in one run";
    }
    if (l == "[speedtest] starting measurement...") {
      EXPECT_EQ(open_runs, 0u) << "a run started while another went on";
      ++open_runs;
      skipped_in_run = 0;
    }
    if (l.rfind("[speedtest] run error: ", 0) == 0) --open_runs;
    if (l.ends_with(" due times skipped during the run")) ++counts;
  }
  EXPECT_GE(skipped, 2u);
  EXPECT_GE(counts, 1u);
  EXPECT_EQ(most, 1);
  EXPECT_GE(requests, 2);
}

}  // namespace
}  // namespace client::speedtest
