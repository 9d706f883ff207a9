// A foreground agent measuring while the backend refuses its results for a
// while: the results wait on disk, survive a restart of the agent, and go
// out when the backend takes them again, each as it was first sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/e2e/e2e.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;

TEST(OutboxE2ETest, ResultsMeasuredDuringAnOutageArriveAfterIt) {
  auto built_in = e2e::BuiltInWorld(1);
  if (!built_in) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  testsupport::World& world = *built_in;
  world.SetBackendConfig(R"({"version":"e2e","speedtest":{"schedule":"@every 2s"}})");
  world.SetWebhookStatus(503);

  testsupport::TempDir home;
  auto agent = e2e::StartForegroundAgent(home);
  auto stderr_text = [&] { return agent->Stderr(); };
  ASSERT_TRUE(e2e::WaitForCount(stderr_text, "[speedtest] result kept for later delivery (", 3, 300s))
      << agent->Stderr();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();
  for (const char* line : {"(1 waiting)", "(2 waiting)", "(3 waiting)"}) {
    EXPECT_NE(agent->Stderr().find(line), std::string::npos) << line;
  }
  // A result measured and kept is no failed run.
  EXPECT_EQ(agent->Stderr().find("[speedtest] run error: "), std::string::npos) << agent->Stderr();
  const std::vector<std::string> first_bodies = world.Webhooks();
  const std::vector<std::string> first_keys = world.WebhookKeys();
  ASSERT_GE(first_bodies.size(), 3u);

  // The backend takes results again; the agent starts anew and its first
  // poll sends what waited, oldest first, before any new result.
  world.SetWebhookStatus(0);
  world.SetBackendConfig(R"({"version":"e2e-2","speedtest":{"schedule":"@every 1h"}})");
  agent = e2e::StartForegroundAgent(home);
  ASSERT_TRUE(agent->WaitForStderr("kept results delivered (0 waiting)", 60s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(30s), 0) << agent->Stderr();

  const std::vector<std::string> bodies = world.Webhooks();
  const std::vector<std::string> keys = world.WebhookKeys();
  const size_t kept = first_bodies.size();
  ASSERT_EQ(bodies.size(), 2 * kept);
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_EQ(bodies[kept + i], first_bodies[i]) << i;
    EXPECT_EQ(keys[kept + i], first_keys[i]) << i;
    EXPECT_EQ(keys[i].size(), 36u);
    if (i > 0) {
      EXPECT_NE(keys[i], keys[i - 1]);
    }
  }
  EXPECT_NE(agent->Stderr().find("[speedtest] " + std::to_string(kept) + " kept results delivered (0 waiting)"),
            std::string::npos)
      << agent->Stderr();
  EXPECT_TRUE(std::filesystem::is_empty(home.Join(".local/share/ZelvoSpeedtest/outbox")));
}

}  // namespace
