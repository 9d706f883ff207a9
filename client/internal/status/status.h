#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace client::status {

using Time = std::chrono::system_clock::time_point;

// The last configuration poll.
struct Poll {
  Time time{};
  bool ok = false;
  std::string detail;          // "config ok", or why it failed.
  std::string config_version;  // The document's, when one came.
};

// The last measurement run.
struct Run {
  Time start{};
  Time end{};
  bool ok = false;      // It measured (its result may still wait for delivery).
  std::string detail;   // What became of it, or why it failed.
  bool measured = false;  // The figures and the server below are set.
  double download_mbps = 0, upload_mbps = 0, latency_ms = 0, jitter_ms = 0;
  std::string server;
};

// What the running agent tells an operator about itself, kept in the state
// directory as "status.json". Never a secret, nor the device's ID (which a
// state directory readable by others should not give away).
struct Record {
  std::string version;
  std::string executable;
  int64_t pid = 0;
  Time started{};
  std::chrono::seconds poll_interval{0};
  std::optional<Poll> last_poll;
  std::optional<Time> last_ok_poll;
  std::string schedule;                 // The cron expression; empty: none yet.
  std::chrono::milliseconds splay_offset{0};  // Runs start this long after each due time.
  std::optional<Time> schedule_set;     // When the schedule took over.
  std::optional<Run> last_run;
  int64_t outbox_waiting = 0;
  std::string outbox_oldest;  // The measured_at of the oldest waiting result.
  std::optional<Time> update_time;
  std::string update_outcome;
};

inline constexpr char kFileName[] = "status.json";
// The most a record file is read of; a record is well under 4 KiB.
inline constexpr size_t kMaxFileSize = 64 << 10;
// Peer texts (details, versions, the server's name) are kept this short.
inline constexpr size_t kMaxText = 200;

std::string Encode(const Record& record);
// Errors name what is wrong: "status.json: syntax error at offset 3: ...".
platform::Result<Record> Decode(std::string_view text);
// The record in `dir`; an error when it cannot be read or decoded (ENOENT
// in Errno() when there is none).
platform::Result<Record> Read(const std::string& dir);

// When the schedule next starts a run after `now`, as far as the record
// tells: the due time after `now`, plus the splay offset. An "@every"
// schedule counts its periods from when it took over.
std::optional<Time> NextRun(const Record& record, Time now);

// What is wrong with the agent the record describes, in a few words each;
// none when it is healthy: it runs, a poll succeeded within three poll
// intervals (or it started less than that ago), its last run measured, and
// no result has waited for delivery over a day.
std::vector<std::string> Problems(const Record& record, bool running, Time now);

// Keeps the running agent's record, and writes it whole (atomically) when
// something changed beyond times; a change of times only (an idle poll) is
// written at most once per `rewrite_every`. A write that fails is logged
// once and tried again at the next change.
//
// Threads: any.
class Recorder {
 public:
  Recorder(std::string dir, Record initial, std::chrono::seconds rewrite_every);

  void Polled(bool ok, std::string_view detail, std::string_view config_version);
  void ScheduleSet(std::string_view expr, std::chrono::milliseconds splay_offset);
  void RunStarted();
  // The figures of the run going on, before its result is posted.
  void Measured(const Run& figures);
  // The run's end: ok when it measured; `detail` says how it ended.
  void RunEnded(bool ok, std::string_view detail);
  void Outbox(int64_t waiting, std::string_view oldest_measured_at);
  void UpdateTried(std::string_view outcome);

  // The clock; tests set their own before the first call.
  std::function<Time()> now = [] { return std::chrono::system_clock::now(); };

 private:
  // Applies `change`; `beyond_times` says whether it changed more than
  // times.
  void Change(bool beyond_times, const std::function<void(Record&)>& change);
  void Write(const Record& record);

  const std::string dir_;
  const std::chrono::seconds rewrite_every_;
  mutable std::mutex mu_;
  Record record_;                 // Guarded by mu_.
  std::optional<Run> current_;    // Guarded by mu_: the run going on.
  std::optional<Time> written_;   // Guarded by mu_: the last write's time.
  bool unwritten_ = false;        // Guarded by mu_: a change waits for a write.
  std::string write_error_;       // Guarded by mu_: logged once.
};

// The running agent holds "agent.lock" in its state directory (an flock,
// with its process ID in the file) for as long as it runs.
class StateLock {
 public:
  StateLock() = default;
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

  // Takes the lock, or says who holds it ("held by process 123").
  static platform::Result<StateLock> Take(const std::string& dir);
  bool held() const { return fd_ >= 0; }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process ID of the live agent holding `dir`'s lock; none when no
// process holds it. An error when the lock cannot be looked at.
platform::Result<std::optional<pid_t>> LockHolder(const std::string& dir);

}  // namespace client::status
