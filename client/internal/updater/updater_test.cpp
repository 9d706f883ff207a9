/*
 * Drives whole update attempts through Apply against a loopback HTTP server and a throwaway
 * executable file, then judges them by what is left on disk, the error, the restart count and the
 * log lines. The fixture signs the served builds with a publisher's key made for the run, and a
 * second key stands for a signer who is not accepted. Its Run fills in the publisher's key, the
 * target file and an accept-all build check, so a test states only what differs from a good
 * update. Tests of the swap, the build check and the trial inject their own rename, check or state
 * directory. The architecture check is tested apart, as a pure function without server or files.
 */
#include "client/internal/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/temp_dir.h"

namespace client::updater {
namespace {

using platform::Error;
using testsupport::MinisignKey;
using testsupport::ReadFileOrDie;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The literal is split after the escape because a hex escape takes in each hex digit that follows,
// and the E of ELF is one. The whole is 1 + 18 + 300000 = 300019 bytes.
const std::string kNewBuild = "\x7f" "ELF the new build " + std::string(300000, 'n');

class UpdaterTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite, not per test: no test changes them, and SetUp signs with
  // both before every test.
  static void SetUpTestSuite() {
    publisher = new MinisignKey();
    stranger = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete publisher;
    delete stranger;
  }

  void SetUp() override {
    testsupport::WriteFileOrDie(target_, "old build");
    chmod(target_.c_str(), 0755);
    Serve("/agent", kNewBuild);
    Serve("/agent.minisig", publisher->Sign(kNewBuild));
    Serve("/legacy", kNewBuild);
    Serve("/legacy.minisig", publisher->Sign(kNewBuild, true));
    // No signature route goes with this one, so the build downloads but its signature answers 404,
    // which is final.
    Serve("/nosig", kNewBuild);
    Serve("/stranger", kNewBuild);
    Serve("/stranger.minisig", stranger->Sign(kNewBuild));
    Serve("/other-bytes", kNewBuild);
    // Signed by the right key over one byte more than is served, so the key matches and only the
    // verification of the bytes can fail.
    Serve("/other-bytes.minisig", publisher->Sign(kNewBuild + "!"));
    auto& s = server_.server();
    // Apply adds ".minisig" to the URL it was given, not to the one a redirect leads to, so the
    // signature needs a redirect of its own.
    for (std::string path : {"/moved", "/moved.minisig"}) {
      s.Get(path, [path](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(path == "/moved" ? "/agent" : "/agent.minisig");
      });
    }
    for (std::string path : {"/busy", "/busy-sig.minisig"}) {
      s.Get(path, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    }
    // The build itself arrives; only its signature answers 503. That keeps the two download steps'
    // handling of a busy server apart.
    Serve("/busy-sig", kNewBuild);
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes and sends 10, so the client has a 200 answer and then fails while
      // reading the body.
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        return false;  // Ends the connection in the middle of the body.
      });
    });
    server_.Start();
    platform::log::SetFlags(0);
    platform::log::SetSinkForTesting([this](std::string_view line) {
      // The lock keeps logs_ whole should a line be logged from another thread than the one
      // reading it. The newline is cut so that tests compare plain lines.
      std::lock_guard lock(mu_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      logs_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { platform::log::SetSinkForTesting(nullptr); }

  void Serve(const std::string& path, const std::string& body) {
    // The handler keeps its own copy of the body, since it answers long after the caller's string
    // may be gone.
    server_.server().Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }

  // The builds served here are not programs: unless a test says otherwise,
  // every build passes the check that it runs here.
  Error Run(const std::string& url, Options options = {}, Error restart_error = {}) {
    if (!options.public_key) options.public_key = publisher->PublicKeyLine();
    if (!options.check_build) options.check_build = [](const std::string&) { return Error(); };
    // Set last, over whatever target the caller's options name, so that the swap stays within the
    // temporary directory.
    options.replace.target_path = target_;
    return Apply(ctx_, client_, url, [&] {
      // Counted before the result is returned, so a restart that fails still counts as one call.
      ++restarts_;
      return restart_error;
    }, options);
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // How many files the executable's directory holds.
  long FilesBeside() const {
    // A count of 1 means the executable alone: a temporary or set-aside file left by the swap
    // would raise it.
    return std::distance(stdfs::directory_iterator(dir_.path()), stdfs::directory_iterator());
  }

  static MinisignKey* publisher;
  static MinisignKey* stranger;
  testsupport::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::string target_ = dir_.Join("zelvoagent");
  testsupport::LoopbackServer server_;
  platform::http::Client client_{platform::http::ClientOptions{.timeout = 30s}};
  platform::Context ctx_ = platform::Context::Background();
  int restarts_ = 0;
  std::mutex mu_;
  std::vector<std::string> logs_;
};
MinisignKey* UpdaterTest::publisher = nullptr;
MinisignKey* UpdaterTest::stranger = nullptr;

TEST_F(UpdaterTest, ReplacesTheExecutableAndRestarts) {
  for (std::string path : {"/agent", "/legacy", "/moved"}) {
    SCOPED_TRACE(path);
    testsupport::WriteFileOrDie(target_, "old build");
    // A leftover of this name must not get in the way of the swap and must be gone after it, which
    // the count of 1 below shows.
    testsupport::WriteFileOrDie(dir_.Join(".zelvoagent.old"), "stale");
    restarts_ = 0;
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    std::string url = server_.url() + path;
    ASSERT_EQ(Run(url).Message(), "");
    EXPECT_EQ(ReadFileOrDie(target_), kNewBuild);
    EXPECT_EQ(FilesBeside(), 1);
    EXPECT_EQ(restarts_, 1);
    // The whole log is compared: a redirected download still names the URL asked for and announces
    // the apply step once.
    EXPECT_EQ(Logs(), (std::vector<std::string>{"[updater] downloading update from " + url,
                                                "[updater] applying update...",
                                                "[updater] binary replaced — restarting service"}));
  }
}

TEST_F(UpdaterTest, RefusalsLeaveTheExecutableUntouched) {
  const std::string base = server_.url();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  // A refusal is final for its token; the other failures may pass.
  struct Case {
    std::string url;
    std::optional<std::string> key;  // none: the publisher's
    std::string want;                // a prefix of the error
    bool refused;
  };
  // The prefix tells how far the attempt got. Without "apply (rolled back)" it ended before the
  // replacement began. A body cut short carries it all the same, because Apply hands the read
  // error on to the replacement step, which reports it.
  const Case kCases[] = {
      {base + "/missing", {}, "download returned HTTP 404", true},
      {base + "/busy", {}, "download returned HTTP 503", false},
      {"http://127.0.0.1:1/%zz", {}, "build request: parse \"http://127.0.0.1:1/%zz\": ", true},
      {closed + "/agent", {}, "download: Get \"" + closed + "/agent\": ", false},
      {base + "/nosig", {}, "apply (rolled back): signature download returned HTTP 404", true},
      {base + "/busy-sig", {}, "apply (rolled back): signature download returned HTTP 503", false},
      {base + "/stranger", {}, "apply (rolled back): signature: signed with key " + stranger->KeyIDText(), true},
      {base + "/other-bytes", {}, "apply (rolled back): signature: signature verification failed", true},
      {base + "/agent", "", "apply (rolled back): update public key: public key is empty", true},
      {base + "/agent", "RWQ=", "apply (rolled back): update public key: public key is not valid Base64", true},
      {base + "/cut", {}, "apply (rolled back): read body: Get \"" + base + "/cut\": ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Options options;
    options.public_key = c.key.value_or(publisher->PublicKeyLine());
    Error err = Run(c.url, options);
    std::string got = err.Message();
    // Only the start is compared, since some messages go on with text from the system or the
    // libraries that may vary.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(Is(err, ErrRefused), c.refused);
    EXPECT_EQ(ReadFileOrDie(target_), "old build");
    EXPECT_EQ(FilesBeside(), 1);
  }
  EXPECT_EQ(restarts_, 0);
  for (const auto& line : Logs()) {
    EXPECT_NE(line, "[updater] binary replaced — restarting service");
  }
}

// The download is not bound by the client's limit for backend requests: a
// build that takes longer than that on a slow link still arrives, within
// the attempt's own deadline.
TEST_F(UpdaterTest, ASlowDownloadOutlastsTheClientsTimeLimit) {
  // 16 KiB sent as 1 KiB every 100 ms makes 16 pieces and at least 1.6 s, over five times the 300
  // ms limit of the client below. At about 10 KiB/s it stays well above the 1 KiB/s under which a
  // download counts as stalled.
  const std::string build = kNewBuild.substr(0, 16 << 10);
  server_.server().Get("/slow", [build](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [build](size_t offset, httplib::DataSink& sink) {
      if (offset >= build.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Reads exactly 1024 bytes from the offset, which stays within the build only because its
      // size is a multiple of 1024. Keep it so when changing the size.
      return sink.write(build.data() + offset, 1024);
    });
  });
  Serve("/slow.minisig", publisher->Sign(build));
  platform::http::Client backend_client{platform::http::ClientOptions{.timeout = 300ms}};
  Options options{.public_key = publisher->PublicKeyLine(),
                  .check_build = [](const std::string&) { return Error(); }};
  options.replace.target_path = target_;
  // Apply is called directly because Run would use the fixture's client with its 30 s limit, which
  // this download would never reach.
  Error err = Apply(ctx_, backend_client, server_.url() + "/slow", [] { return Error(); }, options);
  ASSERT_EQ(err.Message(), "");
  EXPECT_EQ(ReadFileOrDie(target_), build);
}

TEST_F(UpdaterTest, FailuresAfterTheSignatureCheck) {
  // The swap's one rename fails: the old build stays.
  Options options;
  options.replace.rename = [&](const std::string& from, const std::string& to) {
    return Error::FromErrno(EIO, "rename " + from + " " + to);
  };
  std::string got = Run(server_.url() + "/agent", options).Message();
  // The temporary file's name ends in a part that is not known here, so the message is checked
  // from both ends around it.
  EXPECT_TRUE(got.starts_with("apply (rolled back): rename " + dir_.Join(".zelvoagent.tmp-"))) << got;
  EXPECT_TRUE(got.ends_with(" " + target_ + ": input/output error")) << got;
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
  EXPECT_EQ(FilesBeside(), 1);
  EXPECT_EQ(restarts_, 0);

  // The restart fails: the new build stays for the next start.
  EXPECT_EQ(Run(server_.url() + "/agent", {}, Error::New("exit status 5")).Message(),
            "restart service: exit status 5");
  EXPECT_EQ(ReadFileOrDie(target_), kNewBuild);
  EXPECT_EQ(restarts_, 1);
}

// A size announced beyond what this host can hold is no reason to end the
// agent: the attempt fails like any other. Run in a child whose address
// space is limited to a little more than it uses now.
TEST_F(UpdaterTest, AnAnnouncedSizeBeyondMemoryEndsOnlyTheAttempt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  server_.server().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // 200 MiB is below kMaxExecutable (256 MiB), so the full length is asked for in advance. The
    // child has only about 96 MiB to spare, so that reservation fails and must be passed over. The
    // attempt then ends on the cut body, as the expected message shows.
    res.set_content_provider(200 << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;
    });
  });
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child exits with 0 for the expected error, 1 for another message and 3 if the limit could
  // not be set. An uncaught allocation failure would end it by a signal, which fails the test too.
  EXPECT_EXIT(
      {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (96 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        std::string got = Run(server_.url() + "/huge").Message();
        _exit(got.starts_with("apply (rolled back): read body: ") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The child worked on the same file on disk, so a swap made there would show here.
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
}

// Builds signed by the publisher that cannot run here never replace the
// executable: each is refused with nothing left beside it and no trial.
TEST_F(UpdaterTest, BuildsThatDoNotRunHereAreRefused) {
  const std::string program = ReadFileOrDie("/bin/true");
  std::string other_machine = program;
  // Byte 18 is the low byte of the ELF header's machine field on a little-endian host. The value
  // written differs from the program's own on whatever machine the test runs.
  other_machine[18] = static_cast<char>(other_machine[18] == 0x28 ? 0x3e : 0x28);  // EM_ARM or EM_X86_64.
  std::string other_class = program;
  // Byte 4 of an ELF file is its class, 1 for 32-bit and 2 for 64-bit; the other one is written.
  other_class[4] = static_cast<char>(other_class[4] == 1 ? 2 : 1);
  struct Case {
    std::string name;
    std::string build;
    std::string want;
  };
  // The truncated program keeps its header, so it passes the machine comparison and fails only
  // when run. The silent one exits with 0 but prints nothing, which shows that the status alone is
  // not enough.
  const Case kCases[] = {
      {"text", "#!/bin/sh\necho zelvoagent 9\n", "new build: not an ELF executable"},
      {"other-machine", other_machine, "new build: built for ELF machine "},
      {"other-class", other_class, "new build: built for ELF machine "},
      {"truncated", program.substr(0, program.size() / 3), "new build: version: "},
      {"fails", ReadFileOrDie("/bin/false"), "new build: version: exit status 1"},
      {"silent", program, "new build: version: printed no version line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Serve("/" + c.name, c.build);
    // Properly signed, so that the refusal can come only from the build check.
    Serve("/" + c.name + ".minisig", publisher->Sign(c.build));
  }
  testsupport::TempDir state;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = Run(server_.url() + "/" + c.name, {.check_build = CheckBuild, .state_dir = state.path()})
                          .Message();
    // 21 is the length of "apply (rolled back): ", the part put before each wanted text.
    EXPECT_EQ(got.substr(0, 21 + c.want.size()), "apply (rolled back): " + c.want) << got;
    EXPECT_EQ(ReadFileOrDie(target_), "old build");
    EXPECT_EQ(FilesBeside(), 1);
    EXPECT_TRUE(stdfs::is_empty(state.path()));
  }
  EXPECT_EQ(restarts_, 0);
}

// The replaced build is kept in the state directory for the new build's
// trial; a swap that fails ends the trial with it.
TEST_F(UpdaterTest, TheReplacedBuildIsKeptForTheTrial) {
  testsupport::TempDir state;
  std::optional<Trial> guarded;
  // Seven minutes rather than the default five, so the deadline checked below (420 s) shows that
  // the option reaches the trial.
  Options with_guard{.state_dir = state.path(), .trial_deadline = std::chrono::minutes(7)};
  with_guard.start_guard = [&](const Trial& trial) { guarded = trial; };
  // The clock is read before and after the attempt; the deadline must lie between the two readings
  // plus 420 s, however long the attempt took.
  const int64_t before = time(nullptr);
  ASSERT_EQ(Run(server_.url() + "/agent", with_guard).Message(), "");
  EXPECT_EQ(ReadFileOrDie(state.Join("previous-build")), "old build");
  auto trial = ReadTrial(state.path());
  ASSERT_TRUE(trial.has_value());
  EXPECT_EQ(trial->executable, target_);
  EXPECT_EQ(trial->starts, 0);
  EXPECT_GE(trial->deadline, before + 420);
  EXPECT_LE(trial->deadline, time(nullptr) + 420);
  // The guard starts once the new build is in place, before the restart.
  ASSERT_TRUE(guarded.has_value());
  EXPECT_EQ(guarded->id, trial->id);

  // The first half's trial is still open, and its files would spoil the check for an empty
  // directory at the end. remove_all takes the directory too, so it is made again.
  stdfs::remove_all(state.path());
  stdfs::create_directory(state.path());
  testsupport::WriteFileOrDie(target_, "old build");
  Options options{.state_dir = state.path()};
  // The swap fails after the trial was opened, so the directory is empty afterwards only if Apply
  // ends that trial.
  options.replace.rename = [](const std::string& from, const std::string& to) {
    return Error::FromErrno(EXDEV, "rename " + from + " " + to);
  };
  EXPECT_NE(Run(server_.url() + "/agent", options).Message(), "");
  EXPECT_EQ(ReadFileOrDie(target_), "old build");
  EXPECT_TRUE(stdfs::is_empty(state.path()));
}

}  // namespace
}  // namespace client::updater

namespace client::updater {
namespace {

TEST(CheckArchitectureTest, TheTrustedCommentMustNameThisMachine) {
  struct Case {
    const char* comment;
    const char* host;
    const char* want;
  };
  // An empty text means accepted. The third and fourth comments hold no word starting with
  // "linux-" and so restrict nothing; in the fourth a tab, which does not split words, joins its
  // two parts.
  const Case kCases[] = {
      {"zelvoagent 1.2.0 linux-x86_64", "x86_64", ""},
      {"zelvoagent 1.2.0 linux-aarch64", "aarch64", ""},
      {"zelvoagent 1.2.0", "x86_64", ""},
      {"timestamp:1700000000\tfile:zelvoagent", "x86_64", ""},
      // Machines no build of ours is for: a build for one is always
      // accepted on its own machine, whatever the host says.
      {"zelvoagent 1.2.0 linux-ppc64le", "mips", "build for linux-ppc64le, this host runs linux-mips"},
      {"zelvoagent 1.2.0 linux-s390x", "riscv64", "build for linux-s390x, this host runs linux-riscv64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(CheckArchitecture(c.comment, c.host).Message(), c.want);
  }
}

}  // namespace
}  // namespace client::updater
