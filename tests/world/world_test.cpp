/*
 * Checks the local test world from outside, through HTTP clients, raw sockets and the files it
 * records. One world serves the whole WorldTest suite, so files, statuses and recorded requests
 * carry over from test to test, and each test must leave behind what the others expect. The stop
 * test starts a world of its own, because it ends it and then looks for leftover processes and
 * open ports.
 */
#include "tests/support/world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/support/raw_server.h"

namespace testsupport {
namespace {

// Two servers are enough to check the order of one list and the repeated entries of the other.
constexpr int kServers = 2;

// A raw loopback connection, for what an HTTP client would hide.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept rather than asserted: the stop test expects the connection to fail.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { close(fd_); }
  bool ok() const { return ok_; }

  bool Send(const std::string& data) { return testsupport::SendAll(fd_, data); }
  // Whatever arrives within `timeout`, up to `max` bytes ("" if nothing).
  std::string Receive(size_t max, std::chrono::milliseconds timeout) {
    std::string got;
    // The deadline is fixed once, so data trickling in cannot extend the wait beyond the time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < max) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Silence, an error and a closed connection all end the loop, so "" alone does not tell them
      // apart.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      // Reading no more than max leaves later bytes in the socket for the next call.
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, max - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool ok_ = false;
};

class WorldTest : public ::testing::Test {
 protected:
  // The ports stay 0, so the world picks free ones.
  static void SetUpTestSuite() { world_ = new World(WorldOptions{.servers = kServers}); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static World& world() { return *world_; }
  static inline World* world_ = nullptr;
};

TEST_F(WorldTest, TestServerServesLatencyAndDownloadFiles) {
  httplib::Client nginx("127.0.0.1", world().nginx_port());
  auto latency = nginx.Get("/speedtest/latency.txt?x=1");
  // The result is false when no response came at all, and must not be dereferenced then.
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->status, 200);
  EXPECT_EQ(latency->body, "test=test\n");

  for (const char* size : {"1000x1000", "4000x4000", "350x350"}) {
    auto image = nginx.Get(std::string("/speedtest/random") + size + ".jpg");
    ASSERT_TRUE(image) << size;
    EXPECT_EQ(image->status, 200) << size;
    // The body has the same length whatever dimensions the name gives.
    EXPECT_EQ(image->body.size(), 2'000'000u) << size;
  }
}

TEST_F(WorldTest, UploadIsAnsweredOnlyAfterTheWholeBodyWasRead) {
  httplib::Client nginx("127.0.0.1", world().nginx_port());
  auto upload = nginx.Post("/speedtest/upload.php", std::string(999'490, 'u'), "application/octet-stream");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 200);
  // The answer reports the length of the body: 999,490 bytes were posted.
  EXPECT_EQ(upload->body, "size=999490\n");

  // Half the body sent: no answer yet. The rest sent: the answer comes.
  Socket s(world().nginx_port());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Send("POST /speedtest/upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 999490\r\n\r\n" +
                     std::string(500'000, 'a')));
  // An answer sent before the body is complete would show up within this half second.
  EXPECT_EQ(s.Receive(1, std::chrono::milliseconds(500)), "");
  // 500,000 + 499,490 makes the announced 999,490 bytes.
  ASSERT_TRUE(s.Send(std::string(499'490, 'a')));
  // The status line up to "OK" is 15 bytes long; the rest of the answer stays unread.
  EXPECT_EQ(s.Receive(15, std::chrono::seconds(5)), "HTTP/1.1 200 OK");
}

TEST_F(WorldTest, ServiceServesConfigurationAndServerLists) {
  httplib::Client service("127.0.0.1", world().service_port());
  auto config = service.Get("/speedtest-config.php");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_NE(config->body.find(R"(<client ip="127.0.0.1" lat="52.52" lon="13.405" isp="Loopback ISP"/>)"),
            std::string::npos)
      << config->body;

  auto list = service.Get("/api/js/servers?engine=js&limit=10");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  auto servers = nlohmann::json::parse(list->body);
  // The limit of 10 exceeds kServers, so the whole list is expected.
  ASSERT_EQ(servers.size(), static_cast<size_t>(kServers));
  // Starting below zero lets the first distance be 0, while each later one must be strictly
  // greater than the one before.
  double last_distance = -1;
  for (const auto& server : servers) {
    EXPECT_EQ(server.at("url"), world().UploadURL());
    // The host names the PING responder's port, while the URL leads to nginx.
    EXPECT_EQ(server.at("host"), "127.0.0.1:" + std::to_string(world().ping_port()));
    for (const char* field : {"lat", "lon", "name", "country", "sponsor", "id"}) {
      // Even the coordinates are JSON strings here; only the distance below is read as a number.
      EXPECT_TRUE(server.at(field).is_string()) << field;
    }
    EXPECT_GT(server.at("distance").get<double>(), last_distance);
    last_distance = server.at("distance").get<double>();
  }

  auto fallback = service.Get("/speedtest-servers-static.php");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 200);
  std::string line = "<server url=\"" + world().UploadURL() + "\"";
  size_t first = fallback->body.find(line);
  ASSERT_NE(first, std::string::npos) << fallback->body;
  // Searching again from first + 1 finds a second entry with the same URL, as every server is the
  // one nginx.
  EXPECT_NE(fallback->body.find(line, first + 1), std::string::npos);
  EXPECT_NE(fallback->body.find("host=\"127.0.0.1:" + std::to_string(world().ping_port()) + "\""),
            std::string::npos);
}

TEST_F(WorldTest, ServerListFilesAreServedAsTheyAreNow) {
  httplib::Client service("127.0.0.1", world().service_port());
  // An empty file is not the same as an absent one: it is served as an empty body with status 200.
  world().WriteFile("servers.json", "");
  auto empty = service.Get("/api/js/servers");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->get_header_value("Content-Length"), "0");
  EXPECT_EQ(empty->body, "");

  world().WriteFile("servers.json", "[]");
  auto replaced = service.Get("/api/js/servers");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->body, "[]");
  // The suite shares this world, and the list test expects kServers entries, so the override must
  // not stay.
  world().RemoveFile("servers.json");
}

TEST_F(WorldTest, BackendServesConfigurationAndRecordsWebhooks) {
  httplib::Client backend("127.0.0.1", world().backend_port());
  httplib::Headers auth = {{"Authorization", "Bearer world-key"}};
  auto first = backend.Get("/api/v1/config/device-1?since=0", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  // This is the configuration before any SetBackendConfig(), so no earlier test in the suite may
  // have set one.
  EXPECT_EQ(first->body, R"({"version":"world-1","speedtest":{"schedule":"* * * * *"}})");

  world().SetBackendConfig(R"({"version":"world-2"})");
  auto second = backend.Get("/api/v1/config/device-1", auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"version":"world-2"})");

  world().SetBackendStatus(500);
  auto failing = backend.Get("/api/v1/config/device-1", auth);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status, 500);
  // Removes the override, so the next request must succeed again.
  world().SetBackendStatus(0);
  auto again = backend.Get("/api/v1/config/device-1", auth);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  auto requests = world().ReadFile("config-requests.jsonl");
  // Only the first line is parsed, which belongs to the request with since=0 above. A
  // configuration request from an earlier test would take its place.
  auto logged = nlohmann::json::parse(requests.substr(0, requests.find('\n')));
  EXPECT_EQ(logged.at("path"), "/api/v1/config/device-1");
  EXPECT_EQ(logged.at("query"), "since=0");
  EXPECT_EQ(logged.at("authorization"), "Bearer world-key");

  // Sent without the authorization header that the configuration requests carry.
  auto webhook = backend.Post("/webhook/device-1", R"({"download":93.5})", "application/json");
  ASSERT_TRUE(webhook);
  EXPECT_EQ(webhook->status, 200);
  EXPECT_EQ(webhook->body, "{}");
  // The whole list is compared, so this must be the only webhook the shared world has received.
  EXPECT_EQ(world().Webhooks(), std::vector<std::string>{R"({"download":93.5})"});

  // WriteFile() also creates the "updates" directory.
  world().WriteFile("updates/zelvoagent", "new binary");
  auto update = backend.Get("/updates/zelvoagent");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 200);
  EXPECT_EQ(update->body, "new binary");
  auto missing = backend.Get("/updates/other");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(WorldTest, PingIsAnsweredWithTheTimeOnTheSameConnection) {
  Socket s(world().ping_port());
  ASSERT_TRUE(s.ok());
  // The second round shows that the connection stays usable after an answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.Send("PING " + std::to_string(i) + "\n"));
    // "PONG " is 5 bytes, the time 13 digits and the newline 1, which makes 19.
    std::string pong = s.Receive(19, std::chrono::seconds(5));
    ASSERT_TRUE(std::regex_match(pong, std::regex("PONG [0-9]{13}\n"))) << pong;
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // std::stoll stops at the newline. The time is in milliseconds, so the clocks may differ by
    // just under five seconds.
    EXPECT_LT(std::abs(std::stoll(pong.substr(5)) - now_ms), 5000);
  }
  EXPECT_EQ(s.Receive(1, std::chrono::milliseconds(100)), "");  // Nothing more, still open.
}

bool AnyProcessMentions(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are not processes, or that end during the scan, have no readable command line
    // and give an empty string.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments are separated by NUL bytes, which a std::string search passes over, so every
    // argument is covered.
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(WorldStopTest, StoppingLeavesNothingRunning) {
  World world;
  // The directory name is unique to this world, so a match cannot come from another one running at
  // the same time.
  std::string dir = world.dir();
  // Finding nginx first shows that the scan works; otherwise finding nothing later would prove
  // little.
  ASSERT_TRUE(AnyProcessMentions(dir + "/nginx"));
  // A time-out gives an empty optional, which also differs from 0.
  EXPECT_EQ(world.Stop(), 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(world.nginx_pid(), 0), -1);
  EXPECT_FALSE(AnyProcessMentions(dir));
  // The world still remembers its ports after stopping, and connecting to them must now fail.
  EXPECT_FALSE(Socket(world.nginx_port()).ok());
  EXPECT_FALSE(Socket(world.backend_port()).ok());
}

}  // namespace
}  // namespace testsupport
