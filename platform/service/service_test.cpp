/*
 * Checks how a service definition is written, installed, run through its init system and removed,
 * without touching the host's own services. Most tests build a handle with New over a temporary
 * root and search path, let it run shell scripts that act as systemctl, rc-update or an init
 * script, and then compare files on disk, error texts and the log those scripts append to. The
 * init system is chosen by what a test puts into the tree: with no marker the handle is a System V
 * one, so markers must be in place before the handle is made. Unit text is compared with a golden
 * file, and the System V script is also run for real with its paths and delay replaced.
 */
#include "platform/service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace platform::service {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::WriteFileOrDie;

// The name given here is repeated in UnitPath, in the expected commands, links and messages, and
// in the golden file's name, so a change here has to be made in those places as well. Tests alter
// a copy when they need another executable or other arguments.
Config AgentConfig() {
  return Config{.Name = "ZelvoSpeedtest",
                .DisplayName = "Zelvo Speedtest",
                .Description = "Speedtest agent managed by Zelvo backend",
                .Executable = "/opt/zelvo/zelvoagent",
                .Arguments = {"run"}};
}

// lstat does not follow links, so a link whose target is gone still counts as existing. The System
// V uninstall test needs this: with stat, an rc link left behind after its script was deleted
// would look removed.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A temporary root and a search path of our own. The fake systemctl appends
// its arguments to bin/systemctl.log and exits with the status found in
// bin/fail-<first argument>, if that file exists.
class ServiceTest : public ::testing::Test {
 public:  // The case tables' set-up steps use the helpers.
  // Uses EXPECT because gtest's fatal ASSERT macros return from the function and cannot be used in
  // a constructor. The unit directory is made here but not /run/systemd/system, so a test that
  // adds nothing more gets System V init.
  ServiceTest() {
    env_.root = tmp_.Join("root");
    env_.path = tmp_.Join("bin");
    EXPECT_FALSE(fs::MkdirAll(env_.path, 0755));
    EXPECT_FALSE(fs::MkdirAll(Root("/etc/systemd/system"), 0755));
  }

  // Only joins the two strings, so the path must begin with a slash. Error messages from the
  // service name the path without this root, which is why tests compare them with plain /etc/...
  // paths.
  std::string Root(const std::string& path) const { return env_.root + path; }
  std::string Bin(const std::string& name) const { return env_.path + "/" + name; }

  // The path needs a slash, since everything before the last one is created as the parent
  // directory. The body comes without an interpreter line, which is added here. A failed ASSERT
  // returns from this helper only; the calling test goes on, marked as failed.
  void WriteScript(const std::string& path, const std::string& body) {
    ASSERT_FALSE(fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    WriteFileOrDie(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // The script finds its directory from $0, so log and failure files lie beside it. It logs before
  // it looks for a failure file, so failed calls are recorded too. Only the first argument picks
  // that file: with "3" in fail-enable, "enable X" exits with 3, while "--no-block restart X"
  // would look for fail---no-block.
  void WriteFakeSystemctl() {
    WriteScript(Bin("systemctl"),
                "dir=${0%/*}\n"
                "echo \"$*\" >>\"$dir/systemctl.log\"\n"
                "if [ -f \"$dir/fail-$1\" ]; then read status <\"$dir/fail-$1\"; exit \"$status\"; fi\n"
                "exit 0\n");
  }
  // A systemd host: the run directory marks it.
  void MakeSystemdHost() {
    ASSERT_FALSE(fs::MkdirAll(Root("/run/systemd/system"), 0755));
    WriteFakeSystemctl();
  }
  // Returns one entry per line ended by a newline, and nothing when no log exists yet. Text after
  // the last newline is left out, so a test that polls while another process appends does not take
  // half a line for a call.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    if (!Exists(Bin("systemctl.log"))) return calls;
    std::string log = ReadFileOrDie(Bin("systemctl.log"));
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      calls.push_back(log.substr(start, end - start));
    }
    return calls;
  }

  // Passes a null program, which New allows as long as the handle is not used for Run. On failure
  // it records the error and returns null, because a fatal ASSERT cannot be used in a function
  // that returns a value; tests that keep the handle check it themselves.
  std::unique_ptr<Service> NewService(const Config& config = AgentConfig()) {
    Result<std::unique_ptr<Service>> service = New(nullptr, config, env_);
    EXPECT_TRUE(service.ok()) << service.err().Message();
    return service.ok() ? std::move(*service) : nullptr;
  }

  std::string UnitPath() const { return Root("/etc/systemd/system/ZelvoSpeedtest.service"); }

  testsupport::TempDir tmp_;
  Environment env_;
};

// The path passed as the second argument is the one written, not config.Executable, which differs
// here. InstallWritesUnitAndEnablesIt compares with the same golden file, so both tests must use
// the same path with its space.
TEST(SystemdUnitTest, MatchesGoldenFile) {
  Config config = AgentConfig();
  std::string unit = SystemdUnit(config, "/opt/my agent/zelvoagent");
  EXPECT_EQ(unit, ReadFileOrDie(ZELVO_SERVICE_TESTDATA "/ZelvoSpeedtest.service"));
}

TEST(SystemdUnitTest, EscapesPathAndArguments) {
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::string condition;
    std::string exec_start;
  };
  // The path is escaped and the arguments are quoted: "/a b/c d" becomes /a\x20b/c\x20d, while run
  // becomes "run". Quotes inside an argument get a backslash, and an empty argument stays as "" so
  // that it is not lost from the argument list.
  const Case cases[] = {
      {"/usr/bin/agent", {}, "/usr/bin/agent", "/usr/bin/agent"},
      {"/a b/c d", {"run"}, "/a\\x20b/c\\x20d", "/a\\x20b/c\\x20d \"run\""},
      {"/x", {"say \"hi\"", ""}, "/x", "/x \"say \\\"hi\\\"\" \"\""},
  };
  for (const Case& c : cases) {
    Config config = AgentConfig();
    config.Arguments = c.arguments;
    std::string unit = SystemdUnit(config, c.executable);
    // The newlines on both sides make the search match a whole line. Without the last one, the
    // case with no arguments would also pass if something followed /usr/bin/agent.
    EXPECT_NE(unit.find("\nConditionFileIsExecutable=" + c.condition + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=" + c.exec_start + "\n"), std::string::npos) << unit;
  }
}

TEST(SystemdUnitTest, PassesSystemdAnalyzeVerify) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  testsupport::TempDir tmp;
  std::string exe = tmp.Join("zelvoagent");
  // The verifier checks that the command in ExecStart is there and can be executed, so a real
  // binary is copied to the path the unit names.
  WriteFileOrDie(exe, ReadFileOrDie("/bin/true"));
  ASSERT_EQ(chmod(exe.c_str(), 0755), 0);
  std::string unit = tmp.Join("ZelvoSpeedtest.service");
  WriteFileOrDie(unit, SystemdUnit(AgentConfig(), exe));

  testsupport::Child child({.args = {"/usr/bin/systemd-analyze", "verify", unit},
                            .env = testsupport::EnvironmentWith({}),
                            .stdin_text = "",
                            .pty = false});
  std::optional<int> status = child.Wait(std::chrono::seconds(60));
  // Comparing the optional with 0 also fails when it holds no status, so a check that gave no exit
  // status cannot pass.
  EXPECT_EQ(status, 0) << child.Stdout() << child.Stderr();
}

// The unit on disk is the golden file, not whatever the unit writer makes:
// a fault in the writer cannot hide behind itself.
TEST_F(ServiceTest, InstallWritesUnitAndEnablesIt) {
  MakeSystemdHost();
  Config config = AgentConfig();
  config.Executable = "/opt/my agent/zelvoagent";
  auto service = NewService(config);
  ASSERT_TRUE(service);
  Error err = service->Install();
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ReadFileOrDie(UnitPath()), ReadFileOrDie(ZELVO_SERVICE_TESTDATA "/ZelvoSpeedtest.service"));
  struct stat st;
  ASSERT_EQ(stat(UnitPath().c_str(), &st), 0);
  // Clears the write bits of group and others on both sides, so the result does not hang on a
  // umask such as 0002: 0664 becomes 0644 and passes. A mode of 0755 or 0600 still fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  // The order is part of the check: systemctl is probed with --version first, and daemon-reload
  // comes after enable.
  EXPECT_EQ(SystemctlCalls(),
            (std::vector<std::string>{"--version", "enable ZelvoSpeedtest.service", "daemon-reload"}));
}

TEST_F(ServiceTest, InstallUsesAbsoluteExecutable) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  struct Case {
    std::string executable;
    std::string want;
  };
  // An empty executable stands for the running binary, here the test itself, and a relative one is
  // taken from the current directory.
  const Case cases[] = {
      {"", std::string(self, static_cast<size_t>(n))},
      {"bin/agent", fs::JoinPath({cwd, "bin/agent"})},
  };
  MakeSystemdHost();
  for (const Case& c : cases) {
    Config config = AgentConfig();
    config.Executable = c.executable;
    auto service = NewService(config);
    ASSERT_TRUE(service);
    ASSERT_FALSE(service->Install());
    // The expected text comes from SystemdUnit, as only the choice of path is under test here; the
    // writer itself is held to the golden file elsewhere.
    EXPECT_EQ(ReadFileOrDie(UnitPath()), SystemdUnit(config, c.want)) << c.executable;
    // Clears the way for the next case, whose Install would otherwise be refused because the unit
    // already exists.
    ASSERT_FALSE(service->Uninstall());
  }
}

TEST_F(ServiceTest, InstallTwiceKeepsFirstUnit) {
  MakeSystemdHost();
  ASSERT_FALSE(NewService()->Install());
  std::string first = ReadFileOrDie(UnitPath());

  Config other = AgentConfig();
  other.Executable = "/elsewhere/agent";
  Error err = NewService(other)->Install();
  EXPECT_EQ(err.Message(), "Init already exists: /etc/systemd/system/ZelvoSpeedtest.service");
  EXPECT_EQ(ReadFileOrDie(UnitPath()), first);
  // The three calls are those of the first install, so the refused one ended before it ran even
  // the --version probe.
  EXPECT_EQ(SystemctlCalls().size(), 3u);
}

// Each case breaks one systemctl call and checks that its exit status or signal comes back as the
// error text. The start, stop and uninstall cases begin without a unit, so for them the last check
// only says that none appeared; the install cases show the clean-up.
TEST_F(ServiceTest, CommandFailures) {
  struct Case {
    std::string name;
    std::function<void(ServiceTest&)> setup;
    std::function<Error(Service&)> op;
    std::string want;
    bool unit_stays;
  };
  const Case cases[] = {
      // A failed install leaves no unit behind, empty or whole.
      {"enable fails", [](ServiceTest& t) { WriteFileOrDie(t.Bin("fail-enable"), "3\n"); },
       [](Service& s) { return s.Install(); }, "exit status 3", false},
      {"version fails", [](ServiceTest& t) { WriteFileOrDie(t.Bin("fail---version"), "1\n"); },
       [](Service& s) { return s.Install(); }, "exit status 1", false},
      {"no systemctl", [](ServiceTest& t) { ASSERT_EQ(unlink(t.Bin("systemctl").c_str()), 0); },
       [](Service& s) { return s.Install(); },
       "\"systemctl\" failed: executable file not found in $PATH", false},
      {"killed", [](ServiceTest& t) { t.WriteScript(t.Bin("systemctl"), "kill -KILL $$\n"); },
       [](Service& s) { return s.Start(); }, "signal: killed", false},
      {"disable fails", [](ServiceTest& t) { WriteFileOrDie(t.Bin("fail-disable"), "5\n"); },
       [](Service& s) { return s.Uninstall(); }, "exit status 5", false},
      {"stop fails", [](ServiceTest& t) { WriteFileOrDie(t.Bin("fail-stop"), "7\n"); },
       [](Service& s) { return s.Stop(); }, "exit status 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(UnitPath().c_str());
    // Undoes the earlier cases, since all of them share one fixture. Failure files go first, then
    // MakeSystemdHost writes back the systemctl that a case may have deleted or replaced; the
    // case's own set-up must come last or it would be overwritten.
    for (const char* name : {"fail-enable", "fail---version", "fail-disable", "fail-stop"}) unlink(Bin(name).c_str());
    MakeSystemdHost();
    c.setup(*this);
    auto service = NewService();
    ASSERT_TRUE(service);
    Error err = c.op(*service);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Exists(UnitPath()), c.unit_stays);
  }
}

TEST_F(ServiceTest, UninstallDisablesRemovesAndReloads) {
  MakeSystemdHost();
  ASSERT_FALSE(NewService()->Install());
  // Drops the three calls logged by the install, so that the list below holds only those of the
  // uninstall.
  ASSERT_EQ(unlink(Bin("systemctl.log").c_str()), 0);
  // The fake checks the unit is still there when asked to disable it.
  WriteScript(Bin("systemctl"),
              "dir=${0%/*}\n"
              "if [ -f '" + UnitPath() + "' ]; then unit=present; else unit=absent; fi\n"
              "echo \"$* $unit\" >>\"$dir/systemctl.log\"\n");

  Error err = NewService()->Uninstall();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(UnitPath()));
  // The added word shows when the file goes: still present at disable, absent at daemon-reload, so
  // the deletion lies between the two. The uninstall runs on a new handle and therefore relies on
  // the disk, not on what the installing handle remembers.
  EXPECT_EQ(SystemctlCalls(),
            (std::vector<std::string>{"disable ZelvoSpeedtest.service present", "daemon-reload absent"}));
}

TEST_F(ServiceTest, StartStopAndRestart) {
  MakeSystemdHost();
  auto service = NewService();
  ASSERT_TRUE(service);
  ASSERT_FALSE(service->Start());
  ASSERT_FALSE(service->Stop());
  ASSERT_FALSE(service->Restart());
  // No unit was installed, yet each operation makes its one call, with no --version probe before
  // it. --no-block makes systemctl queue the restart job and return without waiting for it.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"start ZelvoSpeedtest.service", "stop ZelvoSpeedtest.service",
                                                        "--no-block restart ZelvoSpeedtest.service"}));
}

// What status shows: the unit's file, and systemctl is-active's answer.
TEST_F(ServiceTest, InstalledAndActiveAsSystemdSays) {
  MakeSystemdHost();
  auto service = NewService();
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->Installed());
  ASSERT_FALSE(service->Install());
  EXPECT_TRUE(service->Installed());
  EXPECT_EQ(service->Active(), true);
  // The three answers are kept apart: exit status 0 gives true, status 3 gives false, and a
  // systemctl that cannot be found gives no value, which compares unequal to false.
  WriteFileOrDie(Bin("fail-is-active"), "3\n");
  EXPECT_EQ(service->Active(), false);
  EXPECT_EQ(SystemctlCalls().back(), "is-active --quiet ZelvoSpeedtest.service");
  ASSERT_EQ(unlink(Bin("systemctl").c_str()), 0);
  EXPECT_EQ(service->Active(), std::nullopt);
}

TEST_F(ServiceTest, NewNeedsName) {
  Config config = AgentConfig();
  config.Name = "";
  // Calls New directly, because NewService would record the expected error as a test failure.
  Result<std::unique_ptr<Service>> service = New(nullptr, config, env_);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.err().Message(), "config name field is empty");
}

TEST(DetectTest, Table) {
  using Setup = std::function<void(const std::string& root, const std::string& bin)>;
  // These helpers return set-up steps that run later, in the loop below. The inner lambdas must
  // capture by value, since the helper's parameters are gone by then.
  auto file = [](std::string path, std::string text = "") {
    return [=](const std::string& root, const std::string&) {
      ASSERT_FALSE(fs::MkdirAll(root + path.substr(0, path.rfind('/')), 0755));
      WriteFileOrDie(root + path, text);
    };
  };
  auto dir = [](std::string path) {
    return [=](const std::string& root, const std::string&) { ASSERT_FALSE(fs::MkdirAll(root + path, 0755)); };
  };
  // Puts the script on the search path, or under the root when in_root is set; name must then be
  // an absolute path such as /sbin/initctl.
  auto tool = [](std::string name, std::string body = "exit 0\n", bool in_root = false) {
    return [=](const std::string& root, const std::string& bin) {
      std::string path = in_root ? root + name : bin + "/" + name;
      ASSERT_FALSE(fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
      WriteFileOrDie(path, "#!/bin/sh\n" + body);
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    };
  };
  struct Case {
    std::string name;
    std::vector<Setup> setup;
    InitSystem want;
  };
  // Many rows come in pairs that differ in one condition. systemctl counts only when /proc/1/comm
  // says systemd, with white space around the name ignored; initctl counts only when its output
  // mentions upstart; rcS needs its script, an inittab line naming it and no service tool on the
  // path.
  const Case cases[] = {
      {"empty host", {}, InitSystem::kSysV},
      {"run dir", {dir("/run/systemd/system")}, InitSystem::kSystemd},
      {"rpm-ostree", {tool("rpm-ostree")}, InitSystem::kSystemd},
      {"systemctl and comm", {tool("systemctl"), file("/proc/1/comm", " systemd\n")}, InitSystem::kSystemd},
      {"comm without systemctl", {file("/proc/1/comm", "systemd\n")}, InitSystem::kSysV},
      {"systemctl with other init", {tool("systemctl"), file("/proc/1/comm", "init\n")}, InitSystem::kSysV},
      {"systemd before upstart", {dir("/run/systemd/system"), file("/sbin/upstart-udev-bridge")},
       InitSystem::kSystemd},
      {"upstart bridge", {file("/sbin/upstart-udev-bridge")}, InitSystem::kUpstart},
      {"upstart initctl", {tool("/sbin/initctl", "echo 'initctl (upstart 1.12.1)'\n", true)}, InitSystem::kUpstart},
      {"other initctl", {tool("/sbin/initctl", "echo 'initctl 2.0'\n", true)}, InitSystem::kSysV},
      {"openrc-init", {tool("openrc-init")}, InitSystem::kOpenRC},
      {"openrc inittab", {file("/etc/inittab", "::sysinit:/sbin/openrc sysinit\n")}, InitSystem::kOpenRC},
      {"rcS", {file("/etc/init.d/rcS"), file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n")}, InitSystem::kRcS},
      {"rcS with service", {file("/etc/init.d/rcS"), file("/etc/inittab", "::sysinit:/etc/init.d/rcS\n"),
                            tool("service")},
       InitSystem::kSysV},
      {"rcS without inittab", {file("/etc/init.d/rcS")}, InitSystem::kSysV},
      {"procd", {tool("procd")}, InitSystem::kProcd},
  };
  for (const Case& c : cases) {
    // Each case gets a tree of its own, so a marker left by one row cannot decide the next.
    testsupport::TempDir tmp;
    Environment env{.root = tmp.Join("root"), .path = tmp.Join("bin")};
    ASSERT_FALSE(fs::MkdirAll(env.root, 0755));
    ASSERT_FALSE(fs::MkdirAll(env.path, 0755));
    for (const Setup& step : c.setup) step(env.root, env.path);
    // Compares names rather than enum values so that a failure is readable. The std::string on one
    // side makes this a comparison of text, not of two pointers.
    EXPECT_EQ(InitSystemName(Detect(env)), std::string(InitSystemName(c.want))) << c.name;
  }
}

TEST_F(ServiceTest, SysVInstallAndUninstall) {
  const std::vector<std::string> links = {"rc2.d/S50ZelvoSpeedtest", "rc3.d/S50ZelvoSpeedtest",
                                          "rc4.d/S50ZelvoSpeedtest", "rc5.d/S50ZelvoSpeedtest",
                                          "rc0.d/K02ZelvoSpeedtest", "rc1.d/K02ZelvoSpeedtest",
                                          "rc6.d/K02ZelvoSpeedtest"};
  std::string script = Root("/etc/init.d/ZelvoSpeedtest");
  Config config = AgentConfig();
  config.Executable = "/opt/my agent/zelvoagent";
  // The apostrophe tests shell quoting: it's must be written as 'it'\''s', which closes the quote,
  // adds an escaped apostrophe and opens the quote again.
  config.Arguments = {"run", "it's"};
  auto service = NewService(config);
  ASSERT_TRUE(service);
  Error err = service->Install();
  ASSERT_FALSE(err) << err.Message();

  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  // Unlike the unit's mode, this one is compared without a mask, so the script must have exactly
  // 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = ReadFileOrDie(script);
  EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(text.find("'/opt/my agent/zelvoagent' 'run' 'it'\\''s' </dev/null"), std::string::npos) << text;
  EXPECT_NE(text.find("pid_file=\"/var/run/$name.pid\""), std::string::npos);
  for (const std::string& link : links) {
    char target[PATH_MAX];
    ssize_t n = readlink(Root("/etc/" + link).c_str(), target, sizeof target);
    ASSERT_GT(n, 0) << link;
    // The target is relative, so the link also resolves below the temporary root: from etc/rc2.d,
    // ../init.d leads to etc/init.d.
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "../init.d/ZelvoSpeedtest") << link;
  }

  // With -n the shell only parses the script, which finds syntax errors without starting anything.
  testsupport::Child sh({.args = {"/bin/sh", "-n", script}, .env = testsupport::EnvironmentWith({}),
                            .stdin_text = "",
                            .pty = false});
  EXPECT_EQ(sh.Wait(std::chrono::seconds(30)), 0) << sh.Stderr();

  EXPECT_EQ(NewService(config)->Install().Message(), "Init already exists: /etc/init.d/ZelvoSpeedtest");
  EXPECT_EQ(ReadFileOrDie(script), text);

  err = service->Uninstall();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(script));
  for (const std::string& link : links) EXPECT_FALSE(Exists(Root("/etc/" + link))) << link;
}

// OpenRC through its own tools: rc-update puts the script in the default
// run level, rc-service starts and stops it.
TEST_F(ServiceTest, OpenRCInstallStartStopUninstall) {
  WriteScript(Bin("openrc-init"), "exit 0\n");
  // Both tools log their own name to the same file, so the order of calls across the two can be
  // checked. A failure file only has to exist here; its content is not read and the status is 4.
  for (const char* tool : {"rc-update", "rc-service"}) {
    WriteScript(Bin(tool), "dir=${0%/*}\n"
                           "echo \"${0##*/} $*\" >>\"$dir/systemctl.log\"\n"
                           "if [ -f \"$dir/fail-${0##*/}\" ]; then exit 4; fi\n");
  }
  ASSERT_EQ(Detect(env_), InitSystem::kOpenRC);
  std::string script = Root("/etc/init.d/ZelvoSpeedtest");

  // The first install fails at rc-update and must take its script away again. The failure file and
  // the log are then removed so that the second install starts afresh.
  WriteFileOrDie(Bin("fail-rc-update"), "");
  EXPECT_EQ(NewService()->Install().Message(), "exit status 4");
  EXPECT_FALSE(Exists(script));
  ASSERT_EQ(unlink(Bin("fail-rc-update").c_str()), 0);
  ASSERT_EQ(unlink(Bin("systemctl.log").c_str()), 0);

  auto service = NewService();
  Error err = service->Install();
  ASSERT_FALSE(err) << err.Message();
  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string text = ReadFileOrDie(script);
  EXPECT_EQ(text.rfind("#!/sbin/openrc-run\n", 0), 0u);
  // openrc-run evaluates the values once more: they hold quoted words.
  EXPECT_NE(text.find("command=''\\''/opt/zelvo/zelvoagent'\\'''\n"), std::string::npos) << text;
  EXPECT_NE(text.find("command_args=''\\''run'\\'''\n"), std::string::npos) << text;
  // supervise-daemon starts a crashed agent again, as systemd would.
  EXPECT_NE(text.find("\nsupervisor=supervise-daemon\nrespawn_delay=120\nrespawn_max=0\n"), std::string::npos)
      << text;
  testsupport::Child sh({.args = {"/bin/sh", "-n", script}, .env = testsupport::EnvironmentWith({}),
                         .stdin_text = "", .pty = false});
  EXPECT_EQ(sh.Wait(std::chrono::seconds(30)), 0) << sh.Stderr();
  ASSERT_FALSE(service->Start());
  ASSERT_FALSE(service->Stop());
  ASSERT_FALSE(service->Uninstall());
  EXPECT_FALSE(Exists(script));
  // Install calls rc-update alone and leaves the service stopped; rc-service is first used by
  // Start.
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{
                                  "rc-update add ZelvoSpeedtest default", "rc-service ZelvoSpeedtest start",
                                  "rc-service ZelvoSpeedtest stop", "rc-update del ZelvoSpeedtest default"}));

  // Without its tools nothing is written.
  ASSERT_EQ(unlink(Bin("rc-service").c_str()), 0);
  // Install never runs rc-service, as the calls above show, so this error comes from looking for
  // the tool beforehand. It keeps a host from getting a script that could not be started later.
  EXPECT_EQ(NewService()->Install().Message(), "\"rc-service\" failed: executable file not found in $PATH");
  EXPECT_FALSE(Exists(script));
}

// Where a script would not start at boot, install says so and writes nothing.
TEST_F(ServiceTest, OtherInitSystemsAreRefused) {
  WriteScript(Bin("procd"), "exit 0\n");
  ASSERT_EQ(Detect(env_), InitSystem::kProcd);
  EXPECT_EQ(NewService()->Install().Message(),
            "init system linux-procd is not supported: the agent installs itself under systemd, OpenRC or System V "
            "init");
  // Not even the directories may be there, which shows that the refusal comes before the first
  // write.
  EXPECT_FALSE(Exists(Root("/etc/init.d")));
  EXPECT_FALSE(Exists(Root("/etc/rc2.d")));
}

// The script's stop ends the process that asks for the restart: a helper
// in a session of its own runs stop, then start, and outlives the asker.
TEST_F(ServiceTest, SysVRestartRunsStopThenStartInItsOwnSession) {
  // The script written below logs its action and field 6 of its /proc stat entry, the session ID,
  // for example "stop 4242".
  auto service = NewService();
  ASSERT_TRUE(service);
  WriteScript(Root("/etc/init.d/ZelvoSpeedtest"),
              "echo \"$1 $(awk '{print $6}' /proc/$$/stat)\" >>'" + Bin("systemctl.log") + "'\n");
  ASSERT_FALSE(service->Restart());
  // Restart returns once the helper is launched, so the two lines may come later; this waits up to
  // 500 times 10 ms, or 5 s.
  for (int i = 0; i < 500 && SystemctlCalls().size() < 2; ++i) usleep(10'000);
  const std::string session = std::to_string(getsid(0));
  auto calls = SystemctlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("stop ", 0), 0u);
  EXPECT_EQ(calls[1].rfind("start ", 0), 0u);
  // Cutting the five characters of "stop " leaves the session ID, which must differ from that of
  // the test process.
  EXPECT_NE(calls[0].substr(5), session);
}

TEST_F(ServiceTest, SysVStartAndStopRunTheScript) {
  auto service = NewService();
  ASSERT_TRUE(service);
  // A stand-in for the installed script, so nothing real is started.
  WriteScript(Root("/etc/init.d/ZelvoSpeedtest"), "echo \"$*\" >>'" + Bin("systemctl.log") + "'\n");
  ASSERT_FALSE(service->Start());
  ASSERT_FALSE(service->Stop());
  EXPECT_EQ(SystemctlCalls(), (std::vector<std::string>{"start", "stop"}));
}

// The installed System V script itself, run with its files in the
// temporary tree and a delay of 1 s: a program that ends on its own starts
// again, and stop ends both the program and the loop that restarts it. The
// program gets the settings of the service's sysconfig file.
TEST_F(ServiceTest, SysVScriptRestartsAnEndedProgramUntilStopped) {
  const std::string starts = Root("/starts"), agent = Root("/agent");
  // Logs each start with the key it was given, then exits with 3 as long as the crash file exists.
  // Otherwise it waits for TERM. The sleep is short because a shell runs its trap only after the
  // current command ends, so the stop is noticed within about 0.1 s.
  WriteScript(agent, "echo started \"key=$ZELVO_API_KEY\" >>'" + starts + "'\n"
                     "[ -f '" + Root("/crash") + "' ] && exit 3\n"
                     "trap 'echo stopped >>" + starts + "; exit 0' TERM\n"
                     "while :; do sleep 0.1; done\n");
  WriteFileOrDie(Root("/crash"), "");
  WriteFileOrDie(Root("/sysconfig"), "# The fleet's key\nZELVO_API_KEY=from-sysconfig\n");
  Config config = AgentConfig();
  config.Executable = agent;
  ASSERT_FALSE(NewService(config)->Install());
  const std::string script = Root("/etc/init.d/ZelvoSpeedtest");
  std::string text = ReadFileOrDie(script);
  // Each search text must occur word for word in the installed script; a changed default there
  // stops the test at the ASSERT instead of letting it write to the real /var/run or wait 120 s.
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"/var/run/$name.pid\"", "'" + Root("/pid") + "'"},
                          {"\"/var/log/$name.log\"", "'" + Root("/log") + "'"},
                          {"respawn_delay=120", "respawn_delay=1"},
                          {"\"/etc/sysconfig/$name\"", "'" + Root("/sysconfig") + "'"}}) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Replaces every occurrence and goes on behind the inserted text, so a replacement is never
    // searched again.
    for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  }
  // WriteScript adds an interpreter line of its own, so the installed one is cut off first.
  WriteScript(script, text.substr(text.find('\n') + 1));
  auto run = [&](const char* action) {
    testsupport::Child sh({.args = {script, action}, .env = testsupport::EnvironmentWith({}), .stdin_text = "",
                           .pty = false});
    return sh.Wait(std::chrono::seconds(30));
  };
  // Counts occurrences in the agent's log, and gives 0 while the file does not exist, as before
  // the first start.
  auto count = [&](const std::string& word) {
    std::string text = Exists(starts) ? ReadFileOrDie(starts) : "";
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };

  ASSERT_EQ(run("start"), 0);
  // Each crash is followed by a delay of 1 s, so the third start comes after about 2 s, well
  // within the limit of 5 s. Polling every 10 ms leaves most of a second for the exact count below
  // before a fourth start.
  for (int i = 0; i < 500 && count("started") < 3; ++i) usleep(10'000);
  EXPECT_EQ(count("started"), 3u) << ReadFileOrDie(Root("/log"));
  EXPECT_EQ(count("started key=from-sysconfig\n"), 3u) << ReadFileOrDie(starts);
  EXPECT_NE(ReadFileOrDie(Root("/log")).find("ZelvoSpeedtest ended: starting it again in 1 s\n"), std::string::npos);
  // It stays up once it no longer crashes.
  ASSERT_EQ(unlink(Root("/crash").c_str()), 0);
  for (int i = 0; i < 500 && count("started") < 4; ++i) usleep(10'000);
  // Longer than the 1 s delay, so one more restart would show up in the count.
  usleep(1'500'000);
  EXPECT_EQ(count("started"), 4u);
  // Read while the service runs; the number is needed after the stop to see whether that process
  // is gone.
  const pid_t loop = std::stoi(ReadFileOrDie(Root("/pid")));

  ASSERT_EQ(run("stop"), 0);
  // Checked as soon as the stop action returns, so that action must wait until the program has
  // ended.
  EXPECT_EQ(count("stopped"), 1u);
  // Signal 0 sends nothing and only tests whether the process exists, so a failing call means the
  // loop has ended.
  EXPECT_NE(kill(loop, 0), 0);
  // Waits past the delay once more: a loop that survived the stop would have started the program a
  // fifth time.
  usleep(1'500'000);
  EXPECT_EQ(count("started"), 4u);
}

}  // namespace
}  // namespace platform::service
