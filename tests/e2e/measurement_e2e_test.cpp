// A foreground agent measuring on the backend's schedule against the local
// world, which listens on the addresses the binary was built with.

#include <gtest/gtest.h>
#include <signal.h>

#include "build_settings.h"
#include "tests/e2e/e2e.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;

// Takes one agent from its menu through a scheduled measurement to exit status 0, then checks both
// outputs of that run: the block on standard output and the webhook body the world received. The
// waits follow the log's order, schedule set and then result posted, so nothing is compared before
// the post has happened.
TEST(MeasurementE2ETest, ForegroundAgentMeasuresPrintsAndPosts) {
  auto built_in = e2e::BuiltInWorld(2);
  if (!built_in) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  testsupport::World& world = *built_in;
  world.SetBackendConfig(R"({"version":"e2e","speedtest":{"schedule":"@every 20s"}})");

  testsupport::TempDir home;
  testsupport::Child agent({{ZELVOAGENT_PATH}, testsupport::EnvironmentWith({"HOME=" + home.path(), "XDG_DATA_HOME"}),
                            "", true});
  ASSERT_TRUE(agent.WaitForStdout("Choice [1/2]: ", 10s));
  agent.WriteTerminal("1\n");
  ASSERT_TRUE(agent.WaitForStderr("[speedtest] schedule set: @every 20s", 20s)) << agent.Stderr();
  // With @every 20s the first run is due 20 s after the schedule is set; the rest of the 120 s is
  // for the measurement itself.
  ASSERT_TRUE(agent.WaitForStderr("[speedtest] result posted to backend", 120s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Stderr() << e2e::DescribeThreads(agent.pid());

  std::string out = agent.Stdout();
  for (const char* label : {"--- Speed Test Result ---", "  Download:    ", "  Upload:      ", "  Ping:        ",
                            "  ISP:         Loopback ISP", "  External IP: 127.0.0.1", "  Measured:    "}) {
    EXPECT_NE(out.find(label), std::string::npos) << label << "\n" << out;
  }
  EXPECT_EQ(out.find("  Results:"), std::string::npos);
  auto hooks = world.Webhooks();
  // hooks[0] is read next, so an empty list has to end the test here; a second post before the
  // stop is allowed.
  ASSERT_GE(hooks.size(), 1u);
  EXPECT_NE(hooks[0].find(R"("isp":"Loopback ISP")"), std::string::npos) << hooks[0];
  EXPECT_NE(hooks[0].find(R"("status":"completed","speedtest_url":null,"measured_at":")"), std::string::npos);
  EXPECT_NE(agent.Stderr().find("[speedtest] done: ↓"), std::string::npos);
}

}  // namespace
