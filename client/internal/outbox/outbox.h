#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/error.h"

namespace client::outbox {

// A result waiting for delivery: every attempt sends the same bytes under
// the same key.
struct Entry {
  std::string name;      // Its file in the outbox; empty for one held in memory.
  std::string key;       // The Idempotency-Key header of every attempt.
  std::string document;  // The encoded result, as first encoded.
};

// Largest file read as a kept result; results are a few KiB.
inline constexpr size_t kMaxResultFile = size_t{1} << 20;

// The measured_at of an encoded result, or "unknown": what names a result
// to an operator.
std::string MeasuredAt(const std::string& document);

struct Limits {
  size_t results = 500;
  size_t bytes = size_t{8} << 20;  // Of the files, headers included.
  // Results that could not be written, held in memory until they can be.
  size_t held = 16;
};

// A result that keeps failing while others are delivered is given up after
// this many attempts, or this long after its first failed one.
inline constexpr int kMaxAttempts = 200;
inline constexpr std::chrono::hours kMaxFailingTime{24 * 7};

// Results waiting for delivery, a file each in one directory, kept in the
// order they were added. A file holds one header line
// ("zelvoagent-result 1 <key> <document length>") and the document; it is
// written whole and synced under a temporary name, then renamed into
// place, so a crash leaves a result either whole or absent. The attempts
// of results that failed on their own are counted in ".attempts" (a line
// "<key> <attempts> <unix time of the first>" each).
//
// Threads: any; the methods take a mutex of their own.
class Outbox {
 public:
  // The directory is created (0700) at the first Add. Temporary files an
  // interrupted write left there are removed now.
  explicit Outbox(std::string dir, Limits limits = {});

  // Keeps `document` under `key` after every result kept so far. Nothing is
  // removed for it: a result that is delivered at once takes no room.
  platform::Result<Entry> Add(const std::string& key, const std::string& document);

  // Keeps in memory a result that could not be written (Add failed), to be
  // written by a later Oldest or delivered from memory. Beyond the limit the
  // oldest held one is lost, with a "result lost" line.
  void Hold(Entry entry);

  // Once `newest` stays for later: removes the oldest results beyond the
  // limits (never `newest`), a log line naming each.
  void Trim(const Entry& newest);

  // The oldest result due for an attempt, or none: files first, then those
  // held in memory (written to files first where that works now). A result
  // that failed on its own waits out its back-off. A file that is
  // unreadable, truncated, larger than kMaxResultFile (not read) or not one
  // of ours is first moved out of the way (to "damaged/" under a name no
  // other file there has, at most 20 kept there), a log line each. The
  // result under `passed_key` is passed over.
  std::optional<Entry> Oldest(const std::string& passed_key = "");

  // Removes a result that was delivered or that the backend refused.
  void Remove(const Entry& entry);

  // Told that `entry` failed while the backend took other results: counts
  // the attempt, puts the result behind all others, and keeps it back for
  // a while (one minute, doubling up to an hour). After kMaxAttempts, or
  // kMaxFailingTime since its first failed attempt, the result is given up:
  // moved to "damaged/" with a line naming it.
  void Failed(const Entry& entry);

  // Says "result lost" for every result held in memory (after one more try
  // to write it): the process is about to end.
  void LoseHeld();

  // How many results are kept, on disk and in memory.
  size_t Size();

  // The earliest measured_at of the results kept ("" when none); moves
  // nothing aside (a file that does not read is passed over).
  std::string OldestMeasuredAt();

  const std::string& dir() const { return dir_; }

 private:
  struct Listing;
  // What is known of a result that failed on its own.
  struct Failures {
    int attempts = 0;
    int64_t first = 0;  // Unix time of the first failed attempt.
    platform::Clock::time_point next{};  // Not tried before (this process).
  };

  Listing List();
  void MoveAside(const std::string& name, const std::string& why);
  platform::Result<Entry> Write(const std::string& key, const std::string& document);
  void WriteHeld();
  bool Due(const std::string& key) const;
  void Forget(const std::string& key);
  void LoadFailures();
  void SaveFailures();
  std::string FailuresPath() const;

  const std::string dir_;
  const Limits limits_;
  std::mutex mu_;
  std::deque<Entry> held_;                     // Guarded by mu_.
  std::map<std::string, Failures> failures_;  // Guarded by mu_; by key.
};

}  // namespace client::outbox
