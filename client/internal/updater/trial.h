#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"

// A build swapped in by an update is on trial until it has shown that it
// works: a configuration poll answered and applied, and after it either a
// scheduled run ended or three poll intervals passed. Meanwhile the state
// directory holds the build it replaced ("previous-build") and the trial's
// record ("update-trial": the starts counted, the deadline, the trial's id
// and the executable's path). The previous build comes back when the new
// one starts a fourth time within its trial (it crashed or was stopped three
// times), or when the trial is still open at its deadline (it hangs): then
// a guard outside the service, or in the foreground a watchdog thread,
// restores it.
namespace client::updater {

inline constexpr int kTrialStarts = 3;

// How long a trial lasts for a poll interval: the new build ends it
// `settle` after its first applied poll (unless a scheduled run ends
// first); the previous build is restored if it is still open `deadline`
// after the swap.
struct TrialTimes {
  platform::Duration settle;
  platform::Duration deadline;
};
// Three poll intervals, and three poll intervals plus two minutes.
TrialTimes TrialTimesFor(platform::Duration poll_interval);
// For tests: other times whatever the interval (none: the usual ones).
void SetTrialTimesForTesting(std::optional<TrialTimes> times);

// An open trial as its record holds it.
struct Trial {
  std::string id;          // Random, names the trial to its guard.
  std::string executable;  // The path of the build on trial.
  int starts = 0;          // Starts counted so far.
  int64_t deadline = 0;    // Unix time when the guard acts.
};

// Before the swap: keeps a copy of `executable` in `state_dir` and opens a
// trial with no start counted and its deadline `deadline_after` from now.
// The record is written whole once and later only overwritten in place, so
// counting a start needs no free space.
platform::Result<Trial> BeginTrial(const std::string& state_dir, const std::string& executable,
                                   platform::Duration deadline_after);

// Removes the trial's files: the swap did not happen, or the new build
// showed that it works.
void EndTrial(const std::string& state_dir);

// The open trial in `state_dir`, if any (a damaged record reads as none).
std::optional<Trial> ReadTrial(const std::string& state_dir);

// Puts the kept build back at `executable` with one rename, once it passed
// `check` (the test an update's build passes: an ELF program for this host
// that answers `version`), and ends the trial. A kept build that fails it
// is not restored: the running build stays, and the trial ends.
platform::Error RestorePrevious(const std::string& state_dir, const std::string& executable,
                                const std::function<platform::Error(const std::string& path)>& check);

// The trial `trial` is still open at its deadline (the new build hangs):
// logs so and restores the kept build as RestorePrevious does, logging a
// failure too.
platform::Error RestoreAtDeadline(const std::string& state_dir, const Trial& trial,
                                  const std::function<platform::Error(const std::string& path)>& check);

enum class StartVerdict {
  kNoTrial,   // Nothing to do.
  kOnTrial,   // This build is on trial; its start is counted (`*trial`).
  kRestored,  // The previous build is back at the executable: run it.
};

// At each start of the agent loop, before anything that can fail: counts a
// start of the build on trial at `executable`. At its fourth start, or when
// the start cannot be counted, the kept build is restored (one log line).
// Other problems are logged; they never stop the agent.
StartVerdict NoteStart(const std::string& state_dir, const std::string& executable,
                       const std::function<platform::Error(const std::string& path)>& check, Trial* trial = nullptr);

// Ends the trial of a running build once it has shown that it works.
// Threads: PollApplied on the poller's thread, RunEnded on the scheduler's;
// the destructor stops the timer.
class TrialWatch {
 public:
  TrialWatch(std::string state_dir, std::string id, platform::Duration settle);
  ~TrialWatch();

  // A poll was answered and its document applied.
  void PollApplied();
  // A scheduled measurement run ended.
  void RunEnded();

 private:
  void End(const char* why);  // Requires mu_.

  const std::string state_dir_;
  const std::string id_;
  const platform::Duration settle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool polled_ = false;    // Guarded by mu_.
  bool ended_ = false;     // Guarded by mu_.
  bool stopping_ = false;  // Guarded by mu_.
  std::thread timer_;
};

// The guard of the trial `id`: waits until its deadline and, if the trial
// is still open then, restores the previous build (once it passed `check`)
// and calls `restart`. Returns as soon as the trial ends otherwise. The
// exit status of `zelvoagent guard`.
int RunGuard(const std::string& state_dir, const std::string& id,
             const std::function<platform::Error(const std::string& path)>& check,
             const std::function<platform::Error()>& restart);

}  // namespace client::updater
