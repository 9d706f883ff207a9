// `zelvoagent status` against a foreground agent: with no state, after a
// poll and a run, with the agent stopped, and during a backend outage with
// results waiting; each exit status.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <regex>

#include "platform/format.h"
#include "platform/fs.h"
#include "tests/e2e/e2e.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Asks a separate `status` process about one state directory at each stage of an agent's life and
// compares its exit status and output. RunStatus starts that process, RunStatusJSON parses its
// --json form, and WaitForStatusJSON repeats the question until a condition holds. The agent
// starts share one home, so each stage builds on the state the one before it left, and their order
// matters. Exit status 0 stands for healthy, 1 for not healthy and 2 for no state.
struct Status {
  int exit = -1;
  std::string out;
};

// If no exit status comes back within 30 s, exit is -1, which equals none of the expected 0, 1 and
// 2, so a hang shows up as a failed comparison.
Status RunStatus(const std::string& state_dir, std::vector<std::string> flags = {}) {
  std::vector<std::string> args = {ZELVOAGENT_PATH, "status", "--state-dir", state_dir};
  args.insert(args.end(), flags.begin(), flags.end());
  testsupport::Child status(testsupport::ChildOptions{args, testsupport::EnvironmentWith({"TZ=UTC"}), "", false});
  auto exit = status.Wait(30s);
  return {exit.value_or(-1), status.Stdout()};
}

// Parses with exceptions turned off: broken output is recorded as a failure and returned as an
// empty object, on which callers can still use value() with a default.
json RunStatusJSON(const std::string& state_dir, int expected_exit) {
  Status s = RunStatus(state_dir, {"--json"});
  EXPECT_EQ(s.exit, expected_exit) << s.out;
  auto parsed = json::parse(s.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << s.out;
  return parsed.is_discarded() ? json::object() : parsed;
}

// The record is written after the line that a test waits for: asks again
// until `ready` holds, for up to 10 s.
json WaitForStatusJSON(const std::string& state_dir, int expected_exit, const std::function<bool(const json&)>& ready) {
  json status;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    // Each try also checks the exit status, so a wrong one on an early try fails the test even if
    // a later try is right.
    status = RunStatusJSON(state_dir, expected_exit);
    if (ready(status)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ready(status)) << status.dump();
  return status;
}

// Takes whole seconds and a numeric offset: 2026-12-01T08:00:00+00:00 matches, the same time
// ending in Z does not. A null is turned away by is_string() before get() could throw.
bool IsRFC3339(const json& value) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

TEST(StatusE2ETest, StatusFollowsTheAgentThroughRunsStopsAndAnOutage) {
  auto built_in = e2e::BuiltInWorld(1);
  if (!built_in) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  testsupport::World& world = *built_in;
  testsupport::TempDir home;
  const std::string dir = home.Join(".local/share/ZelvoSpeedtest");

  // No agent has run here.
  Status none = RunStatus(dir);
  EXPECT_EQ(none.exit, 2) << none.out;
  EXPECT_NE(none.out.find("no agent state in " + dir), std::string::npos) << none.out;
  EXPECT_EQ(RunStatusJSON(dir, 2).value("error", ""), "no agent state in " + dir);

  // After a poll and a run.
  world.SetBackendConfig(R"({"version":"e2e-status","speedtest":{"schedule":"@every 1h"}})");
  auto agent = e2e::StartForegroundAgent(home);
  ASSERT_TRUE(agent->WaitForStderr("[speedtest] schedule set: @every 1h", 20s)) << agent->Stderr();
  // The first due time is an hour away: nothing has run yet, and nothing is wrong.
  json fresh = RunStatusJSON(dir, 0);
  EXPECT_TRUE(fresh["running"].get<bool>());
  EXPECT_TRUE(fresh["last_run"].is_null());
  EXPECT_TRUE(IsRFC3339(fresh["next_run"])) << fresh.dump();

  // Changed before the restart, so the second agent gets the 2 s schedule and its first run is not
  // an hour away.
  world.SetBackendConfig(R"({"version":"e2e-status-2","speedtest":{"schedule":"@every 2s"}})");
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  agent = e2e::StartForegroundAgent(home);
  ASSERT_TRUE(agent->WaitForStderr("[speedtest] result posted to backend", 120s)) << agent->Stderr();
  // A last_run that is missing or still null gives null here, so the wait goes on until a run is
  // recorded.
  json after_run = WaitForStatusJSON(dir, 0, [](const json& j) { return j.value("last_run", json()).is_object(); });
  EXPECT_EQ(after_run["version"], build_settings::kVersion);
  EXPECT_EQ(after_run["device_id"], std::string(platform::TrimSpace(*platform::fs::ReadFile(dir + "/device-id"))));
  EXPECT_TRUE(after_run["running"].get<bool>());
  EXPECT_TRUE(after_run["last_poll"]["ok"].get<bool>());
  EXPECT_TRUE(IsRFC3339(after_run["last_poll"]["time"])) << after_run.dump();
  EXPECT_EQ(after_run["last_poll"]["config_version"], "e2e-status-2");
  EXPECT_TRUE(after_run["last_run"]["ok"].get<bool>()) << after_run.dump();
  EXPECT_GT(after_run["last_run"]["download_mbps"].get<double>(), 0);
  EXPECT_GT(after_run["last_run"]["upload_mbps"].get<double>(), 0);
  EXPECT_TRUE(IsRFC3339(after_run["last_run"]["start"])) << after_run.dump();
  EXPECT_EQ(after_run["outbox"]["waiting"], 0);
  EXPECT_FALSE(after_run["trial"]["open"].get<bool>());
  EXPECT_TRUE(after_run["service"].contains("installed"));
  Status human = RunStatus(dir);
  EXPECT_EQ(human.exit, 0) << human.out;
  for (const char* text : {"zelvoagent status: healthy", "Running:      yes (process ", "Last poll:", "config ok",
                           "download ", "Waiting:      no results", "Exit status: 0 healthy"}) {
    EXPECT_NE(human.out.find(text), std::string::npos) << text << "\n" << human.out;
  }
  Status checked = RunStatus(dir, {"--check"});
  EXPECT_NE(checked.out.find("Backend:      reachable in "), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("Service URL:  reachable in "), std::string::npos) << checked.out;
  // find() of an empty string returns 0, not npos, so the check would fail for a build without a
  // key; it is skipped then.
  if (const std::string key = build_settings::kAPIKey; !key.empty()) {
    EXPECT_EQ(checked.out.find(key), std::string::npos);
  }

  // Stopped: the record stays, and says so.
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  json stopped = RunStatusJSON(dir, 1);
  EXPECT_FALSE(stopped["running"].get<bool>());
  EXPECT_TRUE(stopped["next_run"].is_null());
  // The whole array is compared, so a second problem beside this one fails the test.
  EXPECT_EQ(stopped["problems"], json::array({"not running"}));
  Status stopped_human = RunStatus(dir);
  EXPECT_EQ(stopped_human.exit, 1);
  EXPECT_NE(stopped_human.out.find("NOT HEALTHY\n  ! not running"), std::string::npos) << stopped_human.out;

  // A backend outage: the agent measures on the stored schedule and keeps
  // its results. Healthy still: nothing has lasted long enough to matter.
  world.SetBackendStatus(503);
  // Both statuses are needed: the first makes config polls fail, the second refuses the results so
  // that they have to wait.
  world.SetWebhookStatus(503);
  agent = e2e::StartForegroundAgent(home);
  ASSERT_TRUE(agent->WaitForStderr("[speedtest] result kept for later delivery (1 waiting)", 120s))
      << agent->Stderr();
  json outage = WaitForStatusJSON(dir, 0, [](const json& j) {
    // The const operator[] must not be given a missing key, so contains() comes first.
    return j.contains("outbox") && j["outbox"].value("waiting", 0) >= 1;
  });
  EXPECT_FALSE(outage["last_poll"]["ok"].get<bool>()) << outage.dump();
  EXPECT_NE(outage["last_poll"]["detail"].get<std::string>().find("HTTP 503"), std::string::npos);
  EXPECT_TRUE(outage["last_run"]["ok"].get<bool>()) << outage.dump();
  // Runs are due every 2 s, so more than one result may be waiting by the time status is asked.
  EXPECT_GE(outage["outbox"]["waiting"].get<int>(), 1);
  EXPECT_TRUE(outage["outbox"]["oldest"].is_string()) << outage.dump();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  EXPECT_EQ(RunStatus(dir).exit, 1);
}

}  // namespace
