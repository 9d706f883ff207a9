#include "speedtest/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "speedtest/speedtest.h"
#include "tests/support/http_server.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using platform::Context;

std::shared_ptr<Server> MakeServer(std::string id, Duration latency, double distance = 0) {
  auto s = std::make_shared<Server>();
  s->ID = std::move(id);
  s->Latency = latency;
  s->Distance = distance;
  return s;
}

TEST(FindServerTest, IdsInTheOrderAskedThenLowestWholeMillisecond) {
  Servers servers = {MakeServer("1", 20ms), MakeServer("x", 5ms), MakeServer("3", 30ms)};
  auto byId = FindServer(servers, {3, 1, 7, 3});
  ASSERT_TRUE(byId.ok());
  ASSERT_EQ(byId->size(), 3u);
  EXPECT_EQ((*byId)[0]->ID, "3");
  EXPECT_EQ((*byId)[1]->ID, "1");
  EXPECT_EQ((*byId)[2]->ID, "3");
  // An ID that is no number counts as 0.
  EXPECT_EQ((*FindServer(servers, {0}))[0]->ID, "x");

  struct Case {
    Duration near, far;
    const char* want;
  };
  const Case kCases[] = {
      {12'900us, 12'100us, "near"},  // Same whole millisecond: the nearer wins.
      {12'900us, 11'900us, "far"},
      {Duration{-1}, 3ms, "far"},
      {Duration{-1}, Duration{-1}, "near"},  // Nothing measured: the first.
      {Duration{0}, Duration{0}, "near"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Servers list = {MakeServer("near", c.near, 1), MakeServer("far", c.far, 2)};
    auto chosen = FindServer(list, {});
    ASSERT_TRUE(chosen.ok());
    ASSERT_EQ(chosen->size(), 1u);
    EXPECT_EQ((*chosen)[0]->ID, c.want);
  }
  EXPECT_TRUE(Is(FindServer({}, {}).err(), ErrServerNotFound));
}

TEST(ServerTest, AvailableIsStableByLatency) {
  Servers servers = {MakeServer("a", 3ms), MakeServer("b", Duration{-1}), MakeServer("c", 1ms),
                     MakeServer("d", 3ms)};
  Servers available = Available(servers);
  ASSERT_EQ(available.size(), 3u);
  EXPECT_EQ(available[0]->ID, "c");
  EXPECT_EQ(available[1]->ID, "a");
  EXPECT_EQ(available[2]->ID, "d");
}

TEST(ServerTest, StringForms) {
  Server s;
  s.ID = "42";
  s.Name = "Berlin";
  s.Country = "Germany";
  s.Sponsor = "Lab";
  s.Distance = 3.14159;
  EXPECT_EQ(s.String(), "[  42] 3.14km Berlin (Germany) by Lab");
  s.Country = "";
  EXPECT_EQ(s.String(), "[  42] 3.14km Berlin by Lab");
  s.Sponsor = "?";
  EXPECT_EQ(s.String(), "[  42] Berlin");
  EXPECT_EQ(String(Servers{std::make_shared<Server>(s), std::make_shared<Server>(s)}), "[  42] Berlin[  42] Berlin");
}

// Implausible is more than a hundred times the other direction, either way;
// exactly a hundred times still passes.
TEST(ServerTest, CheckResultValidFlagsLopsidedRates) {
  struct Case {
    double dl, ul;
    bool valid;
  };
  const Case kCases[] = {
      {0, 0, true},  // Nothing measured.
      {1e6, -1, true},
      {1e6, 2e5, true},
      {1e6, 1e4, true},
      {1e6, 9999, false},
      {1e4, 1e6, true},
      {9999, 1e6, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.dl << " / " << c.ul);
    Server s;
    s.DLSpeed.value = c.dl;
    s.ULSpeed.value = c.ul;
    EXPECT_EQ(s.CheckResultValid(), c.valid);
  }
}

TEST(ServerTest, DistanceIsHaversine) {
  struct Case {
    double lat1, lon1, lat2, lon2, km;
  };
  const Case kCases[] = {
      {1, 0, 0, 0, 6378.137 * 3.141592653589793 / 180},
      {52.52, 13.405, 52.52, 13.405, 0},
      // Along the equator a degree of longitude is a degree of latitude; at
      // 60 degrees north it is half that; across the date line the short way.
      {0, 0, 0, 1, 111.3194908},
      {60, 0, 60, 1, 55.6592156},
      {60, 179.5, 60, -179.5, 55.6592156},
      {-33.87, 151.21, 51.51, -0.13, 17013.1053360},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lat1 << "," << c.lon1 << " - " << c.lat2 << "," << c.lon2);
    EXPECT_NEAR(Distance(c.lat1, c.lon1, c.lat2, c.lon2), c.km, 1e-6);
  }
}

// One helper for every probe: the latency test, the downloads and the
// pre-measurement all ask the same URL of a server.
TEST(ServerTest, BesideURL) {
  struct Case {
    const char* url;
    const char* file;
    const char* want;
  };
  const Case kCases[] = {
      {"http://h:8080/speedtest/upload.php", "latency.txt", "http://h:8080/speedtest/latency.txt"},
      {"http://h/upload.php", "random1000x1000.jpg", "http://h/random1000x1000.jpg"},
      {"http://h", "latency.txt", "http://h/latency.txt"},
      {"http://h/speedtest/", "latency.txt", "http://h/speedtest/latency.txt"},
      // A doubled slash before the script joins with one; inside the
      // directory it stays as the server wrote it.
      {"http://h/speedtest//upload.php", "latency.txt", "http://h/speedtest/latency.txt"},
      {"http://h//a/upload.php", "latency.txt", "http://h//a/latency.txt"},
      {"http://h/s/upload.php?x=1&y=2", "latency.txt", "http://h/s/latency.txt?x=1&y=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = BesideURL(c.url, c.file);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->String(), c.want);
  }
  EXPECT_FALSE(BesideURL("http://h/%zz", "x").ok());
}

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

TEST_F(ServerListTest, JsonReportAndCustomServer) {
  auto custom = client_->CustomServer("http://127.0.0.1:8080/ignored");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ((*custom)->URL, "http://127.0.0.1:8080/speedtest/upload.php");
  EXPECT_EQ((*custom)->String(), "[Custom] 127.0.0.1:8080");
  (*custom)->TestDuration.Ping = 5ms;
  auto report = client_->JSON({*custom});
  ASSERT_TRUE(report.ok());
  EXPECT_NE(report->find(R"("user_info":null,"servers":[{"url":"http://127.0.0.1:8080/speedtest/upload.php")"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find(R"("test_duration":{"ping":5000000,"download":null,"upload":null,"total":null})"),
            std::string::npos)
      << *report;
}

}  // namespace
}  // namespace speedtest
