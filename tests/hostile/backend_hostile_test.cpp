// The configuration poller against backends that misbehave: each failure
// gets one clear log line, the next poll works again, and fifty polls leave
// neither descriptors nor memory behind.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "client/internal/poll/poll.h"
#include "platform/log.h"
#include "tests/support/memory.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"

namespace client::poll {
namespace {

using namespace std::chrono_literals;
using testsupport::HoldUntilPeerLeaves;
using testsupport::RawServer;
using testsupport::ReadRequestHead;
using testsupport::SendAll;

std::string Answer(const std::string& head_and_body) { return "HTTP/1.1 " + head_and_body; }

// Reads the request and answers 200 with `body`, its length declared.
void AnswerOk(int fd, const std::string& body) {
  ReadRequestHead(fd);
  SendAll(fd, Answer("200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
}

// Sends `piece` until the peer goes away.
void Endless(int fd, const RawServer& server, const std::string& piece) {
  // The send sits in the condition, so the loop ends as soon as SendAll reports failure or the
  // server starts to stop.
  while (!server.stopping() && SendAll(fd, piece)) {
  }
}

struct Peer {
  std::string name;
  RawServer::Handler handler;
  std::string want_log;  // The start of the line every failed poll logs.
};

// gtest finds this by argument-dependent lookup, so it has to stay in Peer's namespace; without it
// a failing case would be printed as raw bytes.
void PrintTo(const Peer& peer, std::ostream* out) { *out << peer.name; }

// Used with as many closing brackets, which makes a balanced document of 400000 bytes: its depth
// is the trouble, not a missing end.
const std::string kDeep(200000, '[');

const Peer kPeers[] = {
    {"resets the connection",
     [](int fd, const RawServer&) {
       ReadRequestHead(fd);
       // Lingering switched on with a time of zero makes closing the socket send a reset instead
       // of an orderly end.
       linger hard{1, 0};
       setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
     },
     "[poll] backend unreachable: Get \""},
    {"stalls in the middle of the body",
     [](int fd, const RawServer& s) {
       ReadRequestHead(fd);
       // Promises 1000 bytes and sends 11, so the client waits for 989 more; holding the socket
       // open keeps this a stall and not an early end.
       SendAll(fd, Answer("200 OK\r\nContent-Length: 1000\r\n\r\n{\"version\":"));
       HoldUntilPeerLeaves(fd, s);
     },
     "[poll] backend unreachable: read body: Get \""},
    {"sends an endless body of nesting",
     [](int fd, const RawServer& s) {
       ReadRequestHead(fd);
       // Without a Content-Length the body runs until the connection closes, so nothing tells the
       // client how much is coming.
       SendAll(fd, Answer("200 OK\r\nConnection: close\r\n\r\n"));
       Endless(fd, s, std::string(65536, '['));
     },
     "[poll] backend unreachable: decode config: "},
    {"redirects to itself",
     [](int fd, const RawServer&) {
       // The empty body lets the client follow the redirect on the same connection, hence a loop;
       // an empty head means no further request came.
       while (!ReadRequestHead(fd).empty()) {
         if (!SendAll(fd, Answer("302 Found\r\nLocation: /api/v1/config/again\r\nContent-Length: 0\r\n\r\n"))) return;
       }
     },
     "[poll] backend unreachable: Get \""},
    {"sends a huge header",
     [](int fd, const RawServer& s) {
       ReadRequestHead(fd);
       // The header line is never ended, so the client never gets to the end of the head.
       SendAll(fd, Answer("200 OK\r\nX-Big: "));
       Endless(fd, s, std::string(65536, 'x'));
     },
     "[poll] backend unreachable: Get \""},
    // Inside strings such bytes read as U+FFFD; after the document they
    // are still no JSON.
    {"sends invalid UTF-8",
     [](int fd, const RawServer&) { AnswerOk(fd, "{\"version\":\"1\"}\xff\xfe\xc0\x80"); },
     "[poll] backend unreachable: decode config: "},
    {"nests arrays deeply",
     [](int fd, const RawServer&) { AnswerOk(fd, kDeep + std::string(kDeep.size(), ']')); },
     "[poll] backend unreachable: decode config: "},
    {"answers garbage instead of HTTP",
     [](int fd, const RawServer&) {
       ReadRequestHead(fd);
       SendAll(fd, "\x16\x03\x01 not http at all\r\n\r\n");
     },
     "[poll] backend unreachable: Get \""},
};

class BackendHostileTest : public ::testing::TestWithParam<Peer> {};

TEST_P(BackendHostileTest, FailsCleanlyAndLeaksNothing) {
  const Peer& peer = GetParam();
  std::mutex mu;
  std::vector<std::string> lines;
  // The checks below compare from the first character of a line, so nothing may stand before
  // "[poll]".
  platform::log::SetFlags(0);
  platform::log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  testsupport::TempDir dir;
  // Declared before the server, whose handler reads it by reference, and so destroyed after it.
  std::atomic<bool> healthy{false};
  RawServer server([&](int fd, const RawServer& s) {
    if (!healthy) return peer.handler(fd, s);
    AnswerOk(fd, R"({"version":"ok"})");
  });
  auto st = state::Load(dir.path(), {server.url(), "key", 1});
  ASSERT_TRUE(st.ok());
  // The short timeout bounds the stalling peer: fifty polls of 300 ms come to about 15 seconds.
  platform::http::Client client(platform::http::ClientOptions{.timeout = 300ms});
  Poller poller(*st, client, "v1", {});

  constexpr int kPolls = 50;
  int fds_before = 0;
  long rss_before = 0;
  for (int i = 0; i < kPolls; ++i) {
    if (i == 5) {  // Past the first allocations and the connection pool's growth.
      fds_before = testsupport::OpenDescriptors();
      rss_before = testsupport::RssKb();
    }
    // A null result is how Poll reports failure here.
    ASSERT_EQ(poller.Poll(platform::Context::Background()), nullptr) << "poll " << i;
  }
  EXPECT_LE(testsupport::OpenDescriptors(), fds_before + 2);
  if (testsupport::kRssIsMeaningful) {
    // An answer of 400000 bytes kept by each of the 45 measured polls would add about 17 MB, well
    // over the 8 MB allowed.
    EXPECT_LT(testsupport::RssKb() - rss_before, 8 * 1024) << "kB grown over " << kPolls - 5 << " polls";
  }
  // Checked before the backend recovers, so it covers the failed polls alone.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config.json")));
  // The backend mends its ways: the very next poll works.
  healthy = true;
  EXPECT_NE(poller.Poll(platform::Context::Background()), nullptr);
  // From here on the lines are read without the lock, so the sink has to go first.
  platform::log::SetSinkForTesting(nullptr);

  // Fifty failures and one success make 51 lines; a poll that logs twice or not at all breaks the
  // count.
  ASSERT_EQ(lines.size(), size_t{kPolls + 1});
  EXPECT_EQ(lines.back(), "[poll] config ok (version: ok)\n");
  lines.pop_back();
  std::cout << peer.name << ": " << lines.front();
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind(peer.want_log, 0), 0u) << line;
    EXPECT_LT(line.size(), 600u) << "a clear line, not a dump of the answer";
  }
}

// gtest accepts no spaces in test names, and the peers' names have them.
INSTANTIATE_TEST_SUITE_P(Peers, BackendHostileTest, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return testsupport::TestNameOf(info.param.name); });

}  // namespace
}  // namespace client::poll
