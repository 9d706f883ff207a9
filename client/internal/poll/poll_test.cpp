#include "client/internal/poll/poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"

namespace client::poll {

class PollerTestPeer {
 public:
  static void SetClock(Poller& poller, std::function<platform::Clock::time_point()> now,
                       std::function<bool(const platform::Context&, platform::Clock::time_point)> wait_until) {
    poller.clock_ = {std::move(now), std::move(wait_until)};
  }
};

namespace {

using namespace std::chrono_literals;
using platform::Context;
using state::BackendConfig;
using testsupport::ReadFileOrDie;

// The backend's answer: status and body, served for every config request.
struct Answer {
  int status = 200;
  std::string body;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.server().Get(R"(/api/v1/config/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        answer = answer_;
      }
      if (stall_) std::this_thread::sleep_for(2s);
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
    backend_.Start();
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      events_.emplace_back(line.substr(20, line.size() - 21));  // Drop header and line feed.
    });
    st_ = Reload();
  }

  // The client first, so that the server's stop does not wait out the
  // keep-alive of its idle connections (five seconds a test); then the
  // server, since a request it still handles records into members destroyed
  // before it.
  void TearDown() override {
    client_.reset();
    backend_.Stop();
    platform::log::SetSinkForTesting(nullptr);
  }

  std::shared_ptr<state::State> Reload(const std::string& device_id = "") {
    if (!device_id.empty()) testsupport::WriteFileOrDie(dir_.Join("device-id"), device_id);
    auto st = state::Load(dir_.path(), {backend_.url(), "secret-key", 1});
    EXPECT_TRUE(st.ok()) << st.err().Message();
    return *st;
  }

  Poller MakePoller() {
    Callbacks cbs;
    cbs.OnScheduleChange = [this](const state::SpeedtestConfig& speedtest) {
      Record("callback schedule " + speedtest.Schedule + (speedtest.Splay.empty() ? "" : " splay " + speedtest.Splay));
    };
    cbs.OnUpdateTriggered = [this](const std::string& u) {
      Record("callback update " + u + " stored=" + ReadFileOrDie(dir_.Join("config.json")));
      return verdict_.load();
    };
    return Poller(st_, *client_, "v 1", cbs);
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(body)};
  }

  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

  bool ConfigStored() const { return std::filesystem::exists(dir_.Join("config.json")); }

  testsupport::TempDir dir_;
  testsupport::LoopbackServer backend_;
  std::optional<platform::http::Client> client_{platform::http::ClientOptions{.timeout = 30s}};
  std::shared_ptr<state::State> st_;
  std::atomic<bool> stall_{false};
  std::atomic<UpdateVerdict> verdict_{UpdateVerdict::kDone};
  std::mutex mu_;
  Answer answer_;                           // Guarded by mu_.
  std::vector<httplib::Request> requests_;  // Guarded by mu_.
  std::vector<std::string> events_;         // Guarded by mu_.
};

TEST_F(PollerTest, RequestCarriesEscapedIdVersionAndBearerKey) {
  st_ = Reload("dev ice/1é");
  Serve(200, "{}");
  MakePoller().Poll(Context::Background());
  std::lock_guard lock(mu_);
  ASSERT_EQ(requests_.size(), 1u);
  const httplib::Request& req = requests_[0];
  EXPECT_EQ(req.target, "/api/v1/config/dev%20ice%2F1%C3%A9?version=v+1");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer secret-key");
  EXPECT_FALSE(req.has_header("Content-Type"));
}

TEST_F(PollerTest, FailuresAreLoggedAndStoreNothing) {
  const std::string huge = R"({"version":")" + std::string(2 << 20, 'a') + R"("})";
  struct Case {
    int status;
    std::string body;
    std::string want_log;
  };
  const Case kCases[] = {
      {404, "no", "[poll] backend unreachable: device not registered or inactive (404)"},
      {500, "  oops\n", "[poll] backend unreachable: HTTP 500: oops"},
      {204, "", "[poll] backend unreachable: HTTP 204: "},
      {502, std::string(1 << 20, 'e'),
       "[poll] backend unreachable: HTTP 502: " + std::string(256, 'e') + "... (1048576 bytes)"},
      {200, "", "[poll] backend unreachable: decode config: unexpected end of JSON input"},
      {200, "[1]", "[poll] backend unreachable: decode config: expected object, got array"},
      {200, R"({"speedtest":{"schedule":1}})",
       "[poll] backend unreachable: decode config: speedtest.schedule: expected string, got number"},
      {200, huge, "[poll] backend unreachable: decode config: unexpected end of JSON input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_log);
    Serve(c.status, c.body);
    EXPECT_EQ(MakePoller().Poll(Context::Background()), nullptr);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{c.want_log});
    EXPECT_FALSE(ConfigStored());
    EXPECT_EQ(st_->Last, nullptr);
  }
  Serve(200, "garbage");
  MakePoller().Poll(Context::Background());
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("[poll] backend unreachable: decode config: ", 0), 0u) << events[0];
}

// A key the backend echoes is redacted before the text is cut: a cut that
// splits it would otherwise leave most of it in the log. Texts of the
// backend's own logged at every poll are cut short.
TEST_F(PollerTest, PeerTextsAreRedactedThenCut) {
  const std::string key = "Zk7secret0123456789abcdefghijkl";
  platform::log::AddRedaction(key);
  Serve(401, std::string(240, 'x') + key + " is not a valid key");
  MakePoller().Poll(Context::Background());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"[poll] backend unreachable: HTTP 401: " + std::string(240, 'x') +
                                                   "[redacted] is no... (269 bytes)"});

  Serve(200, R"({"version":")" + std::string(100000, 'v') + R"("})");
  MakePoller().Poll(Context::Background());
  EXPECT_EQ(TakeEvents(),
            std::vector<std::string>{"[poll] config ok (version: " + std::string(64, 'v') + "... (100000 bytes))"});
}

TEST_F(PollerTest, UnreachableBackendNamesMethodAndURL) {
  std::string base = backend_.url();
  backend_.Stop();
  MakePoller().Poll(Context::Background());
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  std::string want = "[poll] backend unreachable: Get \"" + base + "/api/v1/config/" + st_->DeviceID;
  EXPECT_EQ(events[0].rfind(want, 0), 0u) << events[0];
  EXPECT_FALSE(ConfigStored());
}

TEST_F(PollerTest, ScheduleAndTokenRules) {
  Poller poller = MakePoller();
  auto poll = [&](const std::string& body) {
    Serve(200, body);
    EXPECT_NE(poller.Poll(Context::Background()), nullptr);
    return TakeEvents();
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(poll(R"({"version":"1","speedtest":{"schedule":"*/30 * * * *"}})"),
            (V{"[poll] schedule → */30 * * * *", "callback schedule */30 * * * *", "[poll] config ok (version: 1)"}));
  EXPECT_EQ(poll(R"({"version":"1","speedtest":{"schedule":"*/30 * * * *"}})"), V{"[poll] config ok (version: 1)"});
  // A splay that comes, changes or goes is a change of schedule too.
  for (const char* splay : {R"(,"splay":"10m")", R"(,"splay":"2m")", ""}) {
    std::string doc = std::string(R"({"version":"1","speedtest":{"schedule":"*/30 * * * *")") + splay + "}}";
    std::string value = *splay ? std::string(splay).substr(10, std::strlen(splay) - 11) : "";
    std::string suffix = *splay ? " (splay " + value + ")" : "";
    EXPECT_EQ(poll(doc), (V{"[poll] schedule → */30 * * * *" + suffix,
                            "callback schedule */30 * * * *" + (*splay ? " splay " + value : std::string()),
                            "[poll] config ok (version: 1)"}));
  }
  // An empty schedule is stored but never acted upon.
  EXPECT_EQ(poll(R"({"version":"2"})"), V{"[poll] config ok (version: 2)"});
  EXPECT_EQ(st_->Last->Speedtest.Schedule, "");
  // A token without a URL triggers nothing, and is remembered.
  EXPECT_EQ(poll(R"({"version":"3","system":{"update_token":"t1"}})"), V{"[poll] config ok (version: 3)"});
  EXPECT_EQ(poll(R"({"version":"3","system":{"update_token":"t1","update_url":"http://u/b"}})"),
            V{"[poll] config ok (version: 3)"});
  // Schedule change and new token together: schedule first, store before the update callback.
  const std::string both = R"({"version":"4","speedtest":{"schedule":"@hourly"},)"
                           R"("system":{"update_token":"t2","update_url":"http://u/b"}})";
  auto events = poll(both);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "[poll] schedule → @hourly");
  EXPECT_EQ(events[1], "callback schedule @hourly");
  EXPECT_EQ(events[2], "[poll] update triggered (token: t2)");
  EXPECT_EQ(events[3].rfind("callback update http://u/b stored=", 0), 0u);
  EXPECT_NE(events[3].find("\"update_token\": \"t2\""), std::string::npos) << events[3];
  // Only the last stored token counts: going back to t1 triggers again.
  EXPECT_EQ(poll(R"({"version":"5","speedtest":{"schedule":"@hourly"},"system":{"update_token":"t1","update_url":"http://u/b"}})")
                .size(),
            2u);
}

// Every poll the backend answered with a document is reported once it is
// applied; a failed one is not.
TEST_F(PollerTest, AnsweredPollsAreReportedAfterTheirDocument) {
  Callbacks cbs;
  cbs.OnBackendAnswered = [this] { Record("callback answered stored=" + std::to_string(ConfigStored())); };
  Poller poller(st_, *client_, "v 1", cbs);
  using V = std::vector<std::string>;
  Serve(200, R"({"version":"1"})");
  poller.Poll(Context::Background());
  EXPECT_EQ(TakeEvents(), (V{"[poll] config ok (version: 1)", "callback answered stored=1"}));
  for (int status : {503, 404}) {
    Serve(status, "{}");
    poller.Poll(Context::Background());
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u) << status;
    EXPECT_EQ(events[0].rfind("[poll] backend unreachable: ", 0), 0u) << events[0];
  }
  Serve(200, "not json");
  poller.Poll(Context::Background());
  EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(PollerTest, NullDocumentIsAnEmptyConfiguration) {
  Serve(200, "null");
  auto cfg = MakePoller().Poll(Context::Background());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"[poll] config ok (version: )"});
  EXPECT_EQ(st_->Last, cfg);
}

// A document that cannot be stored still counts as applied: its schedule
// and token are acted on once, the failure is logged once, and each poll
// tries to store again.
TEST_F(PollerTest, FailedStoreIsRetriedByTheNextPoll) {
  std::filesystem::create_directories(dir_.Join("config.json/blocker"));
  Poller poller = MakePoller();
  Serve(200, R"({"version":"1","speedtest":{"schedule":"@daily"},"system":{"update_token":"t1","update_url":"http://u/b"}})");
  poller.Poll(Context::Background());
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1], "callback schedule @daily");
  EXPECT_EQ(events[2].rfind("[poll] save config: rename ", 0), 0u) << events[2];
  EXPECT_EQ(events[3], "[poll] update triggered (token: t1)");
  EXPECT_EQ(st_->Last, nullptr);

  poller.Poll(Context::Background());
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"[poll] config ok (version: 1)"});
  EXPECT_EQ(st_->Last, nullptr);

  std::filesystem::remove_all(dir_.Join("config.json"));
  poller.Poll(Context::Background());
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"[poll] config saved again", "[poll] config ok (version: 1)"}));
  ASSERT_NE(st_->Last, nullptr);
  EXPECT_EQ(st_->Last->System.UpdateToken, "t1");
}

// An update that may succeed later is tried again at the first poll after
// its wait (1 min, doubling), until a day has passed or the token changes.
TEST_F(PollerTest, TransientUpdateFailuresAreTriedAgain) {
  auto now = platform::Clock::now();
  Poller poller = MakePoller();
  PollerTestPeer::SetClock(poller, [&] { return now; }, [](const Context&, platform::Clock::time_point) { return true; });
  poller.retry.give_up_after = 5min;
  verdict_ = UpdateVerdict::kTryAgain;
  auto poll_at = [&](platform::Duration after_start, const std::string& token = "t1") {
    now += after_start;
    Serve(200, R"({"version":"1","system":{"update_token":")" + token + R"(","update_url":"http://u/b"}})");
    poller.Poll(Context::Background());
    std::vector<std::string> events;
    for (auto& e : TakeEvents()) events.push_back(e.substr(0, e.find(" stored=")));
    return events;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(poll_at(0s), (V{"[poll] update triggered (token: t1)", "callback update http://u/b",
                            "[poll] update to be tried again in 1m0s"}));
  EXPECT_EQ(poll_at(30s), V{"[poll] config ok (version: 1)"});
  EXPECT_EQ(poll_at(30s), (V{"[poll] update tried again (token: t1)", "callback update http://u/b",
                             "[poll] update to be tried again in 2m0s"}));
  EXPECT_EQ(poll_at(117s), V{"[poll] config ok (version: 1)"});
  EXPECT_EQ(poll_at(3s), (V{"[poll] update tried again (token: t1)", "callback update http://u/b",
                            "[poll] update to be tried again in 4m0s"}));
  // A day (here five minutes) after the first attempt it is given up.
  EXPECT_EQ(poll_at(4min), (V{"[poll] update tried again (token: t1)", "callback update http://u/b",
                              "[poll] update given up after 5m0s (token: t1)"}));
  EXPECT_EQ(poll_at(1h), V{"[poll] config ok (version: 1)"});
  // A new token starts afresh; a refusal is final.
  verdict_ = UpdateVerdict::kDone;
  EXPECT_EQ(poll_at(0s, "t2"), (V{"[poll] update triggered (token: t2)", "callback update http://u/b"}));
  EXPECT_EQ(poll_at(1h, "t2"), V{"[poll] config ok (version: 1)"});
}

TEST_F(PollerTest, StopDuringFetchEndsRunPromptly) {
  stall_ = true;
  Poller poller = MakePoller();
  platform::CancelScope scope = platform::WithCancel(Context::Background());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  auto start = platform::Clock::now();
  poller.Run(scope.context(), 1h);
  EXPECT_LT(platform::Clock::now() - start, 1500ms);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("context canceled"), std::string::npos) << events[0];
  EXPECT_EQ(events[0].rfind("[poll] backend unreachable: Get ", 0), 0u) << events[0];
}

// One bad character in any string costs nothing but itself: it is taken,
// and stored, as U+FFFD.
TEST_F(PollerTest, InvalidTextIsTakenAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::string kBodies[] = {
      R"({"version":"a\ud800b","speedtest":{"schedule":"@every 1m"}})",
      "{\"version\":\"a\xff" "b\",\"speedtest\":{\"schedule\":\"@every 1m\"}}",
  };
  for (const std::string& body : kBodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    std::filesystem::remove(dir_.Join("config.json"));
    st_ = Reload();
    Serve(200, body);
    auto cfg = MakePoller().Poll(Context::Background());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->Version, "a" + fffd + "b");
    EXPECT_EQ(cfg->Speedtest.Schedule, "@every 1m");
    EXPECT_NE(ReadFileOrDie(dir_.Join("config.json")).find("\"a" + fffd + "b\""), std::string::npos);
    TakeEvents();
  }
}

TEST_F(PollerTest, RunPollsAtOnceThenAtEveryTick) {
  Serve(200, R"({"version":"1"})");
  Poller poller = MakePoller();
  // Wide margins: a poll under a sanitizer on a loaded machine can take a
  // few hundred milliseconds.
  platform::CancelScope scope = platform::WithTimeout(Context::Background(), 1400ms);
  poller.Run(scope.context(), 500ms);  // Polls at 0, 500 and 1000 ms.
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_.size(), 3u);
}

// Ticks that fall due while a poll runs fold into one poll right after it,
// and the grid of ticks stays where it was.
TEST_F(PollerTest, MissedTicksFoldIntoOnePoll) {
  Serve(200, R"({"version":"1"})");
  // A fake clock: every poll takes a minute, the second one 25.
  platform::Clock::time_point now{};
  std::vector<int64_t> polled_at;  // Minutes.
  Callbacks cbs;
  cbs.OnBackendAnswered = [&] {
    polled_at.push_back(std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count());
    now += polled_at.size() == 2 ? 25min : 1min;
  };
  Poller poller(st_, *client_, "v 1", cbs);
  PollerTestPeer::SetClock(
      poller, [&] { return now; },
      [&](const Context&, platform::Clock::time_point at) {
        if (polled_at.size() == 5) return true;
        now = std::max(now, at);
        return false;
      });
  poller.Run(Context::Background(), 10min);
  // The ticks count from the end of the first poll (minute 1); those at 21
  // and 31 fell due during the long poll: one poll at 36.
  EXPECT_EQ(polled_at, (std::vector<int64_t>{0, 11, 36, 41, 51}));
}

}  // namespace
}  // namespace client::poll
