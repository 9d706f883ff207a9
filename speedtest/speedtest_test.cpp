#include "speedtest/speedtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "speedtest/data_manager.h"
#include "speedtest/debug.h"
#include "tests/support/http_server.h"

namespace speedtest {
namespace {

using platform::Context;

class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/speedtest-config.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      user_agents_.push_back(req.get_header_value_count("User-Agent") == 1 ? req.get_header_value("User-Agent")
                                                                             : "(not exactly one)");
      res.status = status_;
      res.set_content(body_, "text/xml");
    });
    server_.Start();
    client_ = New({WithServiceURL(server_.url())});
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  testsupport::LoopbackServer server_;
  std::shared_ptr<Speedtest> client_;
  std::mutex mu_;
  int status_ = 200;                      // Guarded by mu_.
  std::string body_;                      // Guarded by mu_.
  std::vector<std::string> user_agents_;  // Guarded by mu_.
};

TEST_F(UserInfoTest, Table) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // Empty: success; a prefix when it ends in ": ".
    User want;
  };
  const Case kCases[] = {
      {200,
       R"(<settings><client ip="203.0.113.7" lat="52.52" lon="13.405" isp="Example &amp; Co" extra="x"/>)"
       R"(<client ip="198.51.100.1"/></settings>)",
       "",
       {"203.0.113.7", "52.52", "13.405", "Example & Co"}},
      {503, R"(<anything><client ip="1.2.3.4" lat="1" lon="2"/></anything>)", "", {"1.2.3.4", "1", "2", ""}},
      {200, "<settings><server/></settings>", "failed to fetch user information", {}},
      {200, "", "xml: ", {}},
      {200, "<settings><client ip=\"1\"></settings>", "xml: ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Serve(c.status, c.body);
    auto user = client_->FetchUserInfoContext(Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(user.ok()) << user.err().Message();
      EXPECT_EQ((*user)->IP, c.want.IP);
      EXPECT_EQ((*user)->Lat, c.want.Lat);
      EXPECT_EQ((*user)->Lon, c.want.Lon);
      EXPECT_EQ((*user)->Isp, c.want.Isp);
      EXPECT_EQ(client_->User, *user);
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(user.err().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
  // A failed discovery leaves the last user in place.
  EXPECT_EQ(client_->User->IP, "1.2.3.4");
  std::lock_guard lock(mu_);
  for (const auto& ua : user_agents_) EXPECT_EQ(ua, "quorvin/velmetric 1.7.10");
}

TEST_F(UserInfoTest, UserAgentIsExactlyOneAndConfigurable) {
  Serve(200, R"(<s><client ip="1"/></s>)");
  client_->NewUserConfig(UserConfig{.UserAgent = "probe/2"});
  platform::http::Request request{.url = server_.url() + "/speedtest-config.php"};
  request.headers = {{"User-Agent", "a"}, {"user-agent", "b"}};
  auto response = client_->Do(Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.err().Message();
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agents_, std::vector<std::string>{"probe/2"});
}

TEST(SpeedtestTest, DefaultsAndTransportlessClient) {
  EXPECT_EQ(DefaultUserAgent, "quorvin/velmetric 1.7.10");
  auto client = New();
  EXPECT_EQ(client->config().UserAgent, DefaultUserAgent);
  EXPECT_NE(client->config().T, nullptr);
  EXPECT_EQ(client->ServiceURL(), "http://127.0.0.1:18081");

  Speedtest bare;
  auto response = bare.RoundTrip(Context::Background(), {.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.err().Message(), "transport is nil");
}

TEST(SpeedtestTest, ConnectionCountGoesToTheEngine) {
  auto workers = [](const UserConfig& config) {
    auto client = New({WithUserConfig(config)});
    auto engine = std::dynamic_pointer_cast<DataManager>(client->manager());
    return engine ? engine->GetNThread() : int64_t{-1};
  };
  EXPECT_EQ(workers(UserConfig{}), static_cast<int64_t>(std::thread::hardware_concurrency()));
  EXPECT_EQ(workers(UserConfig{.MaxConnections = 3}), 3);
  EXPECT_EQ(workers(UserConfig{.SavingMode = true, .MaxConnections = 3}), 1);
}

// A whole download direction against a local server: workers fetch a large
// file through the client, the chunks count the pieces, the sampler turns
// them into a smoothed rate.
TEST(SpeedtestTest, DownloadDirectionMeasuresALocalServer) {
  testsupport::LoopbackServer server;
  static const std::string kBlock(64 << 10, 'x');
  server.server().Get("/random1000x1000.jpg", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(64 << 20, "image/jpeg", [](size_t, size_t, httplib::DataSink& sink) {
      return sink.write(kBlock.data(), kBlock.size());
    });
  });
  server.Start();
  auto client = New({WithUserConfig(UserConfig{.MaxConnections = 2})});
  client->SetCaptureTime(std::chrono::seconds(2));
  platform::CancelScope test = platform::WithCancel(Context::Background());
  std::atomic<int> requests{0}, errors{0};
  auto direction = client->RegisterDownloadHandler([&] {
    ++requests;
    std::shared_ptr<Chunk> chunk;
    platform::http::Request request{.url = server.url() + "/random1000x1000.jpg"};
    request.on_response = [&](const platform::http::Response&) {
      chunk = client->NewChunk();
      (void)chunk->DownloadHandler();
    };
    auto response = client->Do(test.context(), request,
                               [&](std::string_view piece) { return chunk->DownloadPiece(piece); });
    platform::Error err = chunk ? chunk->DownloadDone(response.err()) : response.err();
    if (err) ++errors;
  });
  auto start = platform::Clock::now();
  direction->Start([&] { test.Cancel(); }, 0);
  double seconds = std::chrono::duration<double>(platform::Clock::now() - start).count();

  double average = static_cast<double>(client->GetTotalDownload()) / seconds;
  double ewma = client->GetEWMADownloadRate().value;
  EXPECT_GT(client->GetTotalDownload(), 0);
  EXPECT_GT(ewma, average / 3) << "average " << average;
  EXPECT_LT(ewma, average * 3) << "average " << average;
  EXPECT_GE(requests, 2);
  EXPECT_LT(seconds, 10);
}

TEST(SpeedtestTest, BadPositionLeavesNoLocationEvenWithACity) {
  auto client = New();
  client->NewUserConfig(UserConfig{.CityFlag = "Tokyo"});
  ASSERT_TRUE(client->config().Location.has_value());
  EXPECT_EQ(client->config().Location->CC, "jp");
  client->NewUserConfig(UserConfig{.CityFlag = "Tokyo", .LocationFlag = "91,10"});
  EXPECT_FALSE(client->config().Location.has_value());
  client->NewUserConfig(UserConfig{.CityFlag = "atlantis"});
  EXPECT_FALSE(client->config().Location.has_value());
}

TEST(LocationTest, ParseTable) {
  struct Case {
    const char* name;
    const char* position;
    const char* want;  // String() or the error.
  };
  const Case kCases[] = {
      {"", "35.5,-120", "(Custom-Default) [35.5, -120]"},
      {"lab", "+1,2", "(Custom-lab) [1, 2]"},
      {"", "91,10", "invalid input. got: 91, expected between -90 and 90"},
      {"", "10,-180.5", "invalid input. got: -180.5, expected between -180 and 180"},
      {"", "abc,10", "invalid input: abc"},
      {"", " 1,10", "invalid input:  1"},
      {"", "1,2,3", "invalid location input: 1,2,3"},
      {"", "12", "invalid location input: 12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.position);
    auto loc = ParseLocation(c.name, c.position);
    EXPECT_EQ(loc.ok() ? loc->String() : loc.err().Message(), c.want);
  }
  ASSERT_TRUE(GetLocation("custom-lab").ok());  // Added to the table.
  EXPECT_EQ(GetLocation("nowhere").err().Message(), "not found location");
  EXPECT_EQ(GetLocation("SanFrancisco")->CC, "us");
  EXPECT_GE(Locations().size(), 26u);
}

TEST(UserTest, StringEndsInABlank) {
  EXPECT_EQ((User{"1.2.3.4", "1.5", "2.5", "Acme"}).String(), "1.2.3.4 (Acme) [1.5, 2.5] ");
}

TEST(DebugTest, LinesOnlyWhenSwitchedOn) {
  testing::internal::CaptureStdout();
  Debugf("hidden {}\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  New({WithUserConfig(UserConfig{.Debug = true})});
  testing::internal::CaptureStdout();
  Debugf("shown {}\n", 2);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GE(out.size(), 25u);
  EXPECT_EQ(out.substr(0, 5), "[DBG]");
  EXPECT_EQ(out.substr(out.size() - 9), " shown 2\n");
}

}  // namespace
}  // namespace speedtest
