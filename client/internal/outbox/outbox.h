#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"

namespace client::outbox {

// A result waiting for delivery: every attempt sends the same bytes under
// the same key.
struct Entry {
  std::string name;      // Its file in the outbox.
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
};

// Results waiting for delivery, a file each in one directory, kept in the
// order they were added. A file holds one header line
// ("zelvoagent-result 1 <key> <document length>") and the document; it is
// written whole and synced under a temporary name, then renamed into
// place, so a crash leaves a result either whole or absent.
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

  // Once `newest` stays for later: removes the oldest results beyond the
  // limits (never `newest`), a log line naming each.
  void Trim(const Entry& newest);

  // The oldest result kept, or none. A file that is unreadable, truncated,
  // larger than kMaxResultFile (not read) or not one of ours is first moved
  // out of the way (to "damaged/" under a name no other file there has, at
  // most 20 kept there), a log line each.
  std::optional<Entry> Oldest();

  // Removes a result that was delivered or that the backend refused.
  void Remove(const Entry& entry);

  // How many results are kept.
  size_t Size();

  const std::string& dir() const { return dir_; }

 private:
  struct Listing;
  Listing List();
  void MoveAside(const std::string& name, const std::string& why);

  const std::string dir_;
  const Limits limits_;
  std::mutex mu_;
};

}  // namespace client::outbox
