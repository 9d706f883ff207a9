/*
 * Implements the `status` subcommand: it gathers a snapshot of the agent from its state directory,
 * judges it, and prints it as text or JSON. StatusCommand drives the flow. It reads the status
 * record, without which it ends with code 2, then collects the device ID, lock holder, service
 * state and trial in one Report. The problems listed there decide both the healthy line and the
 * exit code, and ToJSON and PrintHuman only render the result. With --check, CheckBackend and
 * CheckService add outcomes that are shown but leave the exit code alone.
 */
#include "client/main/status_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "client/internal/poll/poll.h"
#include "client/internal/state/state.h"
#include "client/internal/status/status.h"
#include "client/internal/svc/svc.h"
#include "client/internal/updater/trial.h"
#include "client/main/agent.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/http/client.h"
#include "platform/log.h"
#include "speedtest/speedtest.h"

namespace client {

using platform::Error;
using nlohmann::json;
using status::Time;
using namespace std::chrono_literals;

namespace {

constexpr const char kStatusUsage[] =
    "Usage: zelvoagent status [--json] [--check] [--state-dir DIR]\n\n"
    "  --json           print one JSON object\n"
    "  --check          also try the backend and the public service once\n"
    "  --state-dir DIR  the agent's state directory (default: the service's if\n"
    "                   there is one, else this user's)\n";

// Text only: the codes themselves come from StatusCommand, which returns 1 whenever
// status::Problems lists anything. Keep this wording in step with that rule.
constexpr const char kExitRule[] =
    "Exit status: 0 healthy; 1 not running, no successful poll for three poll intervals, "
    "last run failed, or a result waiting over a day; 2 no state to read.";

constexpr int kHealthy = 0, kUnhealthy = 1, kNoState = 2;
constexpr auto kCheckTimeout = 10s;

struct Args {
  bool json = false;
  bool check = false;
  bool help = false;
  std::string dir;
};

// Returns nullopt at the first argument it does not know. Repeated options are accepted, and the
// last --state-dir wins. --help does not stop the loop, so an unknown argument after it still
// makes the whole line invalid.
std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      args.json = true;
    } else if (arg == "--check") {
      args.check = true;
    } else if (arg == "--help" || arg == "-h") {
      args.help = true;
    } else if (arg == "--state-dir" && i + 1 < argc) {
      // The value is the next argument, consumed by ++i. A trailing --state-dir without one fails
      // the bounds test, does not match the `=` form either, and ends in nullopt.
      args.dir = argv[++i];
    } else if (arg.starts_with("--state-dir=")) {
      args.dir = arg.substr(12);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The state directory `run` would use: the service's where there is one,
// else this user's (the foreground agent's).
std::string FindStateDir() {
  if (IsDirectory(kServiceStateDir)) return kServiceStateDir;
  auto user = state::UserDir();
  return user.ok() ? *user : kServiceStateDir;
}

// "2026-12-18T09:00:01+01:00"
std::string RFC3339Local(Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char text[40] = {};
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  // %z writes +0100; RFC 3339 has +01:00.
  std::string out = text;
  // Inserts the colon before the last two characters: `+0100` becomes `+01:00`. The length test
  // keeps size() - 2 from wrapping around on an empty text.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// Works on the absolute distance in whole seconds; the direction only picks the wording, and equal
// times read `0 s ago`. Divisions drop the remainder: 89 s stays in seconds, 95 s becomes `1 min`,
// 5400 s becomes `1 h 30 min`, and 48 hours becomes `2 days`.
std::string Relative(Time t, Time now) {
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(t > now ? t - now : now - t);
  std::string amount;
  if (d < 90s) {
    amount = fmt::format("{} s", d.count());
  } else if (d < 90min) {
    amount = fmt::format("{} min", d.count() / 60);
  } else if (d < 48h) {
    amount = fmt::format("{} h {} min", d.count() / 3600, d.count() % 3600 / 60);
  } else {
    amount = fmt::format("{} days", d.count() / 86400);
  }
  return t > now ? "in " + amount : amount + " ago";
}

// "2026-12-18 09:00:01 +0100 (3 min ago)"
std::string Human(Time t, Time now) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char text[40] = {};
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return fmt::format("{} ({})", text, Relative(t, now));
}

// One try of an endpoint, as `--check` reports it.
struct Check {
  std::string name;
  std::string outcome;  // "reachable", "refused", "unreachable", "HTTP 503"
  std::string detail;
  std::chrono::milliseconds took{0};
};

std::string Redacted(const std::string& text) { return platform::log::Redacted(text); }

// Builds a configuration request with poll::ConfigRequest, sends it, and reduces the answer to an
// outcome. Without a device ID, or if the request cannot be built, nothing is sent and the outcome
// is `not tried`.
Check CheckBackend(const std::string& device_id) {
  Check check;
  check.name = "backend";
  if (device_id.empty()) {
    check.outcome = "not tried";
    check.detail = "the device ID cannot be read";
    return check;
  }
  state::State st;
  st.DeviceID = device_id;
  st.Startup = {build_settings::kBackendURL, APIKey(), 0};
  auto request = poll::ConfigRequest(st, build_settings::kVersion);
  if (!request.ok()) {
    check.outcome = "not tried";
    check.detail = request.err().Message();
    return check;
  }
  request->max_body_bytes = 0;
  platform::http::Client client(platform::http::ClientOptions{.timeout = kCheckTimeout});
  const auto start = std::chrono::steady_clock::now();
  auto response = client.Do(platform::Context::Background(), std::move(*request));
  check.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!response.ok()) {
    // The errno is tested first and the message text second, so a refusal is still recognised when
    // the error carries only words.
    check.outcome = response.err().Errno() == ECONNREFUSED ||
                            response.err().Message().find("refused") != std::string::npos
                        ? "refused"
                        : "unreachable";
    check.detail = Redacted(response.err().Message());
  } else if (response->status == 200) {
    check.outcome = "reachable";
    check.detail = "HTTP 200";
  } else {
    // `refused` thus covers two cases: a connection turned down, and an answer of 401 or 403. The
    // detail tells them apart. A 503 gives outcome `failed` with detail `HTTP 503`.
    check.outcome = response->status == 401 || response->status == 403 ? "refused" : "failed";
    check.detail = fmt::format("HTTP {}", response->status);
  }
  return check;
}

// Sees no HTTP status, so a failure is classed by the words of the error alone: `refused` if they
// contain that, else `unreachable`.
Check CheckService() {
  Check check;
  check.name = "public service";
  auto engine = ::speedtest::New({::speedtest::WithServiceURL(build_settings::kSpeedtestURL)});
  // The scope must outlive the call below, because destroying it cancels the context that the call
  // runs under.
  platform::CancelScope limit = platform::WithTimeout(platform::Context::Background(), kCheckTimeout);
  const auto start = std::chrono::steady_clock::now();
  auto user = engine->FetchUserInfoContext(limit.context());
  check.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (user.ok()) {
    check.outcome = "reachable";
  } else {
    const std::string message = user.err().Message();
    check.outcome = message.find("refused") != std::string::npos ? "refused" : "unreachable";
    check.detail = Redacted(message);
  }
  return check;
}

// Everything `status` says, gathered once.
struct Report {
  std::string dir;
  status::Record record;
  std::string device_id;  // Empty when it cannot be read.
  // Empty when no process holds the lock, or when that could not be found out; holder_error is set
  // only in the second case. A value not above zero still means running, but no process ID is
  // shown.
  std::optional<pid_t> holder;
  std::string holder_error;
  svc::ServiceState service;
  std::optional<updater::Trial> trial;
  std::optional<Time> next_run;
  // Empty means healthy; this list alone decides the exit code of a report.
  std::vector<std::string> problems;
  std::vector<Check> checks;
};

json OptionalTime(const std::optional<Time>& t) { return t ? json(RFC3339Local(*t)) : json(nullptr); }

// Keeps the top-level keys stable: a value that is unknown or has not happened yet is written as
// null instead of being left out. `checks` is the exception and appears only when checks were
// made.
json ToJSON(const Report& r) {
  const status::Record& rec = r.record;
  json out = {{"version", rec.version},
              {"device_id", r.device_id.empty() ? json(nullptr) : json(r.device_id)},
              {"running", r.holder.has_value()},
              {"pid", r.holder && *r.holder > 0 ? json(*r.holder) : json(nullptr)},
              {"executable", rec.executable},
              {"state_dir", r.dir},
              {"started", RFC3339Local(rec.started)},
              {"poll_interval_s", rec.poll_interval.count()},
              {"healthy", r.problems.empty()},
              {"problems", r.problems}};
  out["service"] = {{"init", r.service.init},
                    {"installed", r.service.installed},
                    {"active", r.service.active ? json(*r.service.active) : json(nullptr)}};
  out["last_poll"] = rec.last_poll ? json{{"time", RFC3339Local(rec.last_poll->time)},
                                          {"ok", rec.last_poll->ok},
                                          {"detail", rec.last_poll->detail},
                                          {"config_version", rec.last_poll->config_version}}
                                   : json(nullptr);
  out["last_ok_poll"] = OptionalTime(rec.last_ok_poll);
  out["schedule"] = rec.schedule.empty() ? json(nullptr) : json(rec.schedule);
  out["next_run"] = OptionalTime(r.next_run);
  if (rec.last_run) {
    const status::Run& run = *rec.last_run;
    json last = {{"start", RFC3339Local(run.start)}, {"end", RFC3339Local(run.end)}, {"ok", run.ok},
                 {"detail", run.detail}};
    for (auto [key, value] : {std::pair{"download_mbps", run.download_mbps}, {"upload_mbps", run.upload_mbps},
                              {"latency_ms", run.latency_ms}, {"jitter_ms", run.jitter_ms}}) {
      // Without a measurement the numbers are null, so a reader cannot take them for a measured
      // zero.
      last[key] = run.measured ? json(value) : json(nullptr);
    }
    last["server"] = run.measured ? json(run.server) : json(nullptr);
    out["last_run"] = last;
  } else {
    out["last_run"] = nullptr;
  }
  out["outbox"] = {{"waiting", rec.outbox_waiting},
                   {"oldest", rec.outbox_oldest.empty() ? json(nullptr) : json(rec.outbox_oldest)}};
  out["trial"] = {{"open", r.trial.has_value()}, {"starts", r.trial ? r.trial->starts : 0}};
  out["last_update"] = rec.update_time ? json{{"time", RFC3339Local(*rec.update_time)}, {"outcome", rec.update_outcome}}
                                       : json(nullptr);
  if (!r.checks.empty()) {
    json checks = json::object();
    for (const Check& c : r.checks) {
      checks[c.name] = {{"outcome", c.outcome}, {"detail", c.detail}, {"ms", c.took.count()}};
    }
    out["checks"] = checks;
  }
  return out;
}

void PrintHuman(const Report& r, Time now) {
  const status::Record& rec = r.record;
  std::string out;
  // Pads the label to 13 columns so that the values line up; an empty label continues the entry
  // above. The value goes through EscapeControl because texts such as the poll detail come from
  // stored data and end up on a terminal.
  auto line = [&out](std::string_view label, const std::string& text) {
    out += fmt::format("  {:<13} {}\n", label, platform::EscapeControl(text));
  };
  out += r.problems.empty() ? "zelvoagent status: healthy\n" : "zelvoagent status: NOT HEALTHY\n";
  for (const std::string& problem : r.problems) out += "  ! " + problem + "\n";
  line("Running:", r.holder ? (*r.holder > 0 ? fmt::format("yes (process {})", *r.holder) : "yes")
                            : (r.holder_error.empty() ? "no" : "unknown: " + r.holder_error));
  line("Version:", rec.version + (rec.executable.empty() ? "" : " (" + rec.executable + ")"));
  line("Device ID:", r.device_id.empty() ? "(not readable)" : r.device_id);
  std::string service = r.service.init + ", " + (r.service.installed ? "installed" : "not installed");
  if (r.service.active) service += *r.service.active ? ", active" : ", inactive";
  line("Service:", service);
  line("State:", r.dir);
  if (rec.last_poll) {
    std::string poll = Human(rec.last_poll->time, now) + ": " + rec.last_poll->detail;
    if (!rec.last_poll->config_version.empty()) poll += " (version: " + rec.last_poll->config_version + ")";
    line("Last poll:", poll);
    if (!rec.last_poll->ok) line("Last success:", rec.last_ok_poll ? Human(*rec.last_ok_poll, now) : "never");
  } else {
    line("Last poll:", "none yet");
  }
  line("Schedule:", rec.schedule.empty() ? "none yet" : rec.schedule);
  line("Next run:", r.next_run ? Human(*r.next_run, now) : "not scheduled");
  if (rec.last_run) {
    const status::Run& run = *rec.last_run;
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(run.end - run.start).count();
    line("Last run:", fmt::format("{}, {} s: {}{}", Human(run.start, now), took, run.ok ? "ok, " : "FAILED, ",
                                  run.detail));
    if (run.measured) {
      line("", fmt::format("download {:.1f} Mbit/s, upload {:.1f} Mbit/s, latency {:.0f} ms, jitter {:.1f} ms",
                           run.download_mbps, run.upload_mbps, run.latency_ms, run.jitter_ms));
      if (!run.server.empty()) line("", "server: " + run.server);
    }
  } else {
    line("Last run:", "none yet");
  }
  line("Waiting:", rec.outbox_waiting == 0
                       ? "no results"
                       : fmt::format("{} result{} (oldest measured at {})", rec.outbox_waiting,
                                     rec.outbox_waiting == 1 ? "" : "s", rec.outbox_oldest));
  line("Update trial:", r.trial ? fmt::format("open, {} start{} counted", r.trial->starts,
                                              r.trial->starts == 1 ? "" : "s")
                                : "none");
  if (rec.update_time) line("Last update:", Human(*rec.update_time, now) + ": " + rec.update_outcome);
  for (const Check& c : r.checks) {
    std::string text = c.outcome;
    // An untried check has no time to show. A tried one reads like `reachable in 84 ms (HTTP
    // 200)`.
    if (c.outcome != "not tried") text += fmt::format(" in {} ms", c.took.count());
    if (!c.detail.empty()) text += " (" + c.detail + ")";
    line(c.name == "backend" ? "Backend:" : "Service URL:", text);
  }
  out += "\n";
  out += kExitRule;
  out += "\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

// The order matters in two places: the record is read first, since nothing can be judged without
// it, and the problems are computed without the checks, so a failed check leaves the exit code as
// it was.
int StatusCommand(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fputs(kStatusUsage, stderr);
    return kNoState;
  }
  if (args->help) {
    std::printf("%s\n%s\n", kStatusUsage, kExitRule);
    return kHealthy;
  }
  Report report;
  report.dir = args->dir.empty() ? FindStateDir() : args->dir;
  auto record = status::Read(report.dir);
  if (!record.ok()) {
    // A missing record gets a plain message that names the directory; other errors, such as
    // missing permission, are passed on with their own text.
    const std::string why = record.err().Errno() == ENOENT ? "no agent state in " + report.dir
                                                            : "cannot read the agent's state: " + record.err().Message();
    if (args->json) {
      const json out = {{"state_dir", report.dir}, {"error", why}};
      // One compact line. The `replace` handler writes U+FFFD for bytes that are not valid UTF-8;
      // the default handler would throw, and a path may hold such bytes.
      std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
      std::printf("zelvoagent status: %s\n\n%s\n", why.c_str(), kExitRule);
    }
    return kNoState;
  }
  report.record = std::move(*record);
  // Taken once, so that the next run, the verdict and the relative times all refer to the same
  // moment.
  const Time now = std::chrono::system_clock::now();
  // An unreadable ID is not fatal: device_id stays empty, and the renderers and CheckBackend
  // handle that.
  if (auto id = platform::fs::ReadFile(platform::fs::JoinPath({report.dir, "device-id"})); id.ok()) {
    report.device_id = std::string(platform::TrimSpace(*id));
  }
  if (auto holder = status::LockHolder(report.dir); holder.ok()) {
    report.holder = *holder;
  } else {
    report.holder_error = holder.err().Message();
  }
  report.service = svc::State();
  report.trial = updater::ReadTrial(report.dir);
  // A schedule means nothing with no agent to follow it, so next_run stays empty unless the lock
  // has a holder. An error in finding the holder counts as no holder, here and in the call below.
  report.next_run = report.holder ? status::NextRun(report.record, now) : std::nullopt;
  report.problems = status::Problems(report.record, report.holder.has_value(), now);
  if (args->check) report.checks = {CheckBackend(report.device_id), CheckService()};
  if (args->json) {
    std::printf("%s\n", ToJSON(report).dump(2, ' ', false, json::error_handler_t::replace).c_str());
  } else {
    PrintHuman(report, now);
  }
  return report.problems.empty() ? kHealthy : kUnhealthy;
}

}  // namespace client
