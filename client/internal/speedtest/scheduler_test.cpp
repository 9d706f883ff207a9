#include "client/internal/speedtest/scheduler.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/format.h"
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

// A backend's webhook in memory: records each request, and answers with
// what `answer` makes of its body (a status, or a transport error as -1).
class FakeWebhook final : public platform::http::Doer {
 public:
  using Reply = std::function<int(const std::string& body)>;
  explicit FakeWebhook(Reply answer) : answer_(std::move(answer)) {}

  platform::Result<platform::http::Response> Do(const Context&, platform::http::Request request,
                                                const platform::http::BodySink&) override {
    std::lock_guard lock(mu_);
    seen_.push_back(request);
    int status = answer_(request.body);
    if (status < 0) return platform::Error::New("connection refused");
    platform::http::Response response;
    response.status = status;
    response.body = body_;
    return response;
  }
  void Answer(Reply answer, std::string body = "") {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    body_ = std::move(body);
  }
  std::vector<platform::http::Request> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Each request's body and Idempotency-Key, oldest first.
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : Requests()) {
      seen.emplace_back(r.body, platform::http::HeaderValue(r.headers, "Idempotency-Key").value_or(""));
    }
    return seen;
  }

 private:
  std::mutex mu_;
  Reply answer_;                                 // Guarded by mu_.
  std::string body_;                             // Guarded by mu_.
  std::vector<platform::http::Request> seen_;  // Guarded by mu_.
};

FakeWebhook::Reply Always(int status) {
  return [status](const std::string&) { return status; };
}

// Answers `status` to the results whose server name is `name`, 200 to others.
FakeWebhook::Reply FailingFor(const std::string& name, int status) {
  return [name, status](const std::string& body) {
    return body.find("\"" + name + "\"") != std::string::npos ? status : 200;
  };
}

Result Named(const std::string& name, const std::string& measured_at = "2026-12-01T08:00:00Z") {
  Result r;
  r.ServerName = name;
  r.MeasuredAt = measured_at;
  return r;
}

// The server names of the results a webhook was sent, in order.
std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& seen) {
  std::vector<std::string> names;
  for (const auto& [body, key] : seen) names.push_back(nlohmann::json::parse(body)["server_name"]);
  return names;
}

// The answer decides a result's fate: a 2xx delivers it, a busy or failing
// backend keeps it for later, any other answer refuses it for good.
TEST(PostTest, TheAnswerDecidesWhetherTheResultIsKept) {
  auto backend = std::make_shared<FakeWebhook>(Always(200));
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://backend.test", "dev/ice 1\n"), backend);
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
      {-1, "post webhook: connection refused", kept + "5 waiting)", 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    backend->Answer(Always(c.status));
    platform::Error err = scheduler->post(Context::Background(), Result{});
    EXPECT_EQ(err.Message(), c.want);
    // Its own line tells the result's fate: the run is no failed one.
    EXPECT_EQ(Is(err, ErrNotPosted), !c.want.empty());
    EXPECT_EQ(log.Lines().back(), c.line);
    EXPECT_EQ(scheduler->Waiting(), c.waiting);
  }
  auto seen = backend->Requests();
  ASSERT_EQ(seen.size(), std::size(kCases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "http://backend.test/webhook/dev%2Fice%201%0A");
  EXPECT_EQ(platform::http::HeaderValue(seen[0].headers, "Content-Type"), "application/json");
  EXPECT_FALSE(platform::http::HeaderValue(seen[0].headers, "Authorization").has_value());
  EXPECT_EQ(seen[0].body.substr(0, 9), R"({"ping":0)");
  // The answer's body is read, a little, so the connection serves again.
  EXPECT_EQ(seen[0].max_body_bytes, size_t{64} << 10);
  // Each result has a key of its own, and the kept ones carry theirs.
  std::set<std::string> keys;
  for (const auto& [body, key] : backend->Seen()) keys.insert(key);
  EXPECT_EQ(keys.size(), seen.size());
  EXPECT_EQ(keys.begin()->size(), 36u);
  EXPECT_EQ(outbox::Outbox(dir.Join("outbox")).Oldest()->key, backend->Seen()[6].second);
}

// What the backend says comes to the log redacted, then cut to 256 bytes,
// on one line.
TEST(PostTest, AnAnswersBodyIsLoggedRedactedAndCut) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  platform::log::AddRedaction(secret);
  auto backend = std::make_shared<FakeWebhook>(Always(401));
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://backend.test"), backend);
  LogCapture log;
  // The key straddles the 256th byte.
  backend->Answer(Always(401), std::string(240, 'x') + secret + "\ninjected line" + std::string(300, 'y'));
  (void)scheduler->post(Context::Background(), Result{});
  const std::string line = log.Lines().back();
  EXPECT_EQ(line.rfind("[speedtest] result dropped: the backend refused it (webhook returned HTTP 401: xxx", 0), 0u)
      << line;
  EXPECT_EQ(line.find("0123456789"), std::string::npos) << line;
  EXPECT_NE(line.find("[redacted]\\ninjec"), std::string::npos) << line;
  EXPECT_LT(line.size(), 400u);
}

// A result whose posts keep failing while others go through does not hold
// them: it waits behind the rest under a back-off of its own, its attempts
// counted across restarts, until it is given up.
TEST(DeliverKeptTest, AFailingResultWaitsBehindTheOthers) {
  auto backend = std::make_shared<FakeWebhook>(Always(503));
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://backend.test"), backend);
  LogCapture log;
  for (const char* name : {"r1", "r2", "r3"}) (void)scheduler->post(Context::Background(), Named(name));
  backend->Answer(FailingFor("r1", 500));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(Names(backend->Seen()), (std::vector<std::string>{"r1", "r2", "r3", "r1", "r2", "r3"}));
  EXPECT_EQ(scheduler->Waiting(), 1u);
  EXPECT_EQ(log.Lines().back(), "[speedtest] 2 kept results delivered (1 waiting)");
  // Within its own back-off the next round sends nothing; a new result
  // goes first.
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend->Seen().size(), 6u);

  // Two failing in a row: the backend is down, and nothing is charged.
  backend->Answer(Always(503));
  for (const char* name : {"r4", "r5"}) (void)scheduler->post(Context::Background(), Named(name));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(Names(backend->Seen()), (std::vector<std::string>{"r1", "r2", "r3", "r1", "r2", "r3", "r4", "r5", "r4", "r5"}));
  EXPECT_EQ(log.Lines().back(), "[speedtest] kept results not delivered: webhook returned HTTP 503 (next attempt in "
                                "1m0s at the earliest)");
  // Its attempt is counted on disk, for a restart.
  const std::string attempts = testsupport::ReadFileOrDie(dir.Join("outbox/.attempts"));
  EXPECT_EQ(attempts.substr(36, 3), " 1 ") << attempts;
}

// The attempts of a failing result are counted on disk: after 200 of them,
// or a week after its first, it is given up and moved aside with a line
// naming it.
TEST(OutboxFailuresTest, GivenUpAfterItsAttempts) {
  testsupport::TempDir dir;
  LogCapture log;
  std::string key;
  {
    outbox::Outbox kept(dir.Join("outbox"));
    auto entry = kept.Add("00000000-0000-4000-8000-000000000001", *EncodeResult(Named("p", "2026-12-01T08:00:00Z")));
    ASSERT_TRUE(entry.ok());
    key = entry->key;
    for (int i = 0; i < outbox::kMaxAttempts - 1; ++i) kept.Failed(*entry);
  }
  // A restart keeps the count; the 200th attempt gives it up.
  outbox::Outbox kept(dir.Join("outbox"));
  auto entry = kept.Oldest();
  ASSERT_TRUE(entry);
  kept.Failed(*entry);
  EXPECT_EQ(kept.Size(), 0u);
  const std::string line = log.Lines().back();
  EXPECT_EQ(line.rfind("[speedtest] outbox: 00000000000000000001.result moved to damaged/", 0), 0u) << line;
  EXPECT_NE(line.find(": given up after 200 attempts in "), std::string::npos) << line;
  EXPECT_NE(line.find("result measured at 2026-12-01T08:00:00Z (key " + key + ")"), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(dir.Join("outbox/.attempts")));

  // A week after the first failed attempt it goes at the next failure.
  auto old = kept.Add("00000000-0000-4000-8000-000000000002", *EncodeResult(Named("q", "2026-12-02T08:00:00Z")));
  ASSERT_TRUE(old.ok());
  testsupport::WriteFileOrDie(dir.Join("outbox/.attempts"), old->key + " 3 1000\n");
  outbox::Outbox restarted(dir.Join("outbox"));
  restarted.Failed(*old);
  EXPECT_EQ(restarted.Size(), 0u);
  EXPECT_NE(log.Lines().back().find(": given up after 4 attempts in "), std::string::npos) << log.Lines().back();
}

// Kept results during an outage go out when it ends: oldest first, each
// with the bytes and the key of its first attempt; a refused one is dropped
// and the rest go on, a failing backend stops it and the next calls wait
// out a back-off.
TEST(DeliverKeptTest, OldestFirstWithTheFirstAttemptsBytesAndKey) {
  auto backend = std::make_shared<FakeWebhook>(Always(503));
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://backend.test"), backend);
  LogCapture log;
  for (const char* name : {"r1", "r2", "r3"}) EXPECT_TRUE(scheduler->post(Context::Background(), Named(name)));
  ASSERT_EQ(scheduler->Waiting(), 3u);

  backend->Answer(Always(200));
  scheduler->DeliverKept(Context::Background());
  auto seen = backend->Seen();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[3 + i], seen[i]) << i;
    EXPECT_NE(seen[i].first.find("\"r" + std::to_string(i + 1) + "\""), std::string::npos);
  }
  EXPECT_EQ(log.Lines().back(), "[speedtest] 3 kept results delivered (0 waiting)");
  EXPECT_EQ(scheduler->Waiting(), 0u);

  // r4 is refused for good, r5 delivered, r6 and r7 meet a failing backend.
  backend->Answer(Always(503));
  for (const char* name : {"r4", "r5", "r6", "r7"}) EXPECT_TRUE(scheduler->post(Context::Background(), Named(name)));
  backend->Answer([](const std::string& body) {
    if (body.find("\"r4\"") != std::string::npos) return 400;
    return body.find("\"r5\"") != std::string::npos ? 200 : 502;
  });
  scheduler->DeliverKept(Context::Background());
  auto lines = log.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "[speedtest] kept result dropped: the backend refused it (webhook returned HTTP 400)",
                "[speedtest] kept result measured at 2026-12-01T08:00:00Z (key " + backend->Seen()[12].second +
                    ") not delivered: webhook returned HTTP 502; it waits behind the others",
                "[speedtest] kept results not delivered: webhook returned HTTP 502 (next attempt in 1m0s at the "
                "earliest)",
                "[speedtest] 1 kept result delivered (2 waiting)"}));
  EXPECT_EQ(backend->Seen().size(), 14u);
  backend->Answer(Always(200));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend->Seen().size(), 14u);
  EXPECT_EQ(scheduler->Waiting(), 2u);
}

// Kept results never share the link with a measurement run.
TEST(DeliverKeptTest, NothingGoesOutWhileARunGoesOn) {
  auto backend = std::make_shared<FakeWebhook>(Always(503));
  auto service = std::make_unique<testsupport::RawServer>([](int fd, const testsupport::RawServer& server) {
    testsupport::ReadRequestHead(fd);
    testsupport::HoldUntilPeerLeaves(fd, server);
  });
  testsupport::TempDir dir;
  Options options;
  options.engine = {::speedtest::WithServiceURL(service->url())};
  auto scheduler = New(MakeState(dir, "http://backend.test"), backend, std::move(options));
  LogCapture log;
  EXPECT_TRUE(scheduler->post(Context::Background(), Named("r1")));
  backend->Answer(Always(200));

  std::thread run([&] { scheduler->job(); });
  ASSERT_TRUE(log.WaitFor("[speedtest] starting measurement...", 5s));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend->Seen().size(), 1u);
  service.reset();  // The run fails and ends.
  run.join();
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend->Seen().size(), 2u);
  EXPECT_EQ(scheduler->Waiting(), 0u);
}

// A result posted at once takes no room from the kept ones; one that stays
// makes room by dropping the oldest, named in its line.
TEST(PostTest, OnlyAResultThatStaysMakesRoom) {
  auto backend = std::make_shared<FakeWebhook>(Always(503));
  testsupport::TempDir dir;
  Options options;
  options.outbox_limits.results = 1;
  auto scheduler = New(MakeState(dir, "http://backend.test"), backend, std::move(options));
  LogCapture log;
  (void)scheduler->post(Context::Background(), Named("first", "2026-12-01T08:00:00Z"));
  const std::string key = outbox::Outbox(dir.Join("outbox")).Oldest()->key;

  backend->Answer(Always(200));
  EXPECT_FALSE(scheduler->post(Context::Background(), Result{}));
  EXPECT_EQ(scheduler->Waiting(), 1u);
  EXPECT_EQ(outbox::Outbox(dir.Join("outbox")).Oldest()->key, key);

  backend->Answer(Always(503));
  (void)scheduler->post(Context::Background(), Result{});
  EXPECT_EQ(scheduler->Waiting(), 1u);
  EXPECT_NE(outbox::Outbox(dir.Join("outbox")).Oldest()->key, key);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("outbox full") != std::string::npos; }),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[speedtest] outbox full: kept result measured at 2026-12-01T08:00:00Z (key " + key +
                          ") dropped (at most 1 results and 8 MiB are kept)"),
            lines.end());
}

// Where nothing can be written (a full disk), a result still goes out
// under its key; up to 16 wait in memory, delivered with their keys when
// the backend is back, and a result that cannot wait is named as lost.
TEST(PostTest, AResultThatCannotBeWrittenWaitsInMemory) {
  auto backend = std::make_shared<FakeWebhook>(Always(503));
  testsupport::TempDir dir;
  auto st = MakeState(dir, "http://backend.test");
  testsupport::WriteFileOrDie(dir.Join("outbox"), "");  // The outbox cannot be made.
  Options options;
  options.outbox_limits.held = 2;
  auto scheduler = New(st, backend, std::move(options));
  LogCapture log;
  for (const char* name : {"m1", "m2", "m3"}) {
    EXPECT_TRUE(Is(scheduler->post(Context::Background(), Named(name, std::string("2026-12-01T08:00:0") + name[1] + "Z")),
                   ErrNotPosted));
  }
  auto seen = backend->Seen();
  for (const auto& [body, key] : seen) EXPECT_EQ(key.size(), 36u);
  auto lines = log.Lines();
  EXPECT_EQ(lines[0].rfind("[speedtest] result held in memory for later delivery (1 waiting): it cannot be kept on "
                           "disk: ",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[speedtest] result lost: measured at 2026-12-01T08:00:01Z (key " + seen[0].second +
                          "), not kept on disk and more than 2 wait in memory"),
            lines.end());
  EXPECT_EQ(scheduler->Waiting(), 2u);

  // Back: m2 and m3 go out from memory, with the keys of their first posts.
  backend->Answer(Always(200));
  scheduler->DeliverKept(Context::Background());
  auto after = backend->Seen();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3], seen[1]);
  EXPECT_EQ(after[4], seen[2]);
  EXPECT_EQ(scheduler->Waiting(), 0u);

  // Held when the agent stops: said to be lost.
  backend->Answer(Always(503));
  (void)scheduler->post(Context::Background(), Named("m4", "2026-12-01T08:00:04Z"));
  scheduler->Stop();
  EXPECT_EQ(log.Lines().back(), "[speedtest] result lost: measured at 2026-12-01T08:00:04Z (key " +
                                    backend->Seen().back().second + "), held in memory when the agent stopped");
}

// A backend that records each webhook request and answers with the status
// `status_for` gives its body.
class RecordingBackend {
 public:
  explicit RecordingBackend(FakeWebhook::Reply status_for) : status_for_(std::move(status_for)) {
    backend_.server().set_keep_alive_max_count(1000);
    backend_.server().Post(R"(/webhook/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.body, req.get_header_value("Idempotency-Key")});
      res.status = status_for_(req.body);
      res.set_content("{}", "application/json");
    });
    backend_.Start();
  }
  std::string url() const { return backend_.url(); }
  void Answer(FakeWebhook::Reply status_for) {
    std::lock_guard lock(mu_);
    status_for_ = std::move(status_for);
  }
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  FakeWebhook::Reply status_for_;                          // Guarded by mu_.
  std::vector<std::pair<std::string, std::string>> seen_;  // Guarded by mu_.
  testsupport::LoopbackServer backend_;
};

// One connection carries the posts and a delivery round: each answer's body
// is read, so its connection is used again.
TEST(DeliverKeptTest, OneConnectionPerRound) {
  RecordingBackend backend(Always(503));
  std::atomic<int> connections{0};
  platform::http::ClientOptions options;
  options.socket_hook = [&](const std::string&, const std::string&, int) {
    ++connections;
    return platform::Error();
  };
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, backend.url()), std::make_shared<platform::http::Client>(options));
  for (int i = 0; i < 5; ++i) (void)scheduler->post(Context::Background(), Named("r" + std::to_string(i)));
  backend.Answer(Always(200));
  scheduler->DeliverKept(Context::Background());
  EXPECT_EQ(backend.Seen().size(), 10u);
  EXPECT_EQ(connections.load(), 1);
}

// A redirected result reaches the new location as a POST with its body; it
// counts as posted only when a 2xx answered the document itself.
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
  std::vector<Result> observed;
  Options options;
  options.engine = {::speedtest::WithServiceURL(world.ServiceURL()),
                              [](::speedtest::Speedtest& s) { s.SetCaptureTime(3s); }};
  options.on_result = [&](const Result& r) { observed.push_back(r); };
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>(), std::move(options));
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
  Options options;
  options.engine = {::speedtest::WithServiceURL(world.ServiceURL()),
                              [](::speedtest::Speedtest& s) { s.SetCaptureTime(1s); }};
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>(), std::move(options));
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
  Options options;
  options.engine = {::speedtest::WithServiceURL(service.url())};
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>(), std::move(options));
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
  platform::CancelScope run = platform::WithCancel(Context::Background());
  std::atomic<bool> uploaded{false};
  Options options;
  options.engine = {::speedtest::WithServiceURL(world.ServiceURL()), [&](::speedtest::Speedtest& s) {
                                s.SetCaptureTime(1s);
                                // The run ends during the download test.
                                s.SetCallbackDownload([&](::speedtest::ByteRate rate) {
                                  if (rate.value > 0) run.Cancel();
                                });
                                s.SetCallbackUpload([&](::speedtest::ByteRate) { uploaded = true; });
                              }};
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>(), std::move(options));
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
  Options options;
  options.engine = {::speedtest::WithServiceURL(world.ServiceURL())};
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>(), std::move(options));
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
  bool observed = false;
  Options options;
  options.engine = {::speedtest::WithServiceURL(world.ServiceURL())};
  options.on_result = [&](const Result&) { observed = true; };
  auto scheduler = New(MakeState(dir, world.BackendURL()), std::make_shared<platform::http::Client>(), std::move(options));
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
  Options options;
  options.engine = {::speedtest::WithServiceURL("http://127.0.0.1:1")};
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>(), std::move(options));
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

// A fleet on one schedule spreads its runs over the splay: each device at
// an offset of its own, the same on every start.
TEST(SplayTest, OffsetsSpreadEvenlyAndStay) {
  const auto splay = std::chrono::milliseconds(15min);
  constexpr int kDevices = 20000, kBuckets = 10;
  int buckets[kBuckets] = {};
  for (int i = 0; i < kDevices; ++i) {
    // Device IDs as the agent makes them: UUIDs, here with a counter in them.
    std::string id = fmt::format("8c1f{:04x}-2d7e-4a51-9b0e-{:012x}", i % 65536, i * 7919);
    auto offset = SplayOffset(id, splay);
    ASSERT_GE(offset, 0ms);
    ASSERT_LT(offset, splay);
    ASSERT_EQ(SplayOffset(id, splay), offset);
    ++buckets[offset * kBuckets / splay];
  }
  for (int count : buckets) EXPECT_NEAR(count, kDevices / kBuckets, kDevices / kBuckets / 10);
  EXPECT_EQ(SplayOffset("any", 0ms), 0ms);
  // A device keeps its offset across updates: the arithmetic is fixed.
  EXPECT_EQ(SplayOffset("0f3c9a52-7d41-4e8b-a6c2-91d05e7b3f18", 10min).count(), 115848);

  struct Case {
    const char* text;
    std::chrono::milliseconds want;  // -1: refused.
  };
  const Case kCases[] = {{"", 0ms}, {"0s", 0ms}, {"90s", 90s}, {"1h", 1h}, {"1.5m", 90s},
                         {"1h0m1s", -1ms}, {"-5s", -1ms}, {"5", -1ms}, {"soon", -1ms}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSplay(c.text);
    EXPECT_EQ(got.ok(), c.want >= 0ms);
    if (got.ok()) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The backend's splay moves a device's runs by its own offset; a change of
// splay alone is a new schedule, and one that does not read is left out.
TEST(SetScheduleTest, SplayFromTheBackend) {
  testsupport::TempDir dir;
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1", "device-7"), std::make_shared<FakeWebhook>(Always(200)));
  LogCapture log;
  const std::string offset = platform::FormatDuration(SplayOffset("device-7", std::chrono::milliseconds(10min)));
  scheduler->Apply({"@daily", "10m"});
  scheduler->Apply({"@daily", "10m"});
  scheduler->Apply({"@daily", "2h"});
  scheduler->Apply({"@daily", ""});
  scheduler->Stop();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[speedtest] schedule set: @daily (runs start " + offset +
                                 " after each due time: splay 10m0s)",
                             "[speedtest] splay \"2h\" left out: not between 0 and 1h",
                             "[speedtest] schedule set: @daily",
                         }));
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
  Options options;
  options.engine = {::speedtest::WithServiceURL(service.url())};
  auto scheduler = New(MakeState(dir, "http://127.0.0.1:1"), std::make_shared<platform::http::Client>(), std::move(options));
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
