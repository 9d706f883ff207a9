#include "client/main/agent.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "build_settings.h"
#include "client/internal/poll/poll.h"
#include "client/internal/speedtest/scheduler.h"
#include "client/internal/state/state.h"
#include "client/internal/status/status.h"
#include "client/internal/svc/svc.h"
#include "client/internal/updater/trial.h"
#include "client/internal/updater/updater.h"
#include "client/main/status_command.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http/client.h"
#include "platform/log.h"
#include "platform/signal_context.h"

namespace client {

using platform::Context;
using platform::Error;
namespace log = platform::log;

namespace {

using namespace std::chrono_literals;

constexpr const char kUsage[] =
    "Usage: zelvoagent [command]\n\n"
    "Run without arguments in a terminal for interactive setup.\n\n"
    "Commands:\n"
    "  install     Register as an OS service (systemd / launchd / Windows SCM).\n"
    "  uninstall   Stop and remove the OS service.\n"
    "  run         Run the agent loop (called by the service manager).\n"
    "  version     Print build version.\n";

constexpr size_t kMaxMenuLine = 64 * 1024;
constexpr auto kUpdateDeadline = std::chrono::seconds(300);

// Ends the process after a fatal log line. Nothing is unwound: other
// threads may still be running.
[[noreturn]] void Fatal(const std::string& message) {
  log::Print(message);
  std::fflush(stdout);
  std::_Exit(1);
}

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int cmdVersion() {
  std::printf("zelvoagent %s\n", build_settings::kVersion);
  return 0;
}

int cmdInstall() {
  if (Error err = svc::Install()) Fatal("install service: " + err.Message());
  log::Print("service installed — start with your OS service manager");
  return 0;
}

int cmdUninstall() {
  if (Error err = svc::Uninstall()) Fatal("uninstall: " + err.Message());
  return 0;
}

int cmdRun() {
  // Cancelled through the service runner, which takes SIGINT and SIGTERM
  // (one watcher per process: two would split the signals between them).
  // The run context lasts until the process ends.
  static platform::CancelScope* const scope = new platform::CancelScope(platform::WithCancel(Context::Background()));
  Error err = svc::RunService([] { return run(scope->context(), false); }, [] { scope->Cancel(); });
  if (err) Fatal("service: " + err.Message());
  return 0;
}

// Set for the new build that a foreground agent runs in its own place after
// an update or a rollback: it goes on running instead of asking again.
constexpr const char kResumeVariable[] = "ZELVO_RESUME";
constexpr const char kResumeForeground[] = "ZELVO_RESUME=foreground";

// Runs the agent in the foreground until Ctrl+C or SIGTERM.
int runForeground() {
  platform::SignalContext signals(Context::Background());
  if (Error err = run(signals.context(), true)) Fatal("run: " + err.Message());
  return 0;
}

// The restart of a foreground agent: the new build in place of this process.
Error reexecForeground() { return svc::Reexec({kResumeForeground}); }

int cmdInteractive() {
  std::printf("zelvoagent %s\n\n", build_settings::kVersion);
  std::fputs("What would you like to do?\n"
             "  1) Run in foreground (Ctrl+C to stop)\n"
             "  2) Install as OS service\n"
             "\nChoice [1/2]: ",
             stdout);
  std::fflush(stdout);
  std::string answer(platform::TrimSpace(ReadMenuAnswer(STDIN_FILENO)));
  if (answer == "1") {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return runForeground();
  }
  if (answer == "2") return cmdInstall();
  std::fputs("invalid choice\n", stderr);
  return 1;
}

// The name of the transient unit of a trial's guard.
std::string guardName(const updater::Trial& trial) { return "ZelvoSpeedtest-guard-" + trial.id.substr(0, 8); }

// A service's trial is guarded from outside the service: the kept build
// itself, run as `guard`, restores it should the new build hang. A guard
// that cannot start leaves the counted starts to decide.
void startGuard(const std::string& state_dir, const updater::Trial& trial) {
  const std::string kept = platform::fs::JoinPath({state_dir, "previous-build"});
  if (Error err = svc::StartOutside(guardName(trial), {kept, "guard", state_dir, trial.id})) {
    log::Printf("[updater] the update's guard did not start: {}", err.Message());
  }
}

// The poller calls it for a new update token: one update attempt, at most
// five minutes long; on success the restart action ends this process.
poll::UpdateVerdict updateHook(const Context& ctx, platform::http::Client& httpClient, const std::string& updateURL,
                              const std::string& state_dir, bool interactive, platform::Duration poll_interval,
                              status::Recorder& recorder) {
  // A stop of the agent ends the attempt too.
  platform::CancelScope deadline = platform::WithTimeout(ctx, kUpdateDeadline);
  updater::RestartFn restart = interactive ? updater::RestartFn(reexecForeground) : [] { return svc::Restart(); };
  updater::Options options{.state_dir = state_dir, .trial_deadline = updater::TrialTimesFor(poll_interval).deadline};
  // In the foreground the new build watches its own trial (see run).
  if (!interactive) options.start_guard = [&](const updater::Trial& trial) { startGuard(state_dir, trial); };
  Error err = updater::Apply(deadline.context(), httpClient, updateURL, restart, options);
  recorder.UpdateTried(err ? "failed: " + err.Message() : "applied; restarting");
  if (!err) return poll::UpdateVerdict::kDone;
  log::Printf("[main] update failed: {}", err.Message());
  // A stop of the agent is no reason to try again: the next start polls anew.
  if (Is(err, updater::ErrRefused) || ctx.Done()) return poll::UpdateVerdict::kDone;
  return poll::UpdateVerdict::kTryAgain;
}

// A service's state directory may come later than the service (a disk
// mounted late, a read-only root made writable): loading is tried again,
// waiting 1 s doubling to a minute, until it works or the agent stops (then
// null). Each new cause is logged once.
platform::Result<std::shared_ptr<state::State>> loadStateRetrying(const Context& ctx, const std::string& dir,
                                                                  const state::StartupConfig& startup) {
  constexpr auto kFirstWait = 1s, kLongestWait = 60s;
  auto wait = std::chrono::duration_cast<platform::Duration>(kFirstWait);
  std::string logged;
  for (;;) {
    auto st = state::Load(dir, startup);
    if (st.ok()) {
      if (!logged.empty()) log::Print("[main] state loaded");
      return st;
    }
    if (st.err().Message() != logged) {
      logged = st.err().Message();
      log::Printf("[main] load state: {} (trying again)", logged);
    }
    if (ctx.WaitFor(wait)) return std::shared_ptr<state::State>();
    wait = std::min<platform::Duration>(wait * 2, kLongestWait);
  }
}

// `zelvoagent guard STATE_DIR TRIAL_ID`, started by an update outside the
// service: restores the kept build if the new one's trial is still open at
// its deadline, and restarts the service.
int cmdGuard(int argc, char** argv) {
  if (argc != 4) return usage();
  return updater::RunGuard(argv[2], argv[3], updater::CheckBuild, [] { return svc::RestartNow(); });
}

// A foreground agent on trial has no guard outside it: a thread of its own
// restores the kept build and runs it in this process if the trial is still
// open at its deadline (the new build hangs).
std::jthread watchTrialDeadline(const Context& ctx, const std::string& dir, const updater::Trial& trial) {
  return std::jthread([&ctx, dir, trial] {
    const int64_t left = trial.deadline - static_cast<int64_t>(time(nullptr));
    if (ctx.WaitFor(std::chrono::seconds(std::max<int64_t>(0, left)))) return;
    auto open = updater::ReadTrial(dir);
    if (!open || open->id != trial.id) return;
    if (updater::RestoreAtDeadline(dir, trial, updater::CheckBuild)) return;
    Error err = reexecForeground();
    log::Printf("[main] {}", err.Message());
  });
}

// The status record of an agent starting now in `dir`. What the agent
// before it learnt stays true until this one learns better: the last poll
// that worked, the last run, the last update (whose new build this may be).
status::Record StartRecord(const std::string& dir, std::chrono::seconds poll_interval) {
  status::Record record;
  if (auto before = status::Read(dir); before.ok()) {
    record.last_ok_poll = before->last_ok_poll;
    record.last_run = before->last_run;
    record.update_time = before->update_time;
    record.update_outcome = before->update_outcome;
  }
  record.version = build_settings::kVersion;
  record.pid = getpid();
  if (auto exe = platform::fs::RunningExecutable(); exe.ok()) record.executable = *exe;
  record.started = std::chrono::system_clock::now();
  record.poll_interval = poll_interval;
  return record;
}

// A run that measured worked, whatever became of its result afterwards
// (the outbox tells of results that wait).
void RecordRunEnd(status::Recorder& recorder, const Error& err) {
  if (!err) {
    recorder.RunEnded(true, "measured and posted");
  } else if (Is(err, speedtest::ErrNotPosted)) {
    recorder.RunEnded(true, "measured; result not posted: " + err.Message());
  } else {
    recorder.RunEnded(false, err.Message());
  }
}

struct Command {
  std::string_view name;
  int (*handler)();
};

constexpr Command kCommands[] = {
    {"install", cmdInstall},
    {"uninstall", cmdUninstall},
    {"run", cmdRun},
    {"version", cmdVersion},
};

}  // namespace

std::string APIKey() {
  const char* from_environment = std::getenv("ZELVO_API_KEY");
  if (from_environment != nullptr && *from_environment != '\0') return from_environment;
  return build_settings::kAPIKey;
}

int64_t ParsePollMinutes(std::string_view text) {
  const auto value = platform::ParseInt(text);
  return value.ok() ? *value : 0;
}

std::string ReadMenuAnswer(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? line : std::string();
    if (c == '\n') break;
    // The line feed must fit in the buffer too.
    if (line.size() + 1 >= kMaxMenuLine) return {};
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Error run(const Context& ctx, bool interactive) {
  std::string dir = kServiceStateDir;
  if (interactive) {
    auto user_dir = state::UserDir();
    if (!user_dir.ok()) return Wrap(user_dir.err(), "state dir");
    dir = *user_dir;
  }
  // A build an update swapped in that could not get going in its first
  // starts gives way to the build it replaced.
  updater::Trial trial;
  auto verdict = updater::StartVerdict::kNoTrial;
  if (auto exe = platform::fs::RunningExecutable(); exe.ok()) {
    verdict = updater::NoteStart(dir, *exe, updater::CheckBuild, &trial);
  }
  if (verdict == updater::StartVerdict::kRestored) {
    Error err = interactive ? reexecForeground() : svc::Reexec();
    log::Printf("[main] {}", err.Message());
  }
  int64_t poll_minutes = ParsePollMinutes(build_settings::kPollMinutes);
  state::StartupConfig startup{build_settings::kBackendURL, APIKey(), poll_minutes};
  auto st = interactive ? state::Load(dir, startup) : loadStateRetrying(ctx, dir, startup);
  if (!st.ok()) return Wrap(st.err(), "load state");
  if (!*st) {
    log::Print("[main] stopped");
    return {};
  }
  // Started once nothing can end the run early: its thread is joined when
  // the run ends, which only a stop does from here on.
  std::jthread trial_deadline;
  if (interactive && verdict == updater::StartVerdict::kOnTrial) trial_deadline = watchTrialDeadline(ctx, dir, trial);

  // Says to `zelvoagent status` that an agent runs on this state.
  auto lock = status::StateLock::Take(dir);
  if (!lock.ok()) log::Printf("[main] state directory {} not locked: {}", dir, lock.err().Message());
  auto interval = std::chrono::minutes((*st)->Startup.PollMinutes);
  auto recorder = std::make_shared<status::Recorder>(dir, StartRecord(dir, interval), interval);

  log::Printf("[main] device ID: {}", (*st)->DeviceID);
  log::Printf("[main] version:   {}", build_settings::kVersion);
  log::Printf("[main] backend:   {}", build_settings::kBackendURL);

  auto httpClient = std::make_shared<platform::http::Client>(platform::http::ClientOptions{.timeout = 30s});

  // Measurement set-up: the stored schedule applies at once, so a restarted
  // agent measures on even while the backend is unreachable.
  speedtest::Options measuring;
  measuring.engine = {::speedtest::WithServiceURL(build_settings::kSpeedtestURL)};
  measuring.on_result = [interactive, recorder](const speedtest::Result& r) {
    status::Run figures;
    figures.download_mbps = r.Download;
    figures.upload_mbps = r.Upload;
    figures.latency_ms = r.Ping;
    figures.jitter_ms = r.Jitter;
    figures.server = r.ServerSponsor.empty() ? r.ServerName : r.ServerName + " (" + r.ServerSponsor + ")";
    recorder->Measured(figures);
    if (interactive) PrintResult(r);
  };
  measuring.on_run_started = [recorder] { recorder->RunStarted(); };
  measuring.on_outbox = [recorder](size_t waiting, const std::string& oldest) {
    recorder->Outbox(static_cast<int64_t>(waiting), oldest);
  };
  // The new build's trial ends once it has shown that it works.
  std::shared_ptr<updater::TrialWatch> watch;
  if (verdict == updater::StartVerdict::kOnTrial) {
    watch = std::make_shared<updater::TrialWatch>(dir, trial.id, updater::TrialTimesFor(interval).settle);
  }
  measuring.on_run_ended = [watch, recorder](const Error& err) {
    if (watch) watch->RunEnded();
    RecordRunEnd(*recorder, err);
  };
  auto scheduler = speedtest::New(*st, httpClient, std::move(measuring));
  const std::string device_id = (*st)->DeviceID;
  auto applySchedule = [scheduler, recorder, device_id](const state::SpeedtestConfig& speedtest) {
    scheduler->Apply(speedtest);
    auto splay = speedtest::ParseSplay(speedtest.Splay);
    recorder->ScheduleSet(speedtest.Schedule, speedtest::SplayOffset(device_id, splay.ok() ? *splay : 0ms));
  };
  if ((*st)->Last && !(*st)->Last->Speedtest.Schedule.empty()) applySchedule((*st)->Last->Speedtest);
  scheduler->ReportOutbox();

  poll::Callbacks cbs;
  cbs.OnScheduleChange = applySchedule;
  cbs.OnPolled = [recorder](bool ok, const std::string& detail, const std::string& config_version) {
    recorder->Polled(ok, detail, config_version);
  };
  cbs.OnBackendAnswered = [&ctx, scheduler, watch] {
    if (watch) watch->PollApplied();
    scheduler->DeliverKept(ctx);
  };
  cbs.OnUpdateTriggered = [&ctx, httpClient, dir, interactive, interval, recorder](const std::string& url) {
    return updateHook(ctx, *httpClient, url, dir, interactive, interval, *recorder);
  };
  poll::Poller poller(*st, *httpClient, build_settings::kVersion, std::move(cbs));

  log::Printf("[main] poll interval: {}", platform::FormatDuration(interval));
  poller.Run(ctx, interval);

  // A measurement in progress is not waited for.
  scheduler->Stop();
  log::Print("[main] stopped");
  return {};
}

void PrintResult(const speedtest::Result& r) {
  auto line = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  line("\n--- Speed Test Result ---\n");
  line(fmt::format("  Download:    {:.1f} Mbps\n", r.Download));
  line(fmt::format("  Upload:      {:.1f} Mbps\n", r.Upload));
  line(fmt::format("  Ping:        {:.0f} ms\n", r.Ping));
  line(fmt::format("  Jitter:      {:.0f} ms\n", r.Jitter));
  line(fmt::format("  Min Latency: {:.0f} ms\n", r.MinLatency));
  line(fmt::format("  Max Latency: {:.0f} ms\n", r.MaxLatency));
  line(fmt::format("  Packet Loss: {:.1f}%\n", r.PacketLoss));
  // The texts come from the public service: escaped, they cannot break the
  // block's lines or send escape sequences to the terminal.
  using platform::EscapeControl;
  line(fmt::format("  ISP:         {}\n", EscapeControl(r.ISP)));
  line(fmt::format("  External IP: {}\n", EscapeControl(r.ExternalIP)));
  line(fmt::format("  Server:      {} ({}) [{}]\n", EscapeControl(r.ServerName), EscapeControl(r.ServerSponsor),
                   EscapeControl(r.ServerCountry)));
  line(fmt::format("  Distance:    {:.1f} km\n", r.ServerDistance));
  if (r.SpeedtestURL) line(fmt::format("  Results:     {}\n", EscapeControl(*r.SpeedtestURL)));
  line(fmt::format("  Measured:    {}\n\n", r.MeasuredAt));
}

int Main(int argc, char** argv) {
  log::SetFlags(log::kDate | log::kTime);
  // A backend may echo the key back in an error body that gets logged.
  log::AddRedaction(build_settings::kAPIKey);
  log::AddRedaction(APIKey());
  // Resolved now, while the kernel still names the file this process runs:
  // after a self-update swapped it, Reexec must start the same path.
  (void)platform::fs::RunningExecutable();
  if (argc < 2) {
    const char* resume = std::getenv(kResumeVariable);
    const bool resumed = resume && std::string_view(resume) == "foreground";
    // Not passed on to anything this process starts.
    unsetenv(kResumeVariable);
    if (resumed) return runForeground();
    return isatty(STDIN_FILENO) ? cmdInteractive() : usage();
  }
  std::string_view command = argv[1];
  if (command == "guard") return cmdGuard(argc, argv);
  if (command == "status") return StatusCommand(argc, argv);
  for (const Command& c : kCommands) {
    if (c.name == command) return c.handler();
  }
  return usage();
}

}  // namespace client
