// An agent that always comes back: the service's agent in a private mount
// namespace (its own /var/lib, so the host's state is never touched) meets
// a state directory that is not there yet.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/e2e.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    unshare_ = testsupport::FindProgram("unshare");
    if (unshare_.empty()) GTEST_SKIP() << "needs unshare";
    world_ = e2e::BuiltInWorld(1);
    if (!world_) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  }

  // Runs `script` in a shell of a private mount namespace whose /var/lib is
  // an empty tmpfs; the script ends by exec'ing what the test watches.
  std::unique_ptr<Child> StartInNamespace(const std::string& script) {
    const std::string setup = "mount -t tmpfs tmpfs /var/lib || exit 99\n";
    return std::make_unique<Child>(testsupport::ChildOptions{
        {unshare_, "--mount", "--propagation", "private", "/bin/sh", "-c", setup + script},
        testsupport::EnvironmentWith({}), "", false});
  }

  std::string unshare_;
  std::unique_ptr<testsupport::World> world_;
};

// The state directory is read-only at boot and writable 15 s later (here 3
// s): the agent says why once, waits, and polls as soon as it can.
TEST_F(RecoveryTest, ReadOnlyStateDirectoryAtBootIsWaitedFor) {
  auto agent = StartInNamespace("mount -o remount,ro /var/lib || exit 99\n"
                                "(sleep 3; mount -o remount,rw /var/lib) &\n"
                                "exec '" ZELVOAGENT_PATH "' run\n");
  ASSERT_TRUE(agent->WaitForStderr("[poll] config ok (version: ", 30s)) << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_EQ(e2e::Count(err, "[main] load state: create state dir: mkdir /var/lib/ZelvoSpeedtest: read-only file "
                            "system (trying again)\n"),
            1u)
      << err;
  EXPECT_NE(err.find("[main] state loaded\n"), std::string::npos) << err;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s), 0) << agent->Stderr();
}

// A systemd host made up in the namespace: /run/systemd/system, and on the
// search path a systemctl, a systemd-run and a service manager of the
// test's own. The manager runs `zelvoagent run` in a process group of its
// own, as systemd runs a unit in its control group, kills that whole group
// on a restart or stop, and starts the agent again 1 s after it ends
// (Restart=always). systemd-run starts its command outside the group.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& agent) {
    std::filesystem::create_directories(dir_.Join("bin"));
    Script("bin/systemctl", "echo \"$*\" >> " + Path("systemctl.log") + "\n"
                            "case \"$*\" in\n"
                            "  '--no-block restart ZelvoSpeedtest.service') touch " + Path("restart") + " ;;\n"
                            "  'stop ZelvoSpeedtest.service') touch " + Path("stopped") + " " + Path("restart") + "\n"
                            "    while [ -f " + Path("restart") + " ]; do sleep 0.1; done ;;\n"
                            "  'start ZelvoSpeedtest.service') rm -f " + Path("stopped") + " ;;\n"
                            "esac\n");
    Script("bin/systemd-run", "echo \"$*\" >> " + Path("systemd-run.log") + "\n"
                              "while [ \"$1\" != -- ]; do shift; done; shift\n"
                              "setsid \"$@\" </dev/null >>" + Path("outside.log") + " 2>&1 &\n");
    Script("manager", "trap 'kill -TERM -$pid 2>/dev/null; exit 0' TERM\n"
                      "while :; do\n"
                      "  if [ -f " + Path("stopped") + " ]; then rm -f " + Path("restart") + "; sleep 0.1; continue; fi\n"
                      "  setsid '" + agent + "' run </dev/null >/dev/null 2>>" + Path("agent.log") + " &\n"
                      "  pid=$!\n"
                      "  echo $pid > " + Path("group") + "\n"
                      "  while kill -0 $pid 2>/dev/null; do\n"
                      "    if [ -f " + Path("restart") + " ]; then\n"
                      "      kill -TERM -$pid; sleep 2; kill -KILL -$pid 2>/dev/null; rm -f " + Path("restart") + "\n"
                      "    fi\n"
                      "    sleep 0.1\n"
                      "  done\n"
                      "  wait $pid\n"
                      "  sleep 1\n"
                      "done\n");
  }

  // A test that failed leaves no agent behind.
  ~FakeSystemd() {
    const std::string group = Read("group");
    if (!group.empty()) kill(-std::stoi(group), SIGKILL);
  }

  std::string Path(const std::string& name) const { return dir_.Join(name); }
  std::string Read(const std::string& name) const {
    return std::filesystem::exists(Path(name)) ? testsupport::ReadFileOrDie(Path(name)) : "";
  }
  bool WaitFor(const std::string& name, const std::string& what, size_t times, std::chrono::seconds timeout) const {
    return e2e::WaitForCount([&] { return Read(name); }, what, times, timeout);
  }

 private:
  void Script(const std::string& name, const std::string& body) {
    testsupport::WriteFileOrDie(Path(name), "#!/bin/sh\n" + body);
    std::filesystem::permissions(Path(name), std::filesystem::perms(0755));
  }
  testsupport::TempDir dir_;
};

// A new build that hangs under systemd (alive, silent: no exit, so no
// restart) is rolled back at its trial's deadline by a guard that the
// update started outside the service, which the restart into the new build
// would otherwise have killed with the old one.
TEST_F(RecoveryTest, AHangingBuildUnderSystemdIsRolledBackByItsGuard) {
  testsupport::TempDir bin;
  const std::string agent = bin.Join("zelvoagent");
  std::filesystem::copy_file(ZELVO_UPDATE_QUICK, agent);
  std::filesystem::permissions(agent, std::filesystem::perms(0755));
  const std::string hanging = testsupport::ReadFileOrDie(ZELVO_UPDATE_HANGING);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  world_->WriteFile("updates/zelvoagent-next", hanging);
  world_->WriteFile("updates/zelvoagent-next.minisig", publisher.Sign(hanging));
  world_->SetBackendConfig(R"({"version":"u1","system":{"update_token":"tok-2","update_url":")" +
                           world_->BackendURL() + R"(/updates/zelvoagent-next"}})");

  FakeSystemd host(agent);
  auto manager = std::make_unique<Child>(testsupport::ChildOptions{
      {unshare_, "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs tmpfs /var/lib && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system || exit 99\n"
       "exec " + host.Path("manager") + "\n"},
      testsupport::EnvironmentWith({"PATH=" + host.Path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"}), "", false});

  // The new build hangs right after its first line.
  ASSERT_TRUE(host.WaitFor("agent.log", "[main] device ID: ", 2, 60s)) << host.Read("agent.log");
  ASSERT_TRUE(host.WaitFor("outside.log", "previous build restored and the service restarted\n", 1, 40s))
      << host.Read("outside.log") << host.Read("agent.log");
  ASSERT_TRUE(host.WaitFor("agent.log", "[main] version:   1.0.0-quick\n", 2, 30s)) << host.Read("agent.log");
  ASSERT_TRUE(host.WaitFor("agent.log", "[poll] config ok (version: u1)", 1, 30s)) << host.Read("agent.log");

  EXPECT_EQ(testsupport::ReadFileOrDie(agent), testsupport::ReadFileOrDie(ZELVO_UPDATE_QUICK));
  EXPECT_EQ(host.Read("systemctl.log"),
            "--no-block restart ZelvoSpeedtest.service\nstop ZelvoSpeedtest.service\nstart ZelvoSpeedtest.service\n");
  const std::string guard = host.Read("systemd-run.log");
  EXPECT_TRUE(std::regex_match(guard, std::regex("--unit=ZelvoSpeedtest-guard-[0-9a-f]{8} --collect --quiet -- "
                                                 "/var/lib/ZelvoSpeedtest/previous-build guard "
                                                 "/var/lib/ZelvoSpeedtest [0-9a-f-]{36}\n")))
      << guard;
  EXPECT_NE(host.Read("outside.log")
                .find("[updater] the new build did not end its trial by its deadline: restoring the previous build\n"),
            std::string::npos)
      << host.Read("outside.log");
  EXPECT_EQ(e2e::Count(host.Read("agent.log"), "[poll] update triggered"), 1u) << host.Read("agent.log");
  manager->Signal(SIGTERM);
  EXPECT_EQ(manager->Wait(20s), 0);
}

}  // namespace
