/*
 * Keeps a status record of the running agent in a file, reads it back and judges it. Recorder
 * holds the record in memory under a mutex; events edit it through Change, which decides whether
 * the file is written now. Encode and Decode are the two directions of the JSON form, and NextRun
 * and Problems work from a record and a given time alone. StateLock marks a directory as in use by
 * a lock on an open file, and LockHolder tests that lock instead of relying on the file's
 * presence.
 */
#include "client/internal/status/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "platform/cron/cron.h"
#include "platform/fd.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/json/decode.h"
#include "platform/log.h"

namespace client::status {

using platform::Error;
using platform::Result;
using nlohmann::json;
namespace log = platform::log;

namespace {

constexpr char kLockName[] = "agent.lock";

// Fractions of a second are dropped, so a time read back from the file can be up to a second
// earlier than the one recorded.
int64_t Unix(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
Time FromUnix(int64_t s) { return Time(std::chrono::seconds(s)); }

// A peer's text as the record keeps it: redacted, then cut.
std::string Kept(std::string_view text) {
  // Redaction has to come first: a cut through the middle of a secret could leave a piece that is
  // no longer recognised.
  std::string kept = log::Redacted(std::string(text));
  // The cut counts bytes and may split a UTF-8 character; Encode replaces the broken remainder
  // when it writes the text.
  if (kept.size() > kMaxText) kept.resize(kMaxText);
  return kept;
}

json OptionalTime(const std::optional<Time>& t) { return t ? json(Unix(*t)) : json(nullptr); }

// The figures are written together or not at all, so a run that ended before measuring is not
// mistaken for one that measured zeros.
json EncodeRun(const Run& run) {
  json j = {{"start", Unix(run.start)}, {"end", Unix(run.end)}, {"ok", run.ok}, {"detail", run.detail}};
  if (run.measured) {
    j["download_mbps"] = run.download_mbps;
    j["upload_mbps"] = run.upload_mbps;
    j["latency_ms"] = run.latency_ms;
    j["jitter_ms"] = run.jitter_ms;
    j["server"] = run.server;
  }
  return j;
}

// Readers of the optional members: a missing or null one is none.
Error ReadTime(const json& object, std::string_view key, std::optional<Time>& out) {
  const json* member = platform::json::Member(object, key);
  if (member == nullptr || member->is_null()) return {};
  // A fraction such as 1.5 or a quoted number is an error, unlike null, which means no time.
  if (!member->is_number_integer()) return Error::New(fmt::format("{}: expected a Unix time", key));
  out = FromUnix(member->get<int64_t>());
  return {};
}

Error DecodeRun(const json& j, Run& run) {
  std::optional<Time> start, end;
  if (Error err = ReadTime(j, "start", start)) return err;
  if (Error err = ReadTime(j, "end", end)) return err;
  run.start = start.value_or(Time{});
  run.end = end.value_or(Time{});
  using platform::json::ReadBool;
  using platform::json::ReadDouble;
  using platform::json::ReadString;
  if (Error err = ReadBool(j, "ok", "last_run.ok", run.ok)) return err;
  if (Error err = ReadString(j, "detail", "last_run.detail", run.detail)) return err;
  // No flag is stored for this; the presence of one figure stands for it, matching EncodeRun.
  run.measured = platform::json::Member(j, "download_mbps") != nullptr;
  // Pairs each key with the field it fills, so that one loop reads all four figures and names the
  // failing one in its error.
  for (auto [key, out] : {std::pair{"download_mbps", &run.download_mbps}, {"upload_mbps", &run.upload_mbps},
                          {"latency_ms", &run.latency_ms}, {"jitter_ms", &run.jitter_ms}}) {
    if (Error err = ReadDouble(j, key, std::string("last_run.") + key, *out)) return err;
  }
  return ReadString(j, "server", "last_run.server", run.server);
}

Error DecodeRecord(const json& j, Record& r) {
  using platform::json::ReadBool;
  using platform::json::ReadInt;
  using platform::json::ReadString;
  if (Error err = platform::json::ExpectObject(j, "status")) return err;
  std::optional<Time> started;
  // Read as plain integers first; the units come from the key suffixes, seconds for _s and
  // milliseconds for _ms.
  int64_t interval = 0, offset = 0;
  for (auto [key, out] : {std::pair{"version", &r.version}, {"executable", &r.executable},
                          {"schedule", &r.schedule}, {"update_outcome", &r.update_outcome}}) {
    if (Error err = ReadString(j, key, key, *out)) return err;
  }
  if (Error err = ReadInt(j, "pid", "pid", r.pid)) return err;
  if (Error err = ReadInt(j, "poll_interval_s", "poll_interval_s", interval)) return err;
  if (Error err = ReadInt(j, "splay_offset_ms", "splay_offset_ms", offset)) return err;
  r.poll_interval = std::chrono::seconds(interval);
  r.splay_offset = std::chrono::milliseconds(offset);
  if (Error err = ReadTime(j, "started", started)) return err;
  // Without a start time the record gets the epoch, which Problems then uses as the last success
  // if no successful poll is stored either.
  r.started = started.value_or(Time{});
  if (Error err = ReadTime(j, "last_ok_poll", r.last_ok_poll)) return err;
  if (Error err = ReadTime(j, "schedule_set", r.schedule_set)) return err;
  if (Error err = ReadTime(j, "update_time", r.update_time)) return err;
  // Encode writes null here before the first poll. The poll is filled in a local and assigned once
  // all its members were read.
  if (const json* poll = platform::json::Member(j, "last_poll"); poll && !poll->is_null()) {
    Poll p;
    std::optional<Time> at;
    if (Error err = ReadTime(*poll, "time", at)) return err;
    p.time = at.value_or(Time{});
    if (Error err = ReadBool(*poll, "ok", "last_poll.ok", p.ok)) return err;
    if (Error err = ReadString(*poll, "detail", "last_poll.detail", p.detail)) return err;
    if (Error err = ReadString(*poll, "config_version", "last_poll.config_version", p.config_version)) return err;
    r.last_poll = p;
  }
  if (const json* run = platform::json::Member(j, "last_run"); run && !run->is_null()) {
    Run decoded;
    if (Error err = DecodeRun(*run, decoded)) return err;
    r.last_run = decoded;
  }
  if (const json* outbox = platform::json::Member(j, "outbox"); outbox && !outbox->is_null()) {
    if (Error err = ReadInt(*outbox, "waiting", "outbox.waiting", r.outbox_waiting)) return err;
    if (Error err = ReadString(*outbox, "oldest", "outbox.oldest", r.outbox_oldest)) return err;
  }
  return {};
}

}  // namespace

std::string Encode(const Record& r) {
  json j = {{"version", r.version},
            {"executable", r.executable},
            {"pid", r.pid},
            {"started", Unix(r.started)},
            {"poll_interval_s", r.poll_interval.count()},
            {"last_ok_poll", OptionalTime(r.last_ok_poll)},
            {"schedule", r.schedule},
            {"splay_offset_ms", r.splay_offset.count()},
            {"schedule_set", OptionalTime(r.schedule_set)},
            {"outbox", {{"waiting", r.outbox_waiting}, {"oldest", r.outbox_oldest}}},
            {"update_time", OptionalTime(r.update_time)},
            {"update_outcome", r.update_outcome}};
  // Both members are present in every record, as an object or as null, so a reader of the file
  // finds the same keys before and after the first event.
  j["last_poll"] = r.last_poll ? json{{"time", Unix(r.last_poll->time)},
                                      {"ok", r.last_poll->ok},
                                      {"detail", r.last_poll->detail},
                                      {"config_version", r.last_poll->config_version}}
                               : json(nullptr);
  j["last_run"] = r.last_run ? EncodeRun(*r.last_run) : json(nullptr);
  // Texts from peers may hold any bytes: replaced, never an exception.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<Record> Decode(std::string_view text) {
  auto j = platform::json::Parse(text, 16);
  if (!j.ok()) return Wrap(j.err(), kFileName);
  Record r;
  if (Error err = DecodeRecord(*j, r)) return Wrap(err, kFileName);
  return r;
}

Result<Record> Read(const std::string& dir) {
  const std::string path = platform::fs::JoinPath({dir, kFileName});
  auto text = platform::fs::ReadFile(path);
  if (!text.ok()) return text.err();
  // Refused before parsing, so an oversized file costs no decoding work.
  if (text->size() > kMaxFileSize) return Error::New(fmt::format("{}: larger than {} bytes", path, kMaxFileSize));
  return Decode(*text);
}

// Gives the next start strictly after now, splay included, or none when the schedule is empty,
// does not parse or has no further due time.
std::optional<Time> NextRun(const Record& record, Time now) {
  if (record.schedule.empty()) return std::nullopt;
  auto schedule = platform::cron::Parse(record.schedule);
  if (!schedule.ok()) return std::nullopt;
  const auto offset = std::chrono::duration_cast<Time::duration>(record.splay_offset);
  if (auto period = (*schedule)->Period()) {
    // A periodic schedule has no fixed clock times, so without the moment it took over there is
    // nothing to count from.
    if (!record.schedule_set) return std::nullopt;
    // Due times at whole periods after the schedule took over.
    const Time first = *record.schedule_set + *period + offset;
    if (first > now) return first;
    // The division rounds down and the 1 moves past now. Set at 12:00 with a period of 10 minutes
    // and an offset of 1, first is 12:11; at 12:25, 14 / 10 + 1 = 2 periods give 12:31.
    const auto periods = (now - first) / *period + 1;
    return first + periods * std::chrono::duration_cast<Time::duration>(*period);
  }
  // Searching from now less the offset keeps a run that is due but still waiting out its splay.
  // Hourly with an offset of 5 minutes, at 08:03 the search starts at 07:58, finds 08:00 and gives
  // 08:05, not 09:05.
  auto due = (*schedule)->Next(now - offset);
  if (!due) return std::nullopt;
  return *due + offset;
}

namespace {

// A result's measured_at ("2026-12-18T08:00:00Z").
std::optional<Time> ParseUTC(const std::string& text) {
  // Zeroed because strptime sets just the fields its format names.
  struct tm utc {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The whole text must match; anything after the Z makes it no time at all.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

}  // namespace

std::vector<std::string> Problems(const Record& record, bool running, Time now) {
  using namespace std::chrono_literals;
  std::vector<std::string> problems;
  if (!running) problems.push_back("not running");
  // The floor keeps short intervals from raising alarms quickly: 10 seconds counts as 60 and
  // allows 3 minutes, while 300 seconds allows 15.
  const auto interval = std::max<std::chrono::seconds>(record.poll_interval, 60s);
  // Until a poll has succeeded the wait counts from the start, so a fresh agent gets the same
  // grace.
  const Time last_ok = record.last_ok_poll.value_or(record.started);
  if (now - last_ok > 3 * interval) {
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - last_ok);
    problems.push_back(fmt::format("no successful poll for {}", platform::FormatDuration(ago)));
  }
  if (record.last_run && !record.last_run->ok) problems.push_back("last run failed: " + record.last_run->detail);
  if (record.outbox_waiting > 0) {
    auto oldest = ParseUTC(record.outbox_oldest);
    // An oldest time that cannot be parsed raises no problem.
    if (oldest && now - *oldest > 24h) problems.push_back("a result has waited over a day");
  }
  return problems;
}

Recorder::Recorder(std::string dir, Record initial, std::chrono::seconds rewrite_every)
    : dir_(std::move(dir)), rewrite_every_(rewrite_every), record_(std::move(initial)) {
  // Written at once, so the file describes this process before its first event. Write also sets
  // the marks that Change later decides by.
  std::lock_guard lock(mu_);
  Write(record_);
}

void Recorder::Polled(bool ok, std::string_view detail, std::string_view config_version) {
  // Taken before the lock, so waiting for another thread does not shift the recorded time.
  const Time at = now();
  Poll poll{at, ok, Kept(detail), Kept(config_version)};
  std::lock_guard lock(mu_);
  // Compares everything but the time, against texts already passed through Kept; raw texts would
  // differ from the stored ones whenever something was redacted or cut.
  const bool same = record_.last_poll && record_.last_poll->ok == poll.ok && record_.last_poll->detail == poll.detail &&
                    record_.last_poll->config_version == poll.config_version;
  Change(!same, [&](Record& r) {
    r.last_poll = poll;
    if (ok) r.last_ok_poll = at;
  });
}

void Recorder::ScheduleSet(std::string_view expr, std::chrono::milliseconds splay_offset) {
  const Time at = now();
  std::lock_guard lock(mu_);
  Change(true, [&](Record& r) {
    r.schedule = Kept(expr);
    r.splay_offset = splay_offset;
    r.schedule_set = at;
  });
}

void Recorder::RunStarted() {
  const Time at = now();
  std::lock_guard lock(mu_);
  // Replaces any run that never ended. Nothing is written yet: the file shows a run once RunEnded
  // moves it into the record.
  current_ = Run{};
  current_->start = at;
}

void Recorder::Measured(const Run& figures) {
  std::lock_guard lock(mu_);
  // Figures without a preceding RunStarted still make a run, one that starts now.
  if (!current_) {
    current_ = Run{};
    current_->start = now();
  }
  current_->measured = true;
  current_->download_mbps = figures.download_mbps;
  current_->upload_mbps = figures.upload_mbps;
  current_->latency_ms = figures.latency_ms;
  current_->jitter_ms = figures.jitter_ms;
  current_->server = Kept(figures.server);
}

void Recorder::RunEnded(bool ok, std::string_view detail) {
  const Time at = now();
  std::lock_guard lock(mu_);
  Run run = current_.value_or(Run{});
  // Has to be tested before the reset below. A run reported just by its end gets equal start and
  // end times.
  if (!current_) run.start = at;
  current_.reset();
  run.end = at;
  run.ok = ok;
  run.detail = Kept(detail);
  Change(true, [&](Record& r) { r.last_run = run; });
}

void Recorder::Outbox(int64_t waiting, std::string_view oldest_measured_at) {
  std::lock_guard lock(mu_);
  // With nothing waiting the oldest time is cleared, so a stale one cannot linger in the record.
  const std::string oldest = waiting > 0 ? Kept(oldest_measured_at) : "";
  if (record_.outbox_waiting == waiting && record_.outbox_oldest == oldest) return;
  Change(true, [&](Record& r) {
    r.outbox_waiting = waiting;
    r.outbox_oldest = oldest;
  });
}

void Recorder::UpdateTried(std::string_view outcome) {
  const Time at = now();
  std::lock_guard lock(mu_);
  Change(true, [&](Record& r) {
    r.update_time = at;
    r.update_outcome = Kept(outcome);
  });
}

// Callers hold mu_. The change reaches the record in memory every time; beyond_times tells whether
// something other than times changed, which calls for a write without delay.
void Recorder::Change(bool beyond_times, const std::function<void(Record&)>& change) {
  change(record_);
  const Time at = now();
  // The last test covers a clock set back: written at 12:00 and now reading 11:00, the difference
  // is negative, and refreshes of times alone would otherwise stop until 12:00 came round again.
  if (beyond_times || unwritten_ || !written_ || at - *written_ >= rewrite_every_ || at < *written_) {
    Write(record_);
  }
}

void Recorder::Write(const Record& record) {
  const std::string path = platform::fs::JoinPath({dir_, kFileName});
  // Readable by others: the record holds nothing secret, and an operator's
  // monitoring need not run as root where the directory lets it in.
  Error err = platform::fs::WriteFileAtomic(path, Encode(record), 0644);
  // Makes the next Change try again, even one that alters nothing but times.
  unwritten_ = static_cast<bool>(err);
  if (err) {
    // A failure that repeats with the same text is logged once; a success clears the text, so a
    // later return of the failure is logged again.
    if (err.Message() != write_error_) log::Printf("[status] cannot write {}: {}", path, err.Message());
    write_error_ = err.Message();
    return;
  }
  write_error_.clear();
  written_ = now();
}

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor gives up the lock held so far. The self check above keeps a self-move
    // from dropping its own lock.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);
}

Result<StateLock> StateLock::Take(const std::string& dir) {
  const std::string path = platform::fs::JoinPath({dir, kLockName});
  // There is no O_TRUNC, as the lock is not held yet and truncating would wipe the current
  // holder's process ID. O_CLOEXEC keeps programs started later from inheriting the descriptor and
  // with it the lock.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  // Owns the descriptor from here on, so each return below that does not hand the lock out closes
  // it.
  StateLock lock(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the calls that follow may change errno.
    const int errnum = errno;
    if (errnum == EWOULDBLOCK) {
      auto holder = LockHolder(dir);
      if (holder.ok() && *holder) return Error::New(fmt::format("held by process {}", **holder));
      return Error::New("held by another process");
    }
    return Error::FromErrno(errnum, "lock " + path);
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first so that a shorter ID leaves no old bytes: "99\n" written over "12345\n" would
  // leave "99\n45\n".
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error::FromErrno(errno, "write " + path);
  }
  return lock;
}

// Returns no value when nobody holds the lock, the process ID when one can be read, and 0 when the
// lock is held but no ID is readable.
Result<std::optional<pid_t>> LockHolder(const std::string& dir) {
  const std::string path = platform::fs::JoinPath({dir, kLockName});
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<pid_t>();
    return Error::FromErrno(errno, "open " + path);
  }
  platform::Fd owned(fd);
  // A shared lock is refused while an exclusive one is held, yet two callers probing at once do
  // not take each other for the holder. Getting it means nobody holds the directory, and closing
  // owned releases it.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) return std::optional<pid_t>();
  if (errno != EWOULDBLOCK) return Error::FromErrno(errno, "lock " + path);
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  // A failed read gives an empty text, which does not parse and ends as 0. Trimming removes the
  // newline that Take writes after the number.
  auto pid = platform::ParseInt(platform::TrimSpace(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0)));
  // Held, and the holder has not written its ID yet: running all the same.
  return std::optional<pid_t>(pid.ok() ? static_cast<pid_t>(*pid) : 0);
}

}  // namespace client::status
