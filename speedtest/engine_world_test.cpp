// The engine against the local test world: a real nginx as the test server,
// the public service's emulator and a PING responder.

#include <gtest/gtest.h>
#include <unistd.h>

#include "speedtest/speedtest.h"
#include "tests/support/world.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using platform::Context;

TEST(EngineWorldTest, MeasuresAServerEndToEnd) {
  testsupport::World world({.servers = 3});
  auto client = New({WithServiceURL(world.ServiceURL()), WithUserConfig(UserConfig{.MaxConnections = 2})});
  client->SetCaptureTime(4s);  // Long enough for real samples, short for CI.

  FetchedServers fetched = client->FetchServers();
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 3u);
  auto user = client->FetchUserInfo();
  ASSERT_TRUE(user.ok()) << user.err().Message();
  EXPECT_EQ((*user)->IP, "127.0.0.1");
  auto chosen = FindServer(fetched.servers, {});
  ASSERT_TRUE(chosen.ok());
  Server& s = *(*chosen)[0];
  EXPECT_GT(s.Latency, Duration{0});

  ASSERT_FALSE(s.PingTestContext(Context::Background()));
  EXPECT_GT(s.Latency, Duration{0});
  EXPECT_LE(s.MinLatency, s.Latency);
  EXPECT_GE(s.MaxLatency, s.Latency);
  ASSERT_TRUE(s.TestDuration.Ping.has_value());
  EXPECT_GE(*s.TestDuration.Ping, 2000ms);  // Ten pauses of 200 ms after the first response.

  ASSERT_FALSE(s.DownloadTestContext(Context::Background()));
  ASSERT_FALSE(s.UploadTestContext(Context::Background()));
  EXPECT_GT(s.DLSpeed.Mbps(), 1) << s.DLSpeed.value;
  EXPECT_GT(s.ULSpeed.Mbps(), 1) << s.ULSpeed.value;
  EXPECT_EQ(s.TestDuration.Total, *s.TestDuration.Ping + *s.TestDuration.Download + *s.TestDuration.Upload);

  // The TCP probe against the world's PING responder.
  client->NewUserConfig(UserConfig{.PingMode = TCP});
  auto samples = s.TCPPing(Context::Background(), 3, 10ms, nullptr);
  ASSERT_TRUE(samples.ok()) << samples.err().Message();
  EXPECT_EQ(samples->size(), 3u);
}

}  // namespace
}  // namespace speedtest
