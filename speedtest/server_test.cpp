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

}  // namespace
}  // namespace speedtest
