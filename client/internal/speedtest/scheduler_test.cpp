#include "client/internal/speedtest/scheduler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "tests/support/http_server.h"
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

TEST(EncodeResultTest, ByteExact) {
  Result r;
  r.Ping = 12;
  r.Download = 93.51;
  r.Upload = 1e-7;
  r.PacketLoss = 2.5;
  r.ISP = "A<B>&C";
  r.ServerName = "Berlin";
  r.ServerDistance = 3.25;
  r.MeasuredAt = "2026-05-01T08:00:00Z";
  auto json = EncodeResult(r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"ping":12,"jitter":0,"min_latency":0,"max_latency":0,"download":93.51,"upload":1e-7,)"
            R"("packet_loss":2.5,"test_duration_ping":0,"test_duration_download":0,"test_duration_upload":0,)"
            R"("test_duration_total":0,"isp":"A\u003cB\u003e\u0026C","server_name":"Berlin",)"
            R"("server_distance":3.25,"status":"completed","speedtest_url":null,)"
            R"("measured_at":"2026-05-01T08:00:00Z"})");
  r.Download = std::nan("");
  EXPECT_EQ(EncodeResult(r).err().Message(), "json: unsupported value: NaN");
}

TEST(PostTest, StatusesAndEscapedDeviceID) {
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
  struct Case {
    int status;
    const char* want;  // "" for success.
  };
  for (const Case& c : {Case{200, ""}, Case{201, ""}, Case{204, ""}, Case{404, "webhook returned HTTP 404"},
                        Case{500, "webhook returned HTTP 500"}}) {
    SCOPED_TRACE(c.status);
    status = c.status;
    EXPECT_EQ(scheduler->post(Context::Background(), Result{}).Message(), c.want);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/webhook/dev%2Fice%201%0A");
  EXPECT_EQ(seen[0].get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].body.substr(0, 9), R"({"ping":0)");
  EXPECT_EQ(log.Lines().size(), 3u);  // "result posted to backend" per success.

  backend.Stop();
  platform::Error err = scheduler->post(Context::Background(), Result{});
  EXPECT_EQ(err.Message().rfind("post webhook: Post \"" + backend.url() + "/webhook/", 0), 0u) << err.Message();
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

}  // namespace
}  // namespace client::speedtest
