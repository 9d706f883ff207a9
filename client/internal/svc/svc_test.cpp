/*
 * Exercises the service functions against a fake host instead of the machine's own init system.
 * FakeSystemd supplies an Environment whose root and search path lie in a temporary tree, and its
 * systemctl script records the calls it gets. The tests compare those calls, the unit file on
 * disk, captured log lines and error texts with what is wanted; marker files written through Fail
 * make chosen commands fail. The RunService tests run in a child process, because they end it or
 * send it signals.
 */
#include "client/internal/svc/svc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "platform/log.h"
#include "platform/signal_context.h"
#include "tests/support/temp_dir.h"

namespace client::svc {
namespace {

using testsupport::ReadFileOrDie;
using testsupport::WriteFileOrDie;

// A systemd host in a temporary tree: /run/systemd/system exists, and the
// search path holds a systemctl that logs its arguments and fails with the
// status written in fail-<first argument>, if any.
class FakeSystemd {
 public:
  FakeSystemd() {
    std::filesystem::create_directories(root_.Join("run/systemd/system"));
    std::filesystem::create_directories(root_.Join("etc/systemd/system"));
    std::filesystem::create_directories(root_.Join("bin"));
    // The script has the tree's paths written into it, so it needs nothing from its caller's
    // environment. It logs the call before it looks for the marker file, so a command that fails
    // is still seen by Calls.
    WriteFileOrDie(root_.Join("bin/systemctl"),
                   "#!/bin/sh\n"
                   "echo \"$*\" >> " + root_.Join("calls") + "\n"
                   "f=" + root_.Join("fail-") + "$1\n"
                   "if [ -f \"$f\" ]; then exit $(cat \"$f\"); fi\n");
    // Without the execute bit the script could not be run as a command from the search path.
    chmod(root_.Join("bin/systemctl").c_str(), 0755);
  }
  platform::service::Environment env() const { return {root_.path(), root_.Join("bin")}; }
  // One entry per call, the arguments joined by single spaces; empty while systemctl has not run
  // yet. The log grows over the life of the host, so later calls follow those of an earlier
  // Install.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    if (!std::filesystem::exists(root_.Join("calls"))) return calls;
    std::string all = ReadFileOrDie(root_.Join("calls"));
    for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      calls.push_back(all.substr(pos, nl - pos));
    }
    return calls;
  }
  // Matches on the first argument alone, and holds for every later call with it, since the marker
  // file is not removed.
  void Fail(const std::string& command, int status) { WriteFileOrDie(root_.Join("fail-" + command), std::to_string(status)); }
  std::string Unit() const { return root_.Join("etc/systemd/system/ZelvoSpeedtest.service"); }

 private:
  testsupport::TempDir root_;
};

// Captures log lines for as long as it lives. The sink holds a pointer to this object, so the
// destructor takes it out before the members go.
class LogLines {
 public:
  LogLines() {
    platform::log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drops the first 20 characters and the last one: a line of 42 characters leaves the 21 of
      // "[svc] service removed". A line shorter than 20 would make substr throw.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~LogLines() { platform::log::SetSinkForTesting(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Empties the store as well, so the next Take returns only lines logged since.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ConfigTest, NamesThisExecutableAndRun) {
  platform::service::Config c = config();
  EXPECT_EQ(c.Name, "ZelvoSpeedtest");
  EXPECT_EQ(c.DisplayName, "Zelvo Speedtest");
  EXPECT_EQ(c.Description, "Speedtest agent managed by Zelvo backend");
  EXPECT_EQ(c.Arguments, std::vector<std::string>{"run"});
  // Compares the files themselves rather than the spelling of their paths, as /proc/self/exe is a
  // link.
  EXPECT_TRUE(std::filesystem::equivalent(c.Executable, "/proc/self/exe"));
}

// The executable being installed is this test binary, so Install succeeds only where no other user
// can replace that binary or a folder above it.
TEST(InstallTest, InstallsStartsAndRefusesASecondTime) {
  FakeSystemd host;
  LogLines log;
  ASSERT_FALSE(Install(host.env()));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"[svc] service installed", "[svc] service started"}));
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"--version", "enable ZelvoSpeedtest.service", "daemon-reload",
                                                     "start ZelvoSpeedtest.service"}));
  std::string unit = ReadFileOrDie(host.Unit());
  platform::Error again = Install(host.env());
  // The path in the message is the one inside the host's root, without the temporary tree in
  // front.
  EXPECT_EQ(again.Message(), "install service: Init already exists: /etc/systemd/system/ZelvoSpeedtest.service");
  // The refused second install must leave the first one's unit file as it was.
  EXPECT_EQ(ReadFileOrDie(host.Unit()), unit);
}

// The temporary tree stands below /tmp (sticky, writable by all) and a
// folder of root's: the cases change the folder or file under test.
TEST(InstallTest, OnlyAnExecutableNoOtherUserCanReplaceIsInstalled) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> change;
    std::string want;  // After the faulty path.
  };
  // The sticky case is accepted because in such a folder only root, the folder's owner or a file's
  // owner can rename or remove that file.
  const Case kCases[] = {
      {"root's", [](const std::string&, const std::string&) {}, ""},
      {"file writable by group", [](const std::string&, const std::string& f) { chmod(f.c_str(), 0775); },
       "bin/file is writable by its group"},
      {"folder writable by all", [](const std::string& d, const std::string&) { chmod(d.c_str(), 0777); },
       "bin is writable by every user"},
      {"sticky folder writable by all", [](const std::string& d, const std::string&) { chmod(d.c_str(), 01777); },
       ""},
      {"file of another user", [](const std::string&, const std::string& f) { (void)!chown(f.c_str(), 1000, 0); },
       "bin/file is owned by uid 1000"},
      {"folder of another user", [](const std::string& d, const std::string&) { (void)!chown(d.c_str(), 1000, 0); },
       "bin is owned by uid 1000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case keeps one case's modes and owners out of the next.
    testsupport::TempDir tree;
    const std::string dir = tree.Join("bin"), file = tree.Join("bin/file");
    std::filesystem::create_directory(dir);
    // Set outright, because the mode given at creation depends on the umask; a group-writable
    // folder would spoil the "root's" case.
    chmod(dir.c_str(), 0755);
    WriteFileOrDie(file, "build");
    chmod(file.c_str(), 0755);
    c.change(dir, file);
    std::string got = CheckOnlyOwnerCanReplace(file).Message();
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // For the group-writable file the message starts with "<tree>/bin/file is writable by its
      // group: " and ends with the executable's path; the words between are left open.
      EXPECT_TRUE(got.starts_with(tree.path() + "/" + c.want + ": ")) << got;
      EXPECT_TRUE(got.ends_with(" could replace the service's executable " + file)) << got;
    }
  }
}

TEST(InstallTest, FailuresAreWrapped) {
  FakeSystemd host;
  host.Fail("start", 3);
  EXPECT_EQ(Install(host.env()).Message(), "start service: exit status 3");
  EXPECT_TRUE(std::filesystem::exists(host.Unit()));  // It stays installed.

  // A second host, because the first still has its unit file and its failing start.
  FakeSystemd other;
  other.Fail("enable", 1);
  EXPECT_EQ(Install(other.env()).Message(), "install service: exit status 1");
  EXPECT_FALSE(std::filesystem::exists(other.Unit()));  // A failed install leaves nothing.
}

TEST(UninstallTest, StopFailureIsIgnored) {
  FakeSystemd host;
  ASSERT_FALSE(Install(host.env()));
  host.Fail("stop", 5);
  // Created after Install, so that only the lines of Uninstall are captured.
  LogLines log;
  ASSERT_FALSE(Uninstall(host.env()));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"[svc] service removed"});
  EXPECT_FALSE(std::filesystem::exists(host.Unit()));
  auto calls = host.Calls();
  // Guards the step back by three below, which would leave the vector if there were fewer calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"stop ZelvoSpeedtest.service", "disable ZelvoSpeedtest.service",
                                      "daemon-reload"}));
}

// One job queued with systemd: its stop would end a client of ours.
TEST(RestartTest, QueuesOneRestartJob) {
  FakeSystemd host;
  ASSERT_FALSE(Restart(host.env()));
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"--no-block restart ZelvoSpeedtest.service"}));
  // The option comes first in this call, so it, and not "restart", selects the marker file:
  // "fail---no-block".
  host.Fail("--no-block", 6);
  EXPECT_EQ(Restart(host.env()).Message(), "restart service: exit status 6");
}

// An agent loop that gave up ends the process, for the service manager to
// start it again.
TEST(RunServiceDeathTest, LoopErrorEndsTheProcessWithStatusOne) {
  // This style runs the test binary afresh for the child, which gives RunService the main thread
  // of a process without other threads, as it requires.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeSystemd host;
  // Should RunService return, _Exit(0) ends the child with status 0 and the expected status 1 is
  // missed.
  EXPECT_EXIT(
      {
        (void)RunService([] { return platform::Error::New("load state: boom"); }, [] {}, host.env());
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "\\[svc\\] run error: load state: boom\n");
}

// A second stop signal while the agent loop closes does not end the process
// by the signal's default action.
TEST(RunServiceDeathTest, SecondSignalDuringTheGracePeriodIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeSystemd host;
  // A child killed by a signal has no exit code, so ExitedWithCode(0) also proves that neither
  // SIGTERM took its default action.
  EXPECT_EXIT(
      {
        std::atomic<bool> stopped{false};
        std::thread terminator([] {
          // A signal sent to the process may be delivered to any thread that does not block it.
          // This thread starts before RunService, so it has to block them itself.
          platform::BlockAllSignals();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          kill(getpid(), SIGTERM);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          kill(getpid(), SIGTERM);  // While the loop is still closing.
        });
        platform::Error err = RunService(
            [&] {
              while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
              // Keeps the loop closing until about 1100 ms after the start: the first signal comes
              // at about 300 ms and the second at about 600 ms, well inside that time.
              std::this_thread::sleep_for(std::chrono::milliseconds(800));
              return platform::Error();
            },
            [&] { stopped = true; }, host.env());
        terminator.join();
        std::fprintf(stderr, "returned: %s\n", err.Message().c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "returned: ");
}

}  // namespace
}  // namespace client::svc
