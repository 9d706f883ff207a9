// Runs the zelvoagent binary as a user would: from a shell or a terminal,
// against an in-process backend on the address the binary was built with.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "build_settings.h"
#include "tests/e2e/e2e.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::EnvironmentWith;
using testsupport::TempDir;

// Each test starts the agent as a child process and judges it by exit status, output and the files
// it leaves. Command-line cases go through RunAgent without a terminal; menu cases get a terminal
// from StartMenu, wait for the prompt, type an answer and then wait for the outcome. Backend
// answers configuration requests on the compiled-in port and counts them. The fixture constructs
// it but does not start it, so a test that needs a reachable backend calls Start itself, and the
// others see an outage.
const std::string kAgent = ZELVOAGENT_PATH;
const std::string kVersion = build_settings::kVersion;
const std::string kUsage =
    "Usage: zelvoagent [command]\n\n"
    "Run without arguments in a terminal for interactive setup.\n\n"
    "Commands:\n"
    "  install     Register as an OS service (systemd / launchd / Windows SCM).\n"
    "  uninstall   Stop and remove the OS service.\n"
    "  run         Run the agent loop (called by the service manager).\n"
    "  version     Print build version.\n";
// Read from a terminal, where line ends arrive as \r\n; kUsage is read without one and keeps plain
// \n.
const std::string kMenu =
    "zelvoagent " + kVersion +
    "\r\n\r\nWhat would you like to do?\r\n  1) Run in foreground (Ctrl+C to stop)\r\n"
    "  2) Install as OS service\r\n\r\nChoice [1/2]: ";

// Runs the agent with `args` to its end; stdin from `stdin_text` (or /dev/null).
struct Outcome {
  int status;
  std::string out, err;
};
// An agent still running after 30 s fails the expectation here and yields status -1, which no case
// below wants, so a hang cannot pass for a normal exit.
Outcome RunAgent(std::vector<std::string> args, const std::string& stdin_text = "") {
  args.insert(args.begin(), kAgent);
  Child child(ChildOptions{args, EnvironmentWith({}), stdin_text, false});
  auto status = child.Wait(30s);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), child.Stdout(), child.Stderr()};
}

TEST(CommandLineTest, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int want_status;
    std::string want_out, want_err;
  };
  // Only the first argument picks the command: `bogus version` gets the usage text on stderr and
  // status 1, while `version extra args` still prints the version on stdout.
  const Case kCases[] = {
      {{}, "", 1, "", kUsage},           // stdin is not a terminal
      {{}, "1\n", 1, "", kUsage},        // a pipe is not a terminal either
      {{"Version"}, "", 1, "", kUsage},  // case-sensitive
      {{"bogus", "version"}, "", 1, "", kUsage},
      {{"version"}, "", 0, "zelvoagent " + kVersion + "\n", ""},
      {{"version", "extra", "args"}, "", 0, "zelvoagent " + kVersion + "\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = RunAgent(c.args, c.stdin_text);
    EXPECT_EQ(o.status, c.want_status);
    EXPECT_EQ(o.out, c.want_out);
    EXPECT_EQ(o.err, c.want_err);
  }
}

// A backend on the build-time address that serves one configuration document
// and records the requests.
class Backend {
 public:
  Backend() : port_(e2e::LoopbackPort(build_settings::kBackendURL)) {
    server_.server().Get(R"(/api/v1/config/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test thread may be in Serve or requests, so
      // body_ and paths_ are touched only under mu_.
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      res.set_content(body_, "application/json");
    });
  }
  bool usable() const { return port_ != 0; }
  void Serve(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  void Start() { server_.Start(port_); }
  size_t requests() {
    std::lock_guard lock(mu_);
    return paths_.size();
  }

 private:
  int port_;
  std::mutex mu_;
  // Served when a test never calls Serve. The agent accepts it with an empty version, hence the
  // wait for `(version: )` in RunCommandEndsWithStatusZeroOnSignals.
  std::string body_ = "{}";
  std::vector<std::string> paths_;
  testsupport::LoopbackServer server_;  // Last: stops before what its handler uses goes.
};

class ForegroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is fixed at build time, so the test cannot move to another one; skipping in SetUp
    // keeps the test body from running.
    if (!backend_.usable()) GTEST_SKIP() << "built for a backend that is not on 127.0.0.1";
  }

  std::unique_ptr<Child> StartMenu(std::vector<std::string> env = {}) {
    // A bare name such as XDG_DATA_HOME takes the variable out of the child's environment. An
    // inherited value would otherwise move the state away from home_, and StateDir() would point
    // to the wrong place.
    if (env.empty()) env = {"HOME=" + home_.path(), "XDG_DATA_HOME"};
    return std::make_unique<Child>(ChildOptions{{kAgent}, EnvironmentWith(env), "", true});
  }

  std::string StateDir() const { return home_.Join(".local/share/ZelvoSpeedtest"); }

  TempDir home_;
  Backend backend_;
};

TEST_F(ForegroundTest, RunPollsStoresAndStopsOnSigterm) {
  backend_.Serve(R"({"version":"cfg-7","speedtest":{"schedule":"*/30 * * * *"}})");
  backend_.Start();
  auto agent = StartMenu();
  ASSERT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s)) << agent->Stdout();
  EXPECT_EQ(agent->Stdout(), kMenu);
  // Blanks around the answer are accepted, unlike the extra digit in `12`, which MenuAnswers
  // expects to be refused.
  agent->WriteTerminal(" 1 \n");
  ASSERT_TRUE(agent->WaitForStderr("[poll] config ok (version: cfg-7)", 20s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0);

  std::string device_id = testsupport::ReadFileOrDie(StateDir() + "/device-id");
  // The ID is stored without a line end: it goes unchanged into the first wanted log line below.
  ASSERT_EQ(device_id.size(), 36u);
  std::vector<std::string> want = {
      "[main] device ID: " + device_id,
      "[main] version:   " + kVersion,
      std::string("[main] backend:   ") + build_settings::kBackendURL,
      "[main] poll interval: 1m0s",
      "[poll] schedule → */30 * * * *",
      "[speedtest] schedule set: */30 * * * *",
      "[poll] config ok (version: cfg-7)",
      "[main] stopped",
  };
  std::vector<std::string> got;
  std::string err = agent->Stderr();
  for (size_t pos = 0; pos < err.size();) {
    size_t nl = err.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    // Log lines start with date and time, `YYYY/MM/DD hh:mm:ss `, which is 10 + 1 + 8 + 1 = 20
    // characters. The check comes before the cut because a shorter line would make the unsigned
    // length nl - pos - 20 wrap around.
    ASSERT_GE(nl - pos, 20u) << err.substr(pos, nl - pos);
    got.push_back(err.substr(pos + 20, nl - pos - 20));
    pos = nl + 1;
  }
  EXPECT_EQ(got, want);
  // The agent writes its own indented form, not the bytes it received: `system` appears although
  // the served document has none.
  EXPECT_EQ(testsupport::ReadFileOrDie(StateDir() + "/config.json"),
            "{\n  \"version\": \"cfg-7\",\n  \"speedtest\": {\n    \"schedule\": \"*/30 * * * *\"\n  },\n"
            "  \"system\": {}\n}");
  // The first poll comes right at the start and the next a minute later, so a second request here
  // would mean an extra poll.
  EXPECT_EQ(backend_.requests(), 1u);
}

TEST_F(ForegroundTest, UnreachableBackendKeepsTheAgentRunning) {
  auto agent = StartMenu();  // Backend not started.
  ASSERT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s));
  agent->WriteTerminal("1\r\n");
  ASSERT_TRUE(agent->WaitForStderr("[poll] backend unreachable: Get \"", 20s)) << agent->Stderr();
  std::this_thread::sleep_for(200ms);
  // A zero wait only asks whether the agent has ended; no value means it outlived the failed poll.
  EXPECT_FALSE(agent->Wait(0ms).has_value());
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_TRUE(agent->WaitForStderr("[main] stopped\n", 1s));
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/config.json"));
}

TEST_F(ForegroundTest, StoredScheduleResumesBeforeTheFirstPoll) {
  std::filesystem::create_directories(StateDir());
  // Written before the agent starts and with no backend running, so `@daily` in the log can only
  // come from this file.
  testsupport::WriteFileOrDie(StateDir() + "/config.json", R"({"version":"old","speedtest":{"schedule":"@daily"}})");
  auto agent = StartMenu();  // The backend is down.
  ASSERT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s));
  agent->WriteTerminal("1\n");
  ASSERT_TRUE(agent->WaitForStderr("[poll] backend unreachable: ", 20s)) << agent->Stderr();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  std::string err = agent->Stderr();
  size_t scheduled = err.find("[speedtest] schedule set: @daily\n");
  ASSERT_NE(scheduled, std::string::npos) << err;
  EXPECT_LT(scheduled, err.find("[poll] backend unreachable: "));
}

// The command the service manager starts, run by hand from a shell.
TEST_F(ForegroundTest, RunCommandEndsWithStatusZeroOnSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "service mode keeps its state in /var/lib";
  // Only a directory this test brought into being is removed at the end; one that was there before
  // may hold the state of an installed agent.
  const bool existed = std::filesystem::exists("/var/lib/ZelvoSpeedtest");
  backend_.Start();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child agent(ChildOptions{{kAgent, "run", "ignored"}, EnvironmentWith({}), "", false});
    ASSERT_TRUE(agent.WaitForStderr("[poll] config ok (version: )", 20s)) << agent.Stderr();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(20s), 0);
    EXPECT_NE(agent.Stderr().find("[main] stopped\n"), std::string::npos) << agent.Stderr();
    EXPECT_EQ(agent.Stdout(), "");
  }
  if (!existed) std::filesystem::remove_all("/var/lib/ZelvoSpeedtest");
}

TEST_F(ForegroundTest, MenuAnswers) {
  struct Case {
    std::string answer;  // "" closes the terminal's input instead.
    int want_status;
    std::string want_err;
  };
  // `12` shows that the whole answer is compared, not just its first character. The agent exits
  // before it polls, so these cases need no backend.
  const Case kCases[] = {
      {"12\n", 1, "invalid choice\n"},
      {"one\n", 1, "invalid choice\n"},
      {"\n", 1, "invalid choice\n"},
      {"", 1, "invalid choice\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    auto agent = StartMenu();
    ASSERT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s));
    agent->WriteTerminal(c.answer.empty() ? std::string(1, '\x04') : c.answer);  // ^D: end of input.
    EXPECT_EQ(agent->Wait(20s), c.want_status);
    EXPECT_EQ(agent->Stderr(), c.want_err);
  }
}

TEST_F(ForegroundTest, StateFailuresAreFatal) {
  testsupport::WriteFileOrDie(home_.Join("file"), "x");
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // The first case removes both variables, leaving no place to derive the state directory from.
  // The second names a regular file as the data directory, so creating a folder below it fails.
  const Case kCases[] = {
      {{"HOME", "XDG_DATA_HOME"}, "run: state dir: $HOME is not defined\n"},
      {{"XDG_DATA_HOME=" + home_.Join("file")},
       "run: load state: create state dir: mkdir " + home_.Join("file") + ": not a directory\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    auto agent = StartMenu(c.env);
    ASSERT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s));
    agent->WriteTerminal("1\n");
    EXPECT_EQ(agent->Wait(20s), 1);
    std::string err = agent->Stderr();
    // substr(20) drops the date and time and would throw on a shorter text, so the length is
    // asserted first.
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_EQ(err.substr(20), c.want);
  }
}

}  // namespace
