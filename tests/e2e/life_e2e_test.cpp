// The agent's life against the local world, as an operator sees it: the
// first start measures on the backend's schedule and posts the result, the
// backend changes the schedule, sends an invalid one and recovers, goes down
// for a while and comes back; and the service is installed and removed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "build_settings.h"
#include "tests/e2e/e2e.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFileOrDie;

// Waits until the agent's log holds `what` `times` times.
bool WaitForLog(Child& agent, const std::string& what, size_t times, std::chrono::seconds timeout) {
  return e2e::WaitForCount([&] { return agent.Stderr(); }, what, times, timeout);
}

// The webhook document with its measured values (which vary from run to
// run) replaced by "#"; everything else stays byte for byte.
std::string Normalized(std::string doc) {
  static const std::regex measured(
      R"re("(ping|jitter|min_latency|max_latency|download|upload|packet_loss|test_duration_\w+)":-?[0-9.e+-]+)re");
  doc = std::regex_replace(doc, measured, "\"$1\":#");
  static const std::regex at(R"re("measured_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
  doc = std::regex_replace(doc, at, "\"measured_at\":\"#\"");
  static const std::regex conn(R"re("connection_type":"(\w+)")re");
  return std::regex_replace(doc, conn, "\"connection_type\":\"#\"");
}

std::string Hostname() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = e2e::BuiltInWorld(1);
    if (!world_) GTEST_SKIP() << "built for services that are not on 127.0.0.1";
  }

  std::unique_ptr<testsupport::World> world_;
  testsupport::TempDir home_;
};

TEST_F(LifeTest, FirstStartScheduleChangesAndOutages) {
  // Periods longer than a run on loopback (about 25 s), so runs never overlap.
  world_->SetBackendConfig(R"({"version":"life-1","speedtest":{"schedule":"@every 35s"}})");
  Child agent({{ZELVOAGENT_PATH}, testsupport::EnvironmentWith({"HOME=" + home_.path(), "XDG_DATA_HOME"}), "", true});
  ASSERT_TRUE(agent.WaitForStdout("Choice [1/2]: ", 10s));
  agent.WriteTerminal("1\n");

  // First start: poll, schedule, a measurement, its document at the backend.
  // The next poll (a minute after the first) brings an invalid expression,
  // which stops further runs; the one under way ends normally.
  ASSERT_TRUE(WaitForLog(agent, "[speedtest] starting measurement...", 1, 60s)) << agent.Stderr();
  world_->SetBackendConfig(R"({"version":"life-2","speedtest":{"schedule":"61 * * * *"}})");
  ASSERT_TRUE(WaitForLog(agent, "[speedtest] result posted to backend", 1, 120s)) << agent.Stderr();
  auto hooks = world_->Webhooks();
  ASSERT_GE(hooks.size(), 1u);
  EXPECT_EQ(Normalized(hooks[0]),
            R"({"ping":#,"jitter":#,"min_latency":#,"max_latency":#,"download":#,"upload":#,"packet_loss":#,)"
            R"("test_duration_ping":#,"test_duration_download":#,"test_duration_upload":#,"test_duration_total":#,)"
            R"("external_ip":"127.0.0.1","client_lat":"52.52","client_lon":"13.405","isp":"Loopback ISP",)"
            R"("hostname":")" + Hostname() + R"(","connection_type":"#","server_name":"Loopback 1","server_id":"1",)"
            R"("server_host":"127.0.0.1:)" + std::to_string(world_->ping_port()) +
                R"(","server_country":"Loopback","server_sponsor":"World Server 1","server_lat":"52.62",)"
                R"("server_lon":"13.405","server_distance":11,"status":"completed","speedtest_url":null,)"
                R"("measured_at":"#"})");

  // The result block on the terminal.
  static const std::regex block(
      "\r\n--- Speed Test Result ---\r\n"
      "  Download:    [0-9]+\\.[0-9] Mbps\r\n"
      "  Upload:      [0-9]+\\.[0-9] Mbps\r\n"
      "  Ping:        [0-9]+ ms\r\n"
      "  Jitter:      [0-9]+ ms\r\n"
      "  Min Latency: [0-9]+ ms\r\n"
      "  Max Latency: [0-9]+ ms\r\n"
      "  Packet Loss: -?[0-9]+\\.[0-9]%\r\n"
      "  ISP:         Loopback ISP\r\n"
      "  External IP: 127\\.0\\.0\\.1\r\n"
      "  Server:      [^\r]+\r\n"
      "  Distance:    [0-9]+\\.[0-9] km\r\n"
      "  Measured:    [^\r]+\r\n\r\n");
  EXPECT_TRUE(std::regex_search(agent.Stdout(), block)) << agent.Stdout();

  // After the invalid expression the backend fails for a poll, then comes
  // back with a valid schedule, and the measurements resume.
  ASSERT_TRUE(WaitForLog(agent, "[speedtest] invalid cron expression \"61 * * * *\": ", 1, 75s)) << agent.Stderr();
  world_->SetBackendStatus(503);
  ASSERT_TRUE(WaitForLog(agent, "[poll] backend unreachable: ", 1, 75s)) << agent.Stderr();
  world_->SetBackendStatus(0);
  world_->SetBackendConfig(R"({"version":"life-3","speedtest":{"schedule":"@every 20s"}})");
  ASSERT_TRUE(WaitForLog(agent, "[poll] schedule → @every 20s", 1, 75s)) << agent.Stderr();
  size_t posted = e2e::Count(agent.Stderr(), "[speedtest] result posted to backend");
  ASSERT_TRUE(WaitForLog(agent, "[speedtest] result posted to backend", posted + 1, 90s)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);

  std::string log = agent.Stderr();
  size_t invalid = log.find("[speedtest] invalid cron expression");
  size_t resumed = log.find("[speedtest] schedule set: @every 20s");
  ASSERT_LT(invalid, resumed);
  // While no valid schedule was set, no measurement started (one that was
  // already under way may still have ended in between).
  std::string between = log.substr(invalid, resumed - invalid);
  EXPECT_EQ(e2e::Count(between, "[speedtest] starting measurement..."), 0u) << between;
  EXPECT_NE(between.find("[poll] backend unreachable: "), std::string::npos);
  EXPECT_NE(log.find("[main] stopped\n"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(home_.path() + "/.local/share/ZelvoSpeedtest/config.json"),
            "{\n  \"version\": \"life-3\",\n  \"speedtest\": {\n    \"schedule\": \"@every 20s\"\n  },\n"
            "  \"system\": {}\n}");
  EXPECT_GE(world_->Webhooks().size(), 2u);
}

// An update whose download the backend answers 503 (busy) is tried again at
// the poll a minute later, with the same token, and then goes through.
TEST_F(LifeTest, AnUpdateThatMeetsABusyServerIsTriedAgain) {
  testsupport::TempDir bin;
  const std::string agent_path = bin.Join("zelvoagent");
  std::filesystem::copy_file(ZELVO_UPDATE_FROM, agent_path);
  std::filesystem::permissions(agent_path, std::filesystem::perms(0755));
  const std::string next = ReadFileOrDie(ZELVO_UPDATE_TO);
  testsupport::MinisignKey publisher(ZELVO_UPDATE_KEY_DIR "/key.pub", ZELVO_UPDATE_KEY_DIR "/key.sec");
  world_->WriteFile("updates/zelvoagent-next", next);
  world_->WriteFile("updates/zelvoagent-next.minisig", publisher.Sign(next));
  world_->WriteFile("updates-status", "503");
  world_->SetBackendConfig(R"({"version":"u1","system":{"update_token":"tok-2","update_url":")" +
                           world_->BackendURL() + R"(/updates/zelvoagent-next"}})");

  auto env = testsupport::EnvironmentWith({"HOME=" + home_.path(), "XDG_DATA_HOME"});
  Child agent({{agent_path}, env, "", true});
  ASSERT_TRUE(agent.WaitForStdout("Choice [1/2]: ", 10s));
  agent.WriteTerminal("1\n");
  ASSERT_TRUE(agent.WaitForStderr("[poll] update to be tried again in 1m0s\n", 30s)) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[main] update failed: download returned HTTP 503\n"), std::string::npos)
      << agent.Stderr();
  world_->RemoveFile("updates-status");
  ASSERT_TRUE(agent.WaitForStderr("[poll] update tried again (token: tok-2)\n", 90s)) << agent.Stderr();
  ASSERT_TRUE(agent.WaitForStderr("[main] version:   2.0.0-to\n", 30s)) << agent.Stderr();
  EXPECT_EQ(ReadFileOrDie(agent_path), next);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
}

// A systemd host that a private mount namespace makes up: empty
// /etc/systemd/system and /run (with /run/systemd/system, the sign of a
// running systemd) and a systemctl that only records its arguments in
// systemctl.log.
class MadeUpSystemd {
 public:
  MadeUpSystemd() {
    std::filesystem::create_directory(tmp.Join("bin"));
    testsupport::WriteFileOrDie(tmp.Join("bin/systemctl"),
                                "#!/bin/sh\necho \"$*\" >> " + tmp.Join("systemctl.log") + "\n");
    std::filesystem::permissions(tmp.Join("bin/systemctl"), std::filesystem::perms(0755));
  }

  // Why such a host cannot be made here; empty when it can.
  static std::string Missing() {
    if (geteuid() != 0) return "needs root for a mount namespace";
    if (testsupport::FindProgram("unshare").empty() || !std::filesystem::is_directory("/etc/systemd/system")) {
      return "needs unshare and /etc/systemd/system";
    }
    return "";
  }

  // Runs the shell `commands` there, in the temporary folder; returns its
  // status, or nothing where no mount namespace can be made (`why` says).
  std::optional<int> Run(const std::string& commands, std::string* why) {
    const std::string script =
        "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
        "mount -t tmpfs tmpfs /etc/systemd/system || exit 99\n"
        "cd " + tmp.path() + "\n" + commands;
    Child child({{testsupport::FindProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                 testsupport::EnvironmentWith({"PATH=" + tmp.Join("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"}), "",
                 false});
    auto status = child.Wait(60s);
    if (status == 99 || (status == 1 && child.Stderr().find("unshare") != std::string::npos)) {
      *why = "no mount namespace here: " + child.Stderr();
      return std::nullopt;
    }
    if (status != 0) *why = child.Stderr();
    return status;
  }

  testsupport::TempDir tmp;
};

// The real binary installs and removes its service on a made-up systemd
// host.
TEST(ServiceLifeTest, InstallAndUninstallWithSystemctl) {
  std::string analyze = testsupport::FindProgram("systemd-analyze");
  if (std::string missing = MadeUpSystemd::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (analyze.empty()) GTEST_SKIP() << "needs systemd-analyze";
  MadeUpSystemd host;
  testsupport::TempDir& tmp = host.tmp;
  const std::string agent = ZELVOAGENT_PATH;
  std::string why;
  auto status = host.Run("'" + agent + "' install > install.out 2>&1; echo $? > install.rc\n"
                         "cp /etc/systemd/system/ZelvoSpeedtest.service . 2>/dev/null\n"
                         "'" + agent + "' install > again.out 2>&1; echo $? > again.rc\n"
                         "'" + agent + "' uninstall > uninstall.out 2>&1; echo $? > uninstall.rc\n"
                         "ls -A /etc/systemd/system > left.ls\n",
                         &why);
  if (!status) GTEST_SKIP() << why;
  ASSERT_EQ(status, 0) << why;

  auto body = [&](const std::string& name) {
    std::string text = ReadFileOrDie(tmp.Join(name));
    // Log lines start with the date and time.
    return std::regex_replace(text, std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "), "$1");
  };
  EXPECT_EQ(body("install.rc"), "0\n");
  EXPECT_EQ(body("install.out"),
            "[svc] service installed\n[svc] service started\nservice installed — start with your OS service manager\n");
  EXPECT_EQ(body("again.rc"), "1\n");
  EXPECT_EQ(body("again.out"),
            "install service: install service: Init already exists: /etc/systemd/system/ZelvoSpeedtest.service\n");
  EXPECT_EQ(body("uninstall.rc"), "0\n");
  EXPECT_EQ(body("uninstall.out"), "[svc] service removed\n");
  EXPECT_EQ(body("left.ls"), "");
  EXPECT_EQ(body("systemctl.log"),
            "--version\nenable ZelvoSpeedtest.service\ndaemon-reload\nstart ZelvoSpeedtest.service\n"  // install
            "stop ZelvoSpeedtest.service\ndisable ZelvoSpeedtest.service\ndaemon-reload\n");         // uninstall

  std::string unit = ReadFileOrDie(tmp.Join("ZelvoSpeedtest.service"));
  EXPECT_NE(unit.find("\nExecStart=" + agent + " \"run\"\n"), std::string::npos) << unit;
  Child verify({{analyze, "verify", tmp.Join("ZelvoSpeedtest.service")}, testsupport::EnvironmentWith({}), "", false});
  EXPECT_EQ(verify.Wait(60s), 0) << verify.Stdout() << verify.Stderr();
}

// Installed as root from a user's home, the service would run as root a
// file that user can rewrite: install refuses before writing or running
// anything.
TEST(ServiceLifeTest, InstallRefusesAnExecutableAnotherUserCanReplace) {
  if (std::string missing = MadeUpSystemd::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  MadeUpSystemd host;
  testsupport::TempDir& tmp = host.tmp;
  const std::string home = tmp.Join("home"), agent = tmp.Join("home/zelvoagent");
  std::filesystem::create_directories(home);
  std::filesystem::copy_file(ZELVOAGENT_PATH, agent);
  chmod(agent.c_str(), 0755);
  ASSERT_EQ(chown(home.c_str(), 1000, 1000), 0);
  std::string why;
  auto status = host.Run("'" + agent + "' install > install.out 2>&1; echo $? > install.rc\n"
                         "ls -A /etc/systemd/system > left.ls\n",
                         &why);
  if (!status) GTEST_SKIP() << why;
  ASSERT_EQ(status, 0) << why;
  EXPECT_EQ(ReadFileOrDie(tmp.Join("install.rc")), "1\n");
  EXPECT_EQ(ReadFileOrDie(tmp.Join("install.out")).substr(20),
            "install service: unsafe executable: " + home + " is owned by uid 1000: that user could replace the "
            "service's executable " + agent + "\n");
  EXPECT_EQ(ReadFileOrDie(tmp.Join("left.ls")), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("systemctl.log")));
}

}  // namespace
