/*
 * Exercises the client through its public interface: defaults and early errors, the path of the
 * connection setting to the engine, a full download, and the interplay of the city and position
 * flags. Only the download test moves data, and it does so against a loopback server.
 */
#include "speedtest/speedtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "speedtest/data_manager.h"
#include "speedtest/debug.h"
#include "tests/support/http_server.h"

namespace speedtest {
namespace {

using platform::Context;

TEST(SpeedtestTest, DefaultsAndTransportlessClient) {
  EXPECT_EQ(DefaultUserAgent, "quorvin/velmetric 1.7.10");
  auto client = New();
  EXPECT_EQ(client->config().UserAgent, DefaultUserAgent);
  EXPECT_NE(client->config().T, nullptr);
  // The public service is the caller's to name: without it nothing asks it.
  EXPECT_EQ(client->ServiceURL(), "");
  EXPECT_TRUE(Is(client->FetchServers().err, ErrNoServiceURL));
  EXPECT_TRUE(Is(client->FetchUserInfo().err(), ErrNoServiceURL));
  EXPECT_TRUE(Is(client->FetchServerByID("1").err(), ErrNoServiceURL));
  EXPECT_EQ(ErrNoServiceURL.Message(), "no public service URL set");

  // Constructed directly instead of through New, so it has no configuration. RoundTrip returns
  // before it would connect, and the URL's port does not matter.
  Speedtest bare;
  auto response = bare.RoundTrip(Context::Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.err().Message(), "transport is nil");
}

// hardware_concurrency may report 0 when the count is unknown; the clamp then expects 1, while a
// 16-processor host expects 4.
TEST(SpeedtestTest, ConnectionCountGoesToTheEngine) {
  auto workers = [](const UserConfig& config) {
    auto client = New({WithUserConfig(config)});
    // The worker count is read from the concrete engine. Any other engine yields -1, which fails
    // the comparisons instead of crashing.
    auto engine = std::dynamic_pointer_cast<DataManager>(client->manager());
    return engine ? engine->GetNThread() : int64_t{-1};
  };
  // One per processor, at most four, whatever the host.
  EXPECT_EQ(workers(UserConfig{}), std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, 4));
  EXPECT_EQ(workers(UserConfig{.MaxConnections = 3}), 3);
  // A fixed count is capped, so 64 becomes 32.
  EXPECT_EQ(workers(UserConfig{.MaxConnections = 64}), 32);
  EXPECT_EQ(workers(UserConfig{.SavingMode = true, .MaxConnections = 3}), 1);
}

// A whole download direction against a local server: workers fetch a large
// file through the client, the chunks count the pieces, the sampler turns
// them into a smoothed rate.
TEST(SpeedtestTest, DownloadDirectionMeasuresALocalServer) {
  testsupport::LoopbackServer server;
  // Static, so the content provider can use it without a capture for as long as the server runs.
  static const std::string kBlock(64 << 10, 'x');
  server.server().Get("/random1000x1000.jpg", [](const httplib::Request&, httplib::Response& res) {
    // The body is 64 MiB, exactly 1024 blocks of 64 KiB. The provider can therefore ignore offset
    // and length and write a whole block per call without overrunning the end.
    res.set_content_provider(64 << 20, "image/jpeg", [](size_t, size_t, httplib::DataSink& sink) {
      return sink.write(kBlock.data(), kBlock.size());
    });
  });
  server.Start();
  auto client = New({WithUserConfig(UserConfig{.MaxConnections = 2})});
  client->SetCaptureTime(std::chrono::seconds(2));
  platform::CancelScope test = platform::WithCancel(Context::Background());
  // Atomic because two workers run the routine at the same time.
  std::atomic<int> requests{0}, errors{0};
  auto direction = client->RegisterDownloadHandler([&] {
    ++requests;
    std::shared_ptr<Chunk> chunk;
    platform::http::Request request{.url = server.url() + "/random1000x1000.jpg"};
    // The chunk is created when the header arrives, before the body sink below first dereferences
    // it.
    request.on_response = [&](const platform::http::Response&) {
      chunk = client->NewChunk();
      (void)chunk->DownloadHandler();
    };
    auto response = client->Do(test.context(), request,
                               [&](std::string_view piece) { return chunk->DownloadPiece(piece); });
    // Without a chunk no response began, so the request's own error stands; otherwise the chunk
    // judges how the body ended.
    platform::Error err = chunk ? chunk->DownloadDone(response.err()) : response.err();
    if (err) ++errors;
  });
  auto start = platform::Clock::now();
  // The stop routine cancels the context the requests run under, which cuts transfers still in
  // flight. The clock is read again once Start returns.
  direction->Start([&] { test.Cancel(); }, 0);
  double seconds = std::chrono::duration<double>(platform::Clock::now() - start).count();

  double average = static_cast<double>(client->GetTotalDownload()) / seconds;
  double ewma = client->GetEWMADownloadRate().value;
  EXPECT_GT(client->GetTotalDownload(), 0);
  // The average spans the whole run while the other rate is smoothed, so only the magnitude is
  // compared: an average of 300 MB/s accepts anything between 100 and 900.
  EXPECT_GT(ewma, average / 3) << "average " << average;
  EXPECT_LT(ewma, average * 3) << "average " << average;
  EXPECT_GE(requests, 2);
  EXPECT_LT(seconds, 10);
}

// One client is reconfigured throughout, which also shows that a location found earlier does not
// survive into the next configuration.
TEST(SpeedtestTest, BadPositionLeavesNoLocationEvenWithACity) {
  auto client = New();
  client->NewUserConfig(UserConfig{.CityFlag = "Tokyo"});
  ASSERT_TRUE(client->config().Location.has_value());
  EXPECT_EQ(client->config().Location->CC, "jp");
  // Latitude ends at 90, so 91 is rejected although the city alone would resolve.
  client->NewUserConfig(UserConfig{.CityFlag = "Tokyo", .LocationFlag = "91,10"});
  EXPECT_FALSE(client->config().Location.has_value());
  client->NewUserConfig(UserConfig{.CityFlag = "atlantis"});
  EXPECT_FALSE(client->config().Location.has_value());
}

}  // namespace
}  // namespace speedtest
