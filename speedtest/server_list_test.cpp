#include "speedtest/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "speedtest/speedtest.h"
#include "tests/support/http_server.h"
#include "tests/support/memory.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using platform::Context;

// A public service and test server in one: the list answers are set by each
// test, every server of the list points back at this process.
class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = service_.server();
    s.Get("/api/js/servers", [this](const httplib::Request&, httplib::Response& res) {
      if (chunked_) {
        res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
          sink.write(list_.data(), list_.size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(list_, "application/json");
      }
    });
    s.Get("/speedtest-servers-static.php", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(static_list_, "text/xml");
    });
    s.Get(R"(/(\w+)/latency.txt)", [this](const httplib::Request& req, httplib::Response& res) {
      ++latency_requests_;
      if (req.matches[1] == "slow") {
        for (int i = 0; i < 120 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
      }
      res.status = 404;  // Any status counts.
      res.set_content("test=test", "text/plain");
    });
    service_.Start();
    client_ = New({WithServiceURL(service_.url())});
  }
  void TearDown() override {
    stopping_ = true;
    client_.reset();  // Its idle connections would hold server workers.
    service_.Stop();
  }

  std::string Entry(const std::string& id, const std::string& dir, double distance, const std::string& extra = "") {
    return fmt::format(R"({{"url":"{}/{}/upload.php","lat":"1","lon":"2","name":"n{}","country":"c",)"
                       R"("sponsor":"s","id":"{}","host":"127.0.0.1:1","distance":{}{}}})",
                       service_.url(), dir, id, id, distance, extra);
  }

  testsupport::LoopbackServer service_;
  std::shared_ptr<Speedtest> client_;
  std::string list_ = "[]";
  std::string static_list_;
  bool chunked_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> latency_requests_{0};
};

TEST_F(ServerListTest, JsonListIsDecodedMeasuredAndSortedByDistance) {
  list_ = "[" + Entry("3", "a", 30.5) + ",null," + Entry("1", "b", 10, R"(,"packet_loss":{"sent":10,"dup":1,"max":9})") +
          "," + Entry("2", "c", 20, R"(,"unknown":[1])") + "]";
  chunked_ = true;  // No declared length: still the JSON list.
  FetchedServers fetched = client_->FetchServers();
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 3u);
  EXPECT_EQ(Hosts(fetched.servers), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1"}));
  EXPECT_EQ(fetched.servers[0]->ID, "1");
  EXPECT_EQ(fetched.servers[1]->ID, "2");
  EXPECT_EQ(fetched.servers[2]->ID, "3");
  EXPECT_EQ(fetched.servers[2]->Distance, 30.5);  // The user is not known: the list's distance.
  EXPECT_EQ(fetched.servers[0]->PacketLoss.Sent, 10);
  EXPECT_EQ(fetched.servers[0]->PacketLoss.Dup, 1);
  for (const auto& s : fetched.servers) {
    EXPECT_GT(s->Latency, Duration{0}) << s->ID;
    EXPECT_EQ(s->Context, client_);
  }
  EXPECT_EQ(latency_requests_, 6);  // Two per server: the first one is not timed.
}

TEST_F(ServerListTest, ZeroLengthSwitchesToTheStaticList) {
  list_ = "";
  static_list_ = fmt::format(
      R"(<settings><servers><server url="{0}/a/upload.php" lat="10" lon="20" name="x" country="y" sponsor="z")"
      R"( id="7" host="h:1"/></servers></settings>)",
      service_.url());
  client_->User = std::make_shared<User>(User{"1.2.3.4", "11", "20", ""});  // Known: distances computed.
  FetchedServers fetched = client_->FetchServers();
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 1u);
  EXPECT_EQ(fetched.servers[0]->ID, "7");
  EXPECT_NEAR(fetched.servers[0]->Distance, 111.32, 0.01);
}

TEST_F(ServerListTest, BadListsFail) {
  struct Case {
    std::string list;
    std::string want;
  };
  const Case kCases[] = {
      {"[]", "no server available or found"},
      {"{}", "expected array, got object"},
      {R"([{"id":5}])", "[0].id: expected string, got number"},
      {"[1]", "[0]: expected object, got number"},
      {"[", "unexpected end of JSON input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    list_ = c.list;
    FetchedServers fetched = client_->FetchServers();
    ASSERT_TRUE(fetched.err);
    EXPECT_EQ(fetched.err.Message(), c.want);
    EXPECT_TRUE(fetched.servers.empty());
  }
}

TEST_F(ServerListTest, SlowServerGetsMinusOneWithinTheDeadlineAndIsNotChosen) {
  list_ = "[" + Entry("1", "slow", 1) + "," + Entry("2", "fast", 2) + "]";
  auto start = platform::Clock::now();
  FetchedServers fetched = client_->FetchServerListContext(Context::Background());
  EXPECT_LT(platform::Clock::now() - start, 5500ms);
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 2u);
  EXPECT_EQ(fetched.servers[0]->Latency, Duration{-1});
  auto chosen = FindServer(fetched.servers, {});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((*chosen)[0]->ID, "2");
}

// Only the first thousand entries are decoded; brackets, commas and quotes
// inside names do not move the cut.
TEST(DecodeJSONListTest, TakesTheFirstThousandEntries) {
  std::string list = "[";
  for (int i = 0; i < 1001; ++i) {
    list += fmt::format(R"({}{{"id":"{}","name":"a\"],[{{,\\","url":"u"}})", i ? "," : "", i);
  }
  FetchedServers fetched = DecodeJSONList(list + "]");
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 1000u);
  EXPECT_EQ(fetched.servers.back()->ID, "999");
  EXPECT_EQ(fetched.servers.back()->Name, "a\"],[{,\\");
  // What lies beyond is not even read: a broken tail does not matter.
  EXPECT_EQ(DecodeJSONList(list + ",{").servers.size(), 1000u);
}

// A hostile list of 100,000 servers: the first thousand are taken, at most
// 64 probes are in flight, memory and descriptors stay small, and the
// pre-measurement keeps its deadline.
TEST_F(ServerListTest, AHugeListIsTakenInBoundedParts) {
  std::string list = "[";
  for (int i = 0; i < 100000; ++i) list += (i ? "," : "") + Entry(std::to_string(i), "d" + std::to_string(i), i);
  list_ = list + "]";
  chunked_ = true;  // Sent from list_ itself, not from a copy.
  list.clear();
  list.shrink_to_fit();
  const int fds_before = testsupport::OpenDescriptors();
  const long rss_before = testsupport::RssKb();
  std::atomic<bool> done{false};
  std::atomic<int> most_fds{0};
  std::thread watch([&] {
    while (!done) {
      most_fds = std::max(most_fds.load(), testsupport::OpenDescriptors());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = platform::Clock::now();
  FetchedServers fetched = client_->FetchServerListContext(Context::Background());
  done = true;
  watch.join();
  EXPECT_LT(platform::Clock::now() - start, 6s);
  ASSERT_FALSE(fetched.err) << fetched.err.Message();
  ASSERT_EQ(fetched.servers.size(), 1000u);
  EXPECT_EQ(fetched.servers.front()->ID, "0");
  EXPECT_LE(latency_requests_.load(), 2000);
  // The loopback server's side of each connection is open here too.
  EXPECT_LE(most_fds.load() - fds_before, 2 * 64 + 8);
  if (testsupport::kRssIsMeaningful) {
    EXPECT_LT(testsupport::RssKb() - rss_before, 64 * 1024);
  }
}

TEST_F(ServerListTest, CustomServerPointsAtTheUploadScript) {
  auto custom = client_->CustomServer("http://127.0.0.1:8080/ignored");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ((*custom)->URL, "http://127.0.0.1:8080/speedtest/upload.php");
  EXPECT_EQ((*custom)->String(), "[Custom] 127.0.0.1:8080");
  EXPECT_EQ((*custom)->Context, client_);
}

}  // namespace
}  // namespace speedtest
