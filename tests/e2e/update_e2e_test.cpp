// A foreground agent that the local world's backend asks to update: it
// replaces its own executable with a signed newer build and restarts on it,
// and it refuses a build signed with another key.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_settings.h"
#include "client/internal/updater/trial.h"
#include "tests/e2e/e2e.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
namespace stdfs = std::filesystem;

class UpdateE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = e2e::BuiltInWorld(1);
    if (!world_) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
    stdfs::copy_file(ZELVO_UPDATE_FROM, agent_path_);
    chmod(agent_path_.c_str(), 0755);
  }

  // Offers `build` with `signature` under a new token.
  void Offer(const std::string& build, const std::string& signature) {
    world_->WriteFile("updates/zelvoagent-next", build);
    world_->WriteFile("updates/zelvoagent-next.minisig", signature);
    world_->SetBackendConfig(R"({"version":"u1","system":{"update_token":"tok-2","update_url":")" +
                             world_->BackendURL() + R"(/updates/zelvoagent-next"}})");
  }

  std::unique_ptr<testsupport::Child> StartAgent() {
    auto env = testsupport::EnvironmentWith({"HOME=" + home_.path(), "XDG_DATA_HOME"});
    auto agent = std::make_unique<testsupport::Child>(testsupport::ChildOptions{{agent_path_}, env, "", true});
    EXPECT_TRUE(agent->WaitForStdout("Choice [1/2]: ", 10s));
    agent->WriteTerminal("1\n");
    return agent;
  }

  std::unique_ptr<testsupport::World> world_;
  testsupport::TempDir home_, bin_;
  std::string agent_path_ = bin_.Join("zelvoagent");
};

// The new build runs in place of the old one: the same process on the same
// terminal, so the menu reads it and the process the shell waits for goes
// on until the new build stops.
TEST_F(UpdateE2ETest, ForegroundAgentReplacesItselfAndStartsTheNewBuild) {
  const std::string next = ReadFileOrDie(ZELVO_UPDATE_TO);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  Offer(next, publisher.Sign(next));
  // A result the old build kept during an outage: the new build sends it.
  const std::string key = "5d0c7a52-95a4-4c1e-8d1b-0f4a2e9b7c31";
  const std::string kept = R"({"ping":12,"measured_at":"2026-12-01T08:00:00Z"})";
  const std::string outbox = home_.Join(".local/share/ZelvoSpeedtest/outbox");
  stdfs::create_directories(outbox);
  testsupport::WriteFileOrDie(outbox + "/00000000000000000001.result",
                              "zelvoagent-result 1 " + key + " " + std::to_string(kept.size()) + "\n" + kept);

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("[svc] reexec started (pid ", 60s)) << agent->Stderr();
  std::string err = agent->Stderr();
  size_t at = err.find("[svc] reexec started (pid ") + 26;
  EXPECT_EQ(std::stoi(err.substr(at)), agent->pid());

  // The new build goes on running in the foreground without asking again.
  ASSERT_TRUE(agent->WaitForStderr("[main] version:   2.0.0-to\n", 20s)) << agent->Stderr();
  EXPECT_EQ(e2e::Count(agent->Stdout(), "Choice [1/2]: "), 1u) << agent->Stdout();
  // Its first poll sees the same token: no second update.
  ASSERT_TRUE(e2e::WaitForCount([&] { return agent->Stderr(); }, "[poll] config ok (version: u1)", 1, 20s))
      << agent->Stderr();

  ASSERT_TRUE(agent->WaitForStderr("[speedtest] 1 kept result delivered (0 waiting)", 20s)) << agent->Stderr();
  EXPECT_EQ(world_->Webhooks(), std::vector<std::string>{kept});
  EXPECT_EQ(world_->WebhookKeys(), std::vector<std::string>{key});

  err = agent->Stderr();
  EXPECT_EQ(e2e::Count(err, "[poll] update triggered (token: tok-2)"), 1u) << err;
  for (const char* line : {"[main] version:   1.0.0-from\n",
                           "[updater] downloading update from http://127.0.0.1:",
                           "[updater] applying update...\n", "[updater] binary replaced — restarting service\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(err.find("update failed"), std::string::npos) << err;
  EXPECT_EQ(ReadFileOrDie(agent_path_), next);
  struct stat st;
  ASSERT_EQ(stat(agent_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_NE(agent->Stderr().find("[main] stopped\n"), std::string::npos);
}

// In an interactive shell the new build takes the old one's place in the
// foreground job: its menu reads the terminal, Ctrl+C stops it, and the
// shell's prompt comes back only then.
TEST_F(UpdateE2ETest, InAnInteractiveShellTheNewBuildKeepsTheTerminal) {
  const std::string next = ReadFileOrDie(ZELVO_UPDATE_TO);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  Offer(next, publisher.Sign(next));

  const std::string prompt = "shell-prompt$ ";
  auto env = testsupport::EnvironmentWith({"HOME=" + home_.path(), "XDG_DATA_HOME", "PS1=" + prompt, "TERM=dumb"});
  testsupport::Child shell({{"/bin/bash", "--norc", "--noprofile", "--noediting", "-i"}, env, "", true});
  auto stderr_text = [&] { return shell.Stderr(); };
  ASSERT_TRUE(shell.WaitForStderr(prompt, 10s)) << shell.Stderr();
  shell.WriteTerminal(agent_path_ + "\n");
  ASSERT_TRUE(shell.WaitForStdout("Choice [1/2]: ", 10s)) << shell.Stdout();
  shell.WriteTerminal("1\n");
  ASSERT_TRUE(shell.WaitForStderr("[svc] reexec started (pid ", 60s)) << shell.Stderr();

  ASSERT_TRUE(e2e::WaitForCount(stderr_text, "[poll] config ok (version: u1)", 1, 20s)) << shell.Stderr();
  EXPECT_EQ(e2e::Count(shell.Stdout(), "Choice [1/2]: "), 1u) << shell.Stdout();
  EXPECT_NE(shell.Stderr().find("[main] version:   2.0.0-to\n"), std::string::npos);
  EXPECT_EQ(e2e::Count(shell.Stderr(), prompt), 1u) << shell.Stderr();

  shell.WriteTerminal("\x03");  // Ctrl+C
  ASSERT_TRUE(e2e::WaitForCount(stderr_text, prompt, 2, 20s)) << shell.Stderr();
  EXPECT_NE(shell.Stderr().find("[main] stopped\n"), std::string::npos);
  EXPECT_EQ(shell.Stderr().find("invalid choice"), std::string::npos);
  shell.WriteTerminal("exit\n");
  EXPECT_EQ(shell.Wait(10s), 0);
}

TEST_F(UpdateE2ETest, BuildSignedWithAnotherKeyIsRefused) {
  const std::string next = ReadFileOrDie(ZELVO_UPDATE_TO);
  testsupport::MinisignKey stranger;
  Offer(next, stranger.Sign(next));

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("[main] update failed: ", 60s)) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("[main] update failed: apply (rolled back): signature: signed with key " +
                                 stranger.KeyIDText() + ", want key "),
            std::string::npos)
      << agent->Stderr();
  EXPECT_EQ(ReadFileOrDie(agent_path_), ReadFileOrDie(ZELVO_UPDATE_FROM));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_NE(agent->Stderr().find("[main] stopped\n"), std::string::npos);
}

// A signed build whose trusted comment names another machine is refused
// before anything is written, and not tried again.
TEST_F(UpdateE2ETest, BuildForAnotherArchitectureIsRefused) {
  const std::string next = ReadFileOrDie(ZELVO_UPDATE_TO);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  Offer(next, publisher.Sign(next, false, "zelvoagent 2.0.0-to linux-mips64"));

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("[main] update failed: ", 60s)) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("[main] update failed: apply (rolled back): build for linux-mips64, this host runs "
                                 "linux-"),
            std::string::npos)
      << agent->Stderr();
  EXPECT_EQ(ReadFileOrDie(agent_path_), ReadFileOrDie(ZELVO_UPDATE_FROM));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);
  EXPECT_FALSE(stdfs::exists(home_.Join(".local/share/ZelvoSpeedtest/previous-build")));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_EQ(e2e::Count(agent->Stderr(), "[poll] update triggered"), 1u);
}

// A signed program that does not answer `version` as a build of the agent
// would is refused before anything is replaced, and not tried again.
TEST_F(UpdateE2ETest, BuildThatDoesNotRunHereIsRefused) {
  const std::string program = ReadFileOrDie("/bin/true");
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  Offer(program, publisher.Sign(program));

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("[main] update failed: ", 60s)) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("[main] update failed: apply (rolled back): new build: version: printed no "
                                 "version line\n"),
            std::string::npos)
      << agent->Stderr();
  EXPECT_EQ(ReadFileOrDie(agent_path_), ReadFileOrDie(ZELVO_UPDATE_FROM));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
  EXPECT_EQ(e2e::Count(agent->Stderr(), "[poll] update triggered"), 1u);
}

// A build that passes every check but crashes at each start of its agent
// loop, before or right after its first poll, gets three starts; at the
// fourth the build it replaced comes back and runs, and the token that
// brought the bad build is not acted on again.
TEST_F(UpdateE2ETest, BuildThatCannotGetGoingIsRolledBackAfterThreeStarts) {
  struct Case {
    const char* build;
    const char* version;
  };
  for (const Case& c : {Case{ZELVO_UPDATE_CRASHING, "3.0.0-crashing"},
                        Case{ZELVO_UPDATE_CRASH_AFTER_POLL, "3.0.0-crash-after-poll"}}) {
    SCOPED_TRACE(c.version);
    stdfs::remove_all(home_.Join(".local"));
    stdfs::copy_file(ZELVO_UPDATE_FROM, agent_path_, stdfs::copy_options::overwrite_existing);
    const std::string crashing = ReadFileOrDie(c.build);
    testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
    Offer(crashing, publisher.Sign(crashing));

    // The first start of the new build follows the update in the same process.
    auto agent = StartAgent();
    EXPECT_EQ(agent->Wait(60s), 128 + SIGABRT) << agent->Stderr();
    const std::string state = home_.Join(".local/share/ZelvoSpeedtest");
    EXPECT_EQ(ReadFileOrDie(state + "/previous-build"), ReadFileOrDie(ZELVO_UPDATE_FROM));

    for (int start = 2; start <= 3; ++start) {
      agent = StartAgent();
      EXPECT_EQ(agent->Wait(20s), 128 + SIGABRT) << start << agent->Stderr();
      EXPECT_NE(agent->Stdout().find(std::string("zelvoagent ") + c.version + "\r\n"), std::string::npos)
          << agent->Stdout();
      EXPECT_NE(agent->Stderr().find("[main] device ID: "), std::string::npos) << agent->Stderr();
    }
    EXPECT_EQ(ReadFileOrDie(agent_path_), crashing);

    agent = StartAgent();
    ASSERT_TRUE(agent->WaitForStderr("[updater] the new build did not get going in 3 starts: previous build "
                                     "restored\n",
                                     20s))
        << agent->Stderr();
    // The restored build goes on in the foreground.
    ASSERT_TRUE(agent->WaitForStderr("[poll] config ok (version: u1)", 20s)) << agent->Stderr();
    EXPECT_EQ(e2e::Count(agent->Stdout(), "Choice [1/2]: "), 1u) << agent->Stdout();
    EXPECT_NE(agent->Stderr().find("[main] version:   1.0.0-from\n"), std::string::npos);
    EXPECT_EQ(ReadFileOrDie(agent_path_), ReadFileOrDie(ZELVO_UPDATE_FROM));
    EXPECT_FALSE(stdfs::exists(state + "/previous-build"));
    EXPECT_FALSE(stdfs::exists(state + "/update-trial"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(bin_.path()), stdfs::directory_iterator()), 1);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(20s), 0);
  }
}

// A foreground start on trial whose state cannot be loaded ends at once
// with its error: the trial's watchdog, not yet started, holds nothing up.
TEST_F(UpdateE2ETest, AStartOnTrialThatCannotLoadItsStateEndsAtOnce) {
  const std::string state = home_.Join(".local/share/ZelvoSpeedtest");
  stdfs::create_directories(state + "/device-id");  // A folder: no identity to read.
  ASSERT_TRUE(client::updater::BeginTrial(state, agent_path_, std::chrono::minutes(10)).ok());
  auto agent = StartAgent();
  EXPECT_EQ(agent->Wait(20s), 1) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find(" run: load state: read device-id: "), std::string::npos) << agent->Stderr();
}

// A new build that hangs in the foreground (alive, silent) is replaced at
// its trial's deadline by the build before it, in the same process.
TEST_F(UpdateE2ETest, AHangingBuildInTheForegroundIsRolledBackAtTheDeadline) {
  stdfs::copy_file(ZELVO_UPDATE_QUICK, agent_path_, stdfs::copy_options::overwrite_existing);
  const std::string hanging = ReadFileOrDie(ZELVO_UPDATE_HANGING);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  Offer(hanging, publisher.Sign(hanging));

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStderr("[main] device ID: ", 60s)) << agent->Stderr();
  ASSERT_TRUE(e2e::WaitForCount([&] { return agent->Stderr(); }, "[main] device ID: ", 2, 60s)) << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStderr("[updater] the new build did not end its trial by its deadline: restoring the "
                                   "previous build\n",
                                   30s))
      << agent->Stderr();
  ASSERT_TRUE(e2e::WaitForCount([&] { return agent->Stderr(); }, "[poll] config ok (version: u1)", 1, 30s))
      << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_EQ(e2e::Count(err, "[svc] reexec started (pid "), 2u) << err;
  EXPECT_EQ(e2e::Count(err, "[main] version:   1.0.0-quick\n"), 2u) << err;
  EXPECT_EQ(e2e::Count(err, "[poll] update triggered"), 1u) << err;
  EXPECT_EQ(ReadFileOrDie(agent_path_), ReadFileOrDie(ZELVO_UPDATE_QUICK));
  const std::string state = home_.Join(".local/share/ZelvoSpeedtest");
  EXPECT_FALSE(stdfs::exists(state + "/update-trial"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0);
}

}  // namespace
