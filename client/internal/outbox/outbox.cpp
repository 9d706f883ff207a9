/*
 * Keeps results on disk until they are delivered, one file each, and in a queue in memory while
 * the disk refuses them. The number in a file's name gives the order: a new result gets the next
 * number, and the directory is listed and sorted afresh on each use. A sender takes a result from
 * Oldest, tries it, then calls Remove or Failed; failures are counted by key, so a count survives
 * a change of file name. The public methods that touch this state lock mu_ and the private helpers
 * do not, so a helper that called such a method would deadlock.
 */
#include "client/internal/outbox/outbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace client::outbox {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;
namespace log = platform::log;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "zelvoagent-result 1 ";
constexpr std::string_view kSuffix = ".result";
// The largest uint64_t has twenty digits, so every number fits; with this fixed width the names
// sort as their numbers do.
constexpr size_t kSequenceDigits = 20;
constexpr size_t kKeyLength = 36;
constexpr size_t kMaxDamaged = 20;
constexpr auto kTemporaryFileAge = std::chrono::seconds(60);
constexpr const char* kDamagedDir = "damaged";
// Where the attempts of results that failed on their own are counted. Its
// leading dot keeps it out of the listing, also of builds before it.
constexpr const char* kFailuresFile = ".attempts";
constexpr size_t kMaxFailuresFile = 256 << 10;
constexpr auto kFirstBackoff = std::chrono::minutes(1);
constexpr auto kLastBackoff = std::chrono::hours(1);

bool IsResultName(std::string_view name) {
  if (name.size() != kSequenceDigits + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kSequenceDigits, [](char c) { return c >= '0' && c <= '9'; });
}

uint64_t SequenceOf(std::string_view name) {
  uint64_t sequence = 0;
  std::from_chars(name.data(), name.data() + kSequenceDigits, sequence);
  return sequence;
}

// The name that sorts after every result of `results` (oldest first).
std::string NameAfter(const std::vector<std::pair<std::string, uintmax_t>>& results) {
  // Counts on from the last name, not from the number of files: after 3 and 7 comes 8, and the gap
  // stays unused.
  uint64_t sequence = results.empty() ? 1 : SequenceOf(results.back().first) + 1;
  return fmt::format("{:0{}}{}", sequence, kSequenceDigits, kSuffix);
}

// Checks the length and the characters, not where the dashes stand. No space can pass, so the
// first space ends the key both in a result's header and in the attempts file.
bool IsKey(std::string_view key) {
  return key.size() == kKeyLength && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

// The result a file's bytes hold, or why they hold none.
Result<Entry> Parse(const std::string& name, std::string_view bytes) {
  size_t end_of_header = bytes.find('\n');
  if (!bytes.starts_with(kMagic)) return Error::New("not a kept result");
  if (end_of_header == std::string_view::npos) return Error::New("truncated header");
  // kMagic holds no newline, so once the prefix has matched, the newline lies at or after its end
  // and this length can't go below zero.
  std::string_view fields = bytes.substr(kMagic.size(), end_of_header - kMagic.size());
  size_t space = fields.find(' ');
  if (space == std::string_view::npos || !IsKey(fields.substr(0, space))) return Error::New("damaged header");
  std::string_view length_text = fields.substr(space + 1);
  size_t length = 0;
  // from_chars stops at the first character that is no digit, so the end is checked as well: "7x"
  // gives 7 but stops before the x. A minus sign fails outright for an unsigned type.
  auto [at, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || at != length_text.data() + length_text.size()) return Error::New("damaged header");
  std::string_view document = bytes.substr(end_of_header + 1);
  if (document.size() != length) {
    return Error::New(fmt::format("{} document bytes where the header says {}", document.size(), length));
  }
  return Entry{name, std::string(fields.substr(0, space)), std::string(document)};
}

// An entry of a directory: its name, and whether it is a regular file of
// what size.
struct DirEntry {
  std::string name;
  bool regular = false;
  uintmax_t size = 0;
};

// The entries of `dir`; none when it cannot be read (not yet made). Plain
// readdir: an idle agent lists the outbox at every poll.
std::vector<DirEntry> ReadDir(const std::string& dir) {
  std::vector<DirEntry> entries;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return entries;
  while (const dirent* item = readdir(d)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat doesn't follow links, so a symbolic link counts as not regular, whatever it points to.
    // So does an entry gone since readdir, with size 0.
    bool known = lstat(fs::JoinPath({dir, name}).c_str(), &st) == 0;
    entries.push_back({name, known && S_ISREG(st.st_mode), known ? static_cast<uintmax_t>(st.st_size) : 0});
  }
  closedir(d);
  return entries;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One minute after the first failure, doubling up to an hour.
platform::Duration Backoff(int attempts) {
  platform::Duration wait = kFirstBackoff;
  // Attempts 1, 2 and 3 give 1, 2 and 4 minutes; the seventh reaches 64 and is cut to 60 below.
  // The loop ends once the cap is reached, so a high count can't overflow the duration.
  for (int i = 1; i < attempts && wait < kLastBackoff; ++i) wait *= 2;
  return std::min<platform::Duration>(wait, kLastBackoff);
}

// "8 MiB", or a count of bytes where that would round.
std::string ByteSize(size_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::string MeasuredAt(const std::string& document) {
  // Our own encoding: the field and its text stand as written here.
  constexpr std::string_view kField = "\"measured_at\":\"";
  size_t at = document.find(kField);
  if (at == std::string::npos) return "unknown";
  at += kField.size();
  size_t end = document.find('"', at);
  if (end == std::string::npos || end - at > 40) return "unknown";
  return document.substr(at, end - at);
}

struct Outbox::Listing {
  // Results oldest first, with their file sizes.
  std::vector<std::pair<std::string, uintmax_t>> results;
  // Entries that are not ours (temporary files and damaged/ aside).
  std::vector<std::string> strays;
};

Outbox::Outbox(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {
  for (const DirEntry& item : ReadDir(dir_)) {
    const std::string& name = item.name;
    // The temporary file .00000000000000000003.result.tmp-a1b2c3 belongs to
    // 00000000000000000003.result: the sweep is given that final path, got by cutting the leading
    // dot and everything from ".tmp-" on. The age limit spares a write that another process may
    // still have under way.
    size_t temp = name.find(".tmp-");
    if (name.starts_with('.') && temp != std::string::npos) {
      fs::SweepTemporaryFiles(fs::JoinPath({dir_, name.substr(1, temp - 1)}), kTemporaryFileAge);
    }
  }
  LoadFailures();
}

std::string Outbox::FailuresPath() const { return fs::JoinPath({dir_, kFailuresFile}); }

// Restores the attempts and the first failure but not the next due time, which isn't saved. After
// a restart a failing result is therefore due at once, while its count goes on from where it was.
void Outbox::LoadFailures() {
  struct stat st;
  if (::stat(FailuresPath().c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kMaxFailuresFile)) return;
  auto text = fs::ReadFile(FailuresPath());
  if (!text.ok()) return;
  // A line that does not read is a count lost, nothing more.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // With no first space, b becomes npos too, so the one test on b below covers both.
    size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || !IsKey(line.substr(0, a))) continue;
    Failures f;
    auto [p1, e1] = std::from_chars(line.data() + a + 1, line.data() + b, f.attempts);
    auto [p2, e2] = std::from_chars(line.data() + b + 1, line.data() + line.size(), f.first);
    if (e1 != std::errc() || e2 != std::errc() || f.attempts < 1) continue;
    failures_[std::string(line.substr(0, a))] = f;
  }
}

void Outbox::SaveFailures() {
  // A count whose result went without this process (an earlier build
  // delivered it, say) would stay for ever: none outlives the time after
  // which its result is given up, by more than a day.
  const int64_t oldest = UnixNow() - std::chrono::seconds(kMaxFailingTime + std::chrono::hours(24)).count();
  std::erase_if(failures_, [&](const auto& item) { return item.second.first < oldest; });
  if (failures_.empty()) {
    (void)unlink(FailuresPath().c_str());
    return;
  }
  std::string text;
  for (const auto& [key, f] : failures_) text += fmt::format("{} {} {}\n", key, f.attempts, f.first);
  // Without the count a failing result is only tried longer.
  if (Error err = fs::WriteFileAtomic(FailuresPath(), text, 0600)) {
    log::Printf("[speedtest] outbox: attempts not counted on disk: {}", err.Message());
  }
}

bool Outbox::Due(const std::string& key) const {
  auto it = failures_.find(key);
  return it == failures_.end() || platform::Clock::now() >= it->second.next;
}

void Outbox::Forget(const std::string& key) {
  // Writes the file only when a count was there, so delivering a result that never failed costs no
  // extra write.
  if (failures_.erase(key) > 0) SaveFailures();
}

Outbox::Listing Outbox::List() {
  Listing listing;
  for (const DirEntry& item : ReadDir(dir_)) {
    // Temporary files of a write going on or interrupted.
    if (item.name.starts_with('.') || item.name == kDamagedDir) continue;
    if (IsResultName(item.name) && item.regular) {
      listing.results.emplace_back(item.name, item.size);
    } else {
      listing.strays.push_back(item.name);
    }
  }
  std::sort(listing.results.begin(), listing.results.end());
  return listing;
}

// Gets an entry out of the outbox one way or the other: renamed into damaged/ while fewer than
// twenty are there, otherwise deleted. A failed rename also leads to deletion, so that a bad file
// doesn't turn up again at the next listing.
void Outbox::MoveAside(const std::string& name, const std::string& why) {
  const std::string from = fs::JoinPath({dir_, name});
  const std::string damaged = fs::JoinPath({dir_, kDamagedDir});
  (void)fs::MkdirAll(damaged, 0700);
  std::vector<DirEntry> there = ReadDir(damaged);
  if (there.size() < kMaxDamaged) {
    // A name of its own: sequence numbers start again once the outbox is
    // empty, and rename would replace an earlier damaged file silently.
    auto taken = [&](const std::string& candidate) {
      return std::any_of(there.begin(), there.end(), [&](const DirEntry& e) { return e.name == candidate; });
    };
    std::string target = name;
    for (int n = 2; taken(target); ++n) target = fmt::format("{}.{}", name, n);
    if (::rename(from.c_str(), fs::JoinPath({damaged, target}).c_str()) == 0) {
      log::Printf("[speedtest] outbox: {} moved to {}/{}: {}", name, kDamagedDir, target, why);
      return;
    }
  }
  std::error_code ec;
  stdfs::remove_all(from, ec);
  log::Printf("[speedtest] outbox: {} removed: {}", name, why);
}

Result<Entry> Outbox::Add(const std::string& key, const std::string& document) {
  std::lock_guard lock(mu_);
  // Write is separate from Add because WriteHeld needs it with mu_ already held, and std::mutex
  // can't be locked twice by one thread.
  return Write(key, document);
}

Result<Entry> Outbox::Write(const std::string& key, const std::string& document) {
  if (Error err = fs::MkdirAll(dir_, 0700)) return err;
  // Choosing the number and writing the file happen under one lock; otherwise two threads could
  // pick the same name and the later write would replace the earlier result.
  std::string name = NameAfter(List().results);
  std::string bytes = fmt::format("{}{} {}\n", kMagic, key, document.size()) + document;
  if (Error err = fs::WriteFileAtomic(fs::JoinPath({dir_, name}), bytes, 0600)) return err;
  return Entry{name, key, document};
}

void Outbox::Hold(Entry entry) {
  std::lock_guard lock(mu_);
  // An empty name is how Remove and Failed tell a result in memory from one on disk.
  entry.name.clear();
  held_.push_back(std::move(entry));
  while (held_.size() > limits_.held) {
    const Entry& lost = held_.front();
    log::Printf("[speedtest] result lost: measured at {} (key {}), not kept on disk and more than {} wait in memory",
                MeasuredAt(lost.document), lost.key, limits_.held);
    // `lost` refers to the front element, so its key must be used before pop_front destroys it.
    failures_.erase(lost.key);
    held_.pop_front();
  }
}

void Outbox::WriteHeld() {
  while (!held_.empty()) {
    auto written = Write(held_.front().key, held_.front().document);
    // Stops at the first failure rather than trying the next, so held results reach the disk in
    // their order. An entry leaves memory only once its file is written.
    if (!written.ok()) return;
    held_.pop_front();
  }
}

void Outbox::Trim(const Entry& newest) {
  std::lock_guard lock(mu_);
  Listing listing = List();
  uintmax_t total = 0;
  for (const auto& result : listing.results) total += result.second;
  // The oldest go first; the newest stays whatever its size.
  for (size_t i = 0; i < listing.results.size() &&
                     (listing.results.size() - i > limits_.results || total > limits_.bytes);
       ++i) {
    const auto& [oldest, size] = listing.results[i];
    if (oldest == newest.name) continue;
    const std::string path = fs::JoinPath({dir_, oldest});
    // Read before the unlink, since the key and the time for the log line are only in the file.
    // One that is too large or doesn't parse is dropped all the same, named "unknown".
    auto bytes = size <= kMaxResultFile ? fs::ReadFile(path) : Result<std::string>(Error::New("too large"));
    auto entry = bytes.ok() ? Parse(oldest, *bytes) : Result<Entry>(bytes.err());
    (void)unlink(path.c_str());
    if (entry.ok()) Forget(entry->key);
    total -= size;
    log::Printf("[speedtest] outbox full: kept result measured at {} (key {}) dropped (at most {} results and {} are "
                "kept)",
                entry.ok() ? MeasuredAt(entry->document) : "unknown", entry.ok() ? entry->key : "unknown",
                limits_.results, ByteSize(limits_.bytes));
  }
}

std::optional<Entry> Outbox::Oldest(const std::string& passed_key) {
  std::lock_guard lock(mu_);
  WriteHeld();
  Listing listing = List();
  for (const std::string& stray : listing.strays) MoveAside(stray, "not a kept result");
  for (const auto& [name, size] : listing.results) {
    if (size > kMaxResultFile) {
      MoveAside(name, fmt::format("larger than {} (not read)", ByteSize(kMaxResultFile)));
      continue;
    }
    auto bytes = fs::ReadFile(fs::JoinPath({dir_, name}));
    if (!bytes.ok()) {
      // ENOENT means the file went away after the listing, so there is nothing to move.
      if (bytes.err().Errno() != ENOENT) MoveAside(name, bytes.err().Message());
      continue;
    }
    auto entry = Parse(name, *bytes);
    if (!entry.ok()) {
      MoveAside(name, entry.err().Message());
      continue;
    }
    // The file stays in place until Remove, so a crash during delivery leaves the result to be
    // sent again.
    if (entry->key != passed_key && Due(entry->key)) return std::move(*entry);
  }
  for (const Entry& entry : held_) {
    if (entry.key != passed_key && Due(entry.key)) return entry;
  }
  return std::nullopt;
}

std::string Outbox::OldestMeasuredAt() {
  std::lock_guard lock(mu_);
  // Times in UTC, all of one form: the least string is the earliest.
  std::string oldest;
  auto consider = [&](const std::string& measured_at) {
    // Without this test "unknown" could be taken as the first candidate and returned where no time
    // is known.
    if (measured_at != "unknown" && (oldest.empty() || measured_at < oldest)) oldest = measured_at;
  };
  for (const auto& [name, size] : List().results) {
    if (size > kMaxResultFile) continue;
    auto bytes = fs::ReadFile(fs::JoinPath({dir_, name}));
    if (!bytes.ok()) continue;
    if (auto entry = Parse(name, *bytes); entry.ok()) consider(MeasuredAt(entry->document));
  }
  for (const Entry& entry : held_) consider(MeasuredAt(entry.document));
  return oldest;
}

void Outbox::Remove(const Entry& entry) {
  std::lock_guard lock(mu_);
  if (entry.name.empty()) {
    std::erase_if(held_, [&](const Entry& e) { return e.key == entry.key; });
  } else {
    (void)unlink(fs::JoinPath({dir_, entry.name}).c_str());
  }
  Forget(entry.key);
}

void Outbox::Failed(const Entry& entry) {
  std::lock_guard lock(mu_);
  Failures& f = failures_[entry.key];
  // The old count is tested and then raised, so `first` is set once, at the first failure, and
  // Backoff below gets 1 for it.
  if (f.attempts++ == 0) f.first = UnixNow();
  f.next = platform::Clock::now() + Backoff(f.attempts);
  const int64_t failing = UnixNow() - f.first;
  if (f.attempts >= kMaxAttempts || failing >= std::chrono::seconds(kMaxFailingTime).count()) {
    // Built before Forget, which erases the entry `f` refers to. The wall clock may have been set
    // back since the first failure, so a negative time is shown as 0.
    const std::string why =
        fmt::format("given up after {} attempts in {}: result measured at {} (key {})", f.attempts,
                    platform::FormatDuration(std::chrono::seconds(std::max<int64_t>(failing, 0))),
                    MeasuredAt(entry.document), entry.key);
    if (entry.name.empty()) {
      log::Printf("[speedtest] result lost: {}", why);
      std::erase_if(held_, [&](const Entry& e) { return e.key == entry.key; });
    } else {
      MoveAside(entry.name, why);
    }
    Forget(entry.key);
    return;
  }
  // Behind every other result: under the next number, or at the end of
  // those held in memory.
  if (entry.name.empty()) {
    std::erase_if(held_, [&](const Entry& e) { return e.key == entry.key; });
    held_.push_back(entry);
  } else {
    Listing listing = List();
    // With files 3, 4 and 5, a failed 3 becomes 6, while a failed 5 is already last and keeps its
    // name. `entry` still bears the old name afterwards, so the caller must get the result again
    // from Oldest before it can Remove it.
    if (!listing.results.empty() && listing.results.back().first != entry.name) {
      const std::string behind = NameAfter(listing.results);
      (void)::rename(fs::JoinPath({dir_, entry.name}).c_str(), fs::JoinPath({dir_, behind}).c_str());
    }
  }
  SaveFailures();
}

void Outbox::LoseHeld() {
  std::lock_guard lock(mu_);
  WriteHeld();
  for (const Entry& entry : held_) {
    log::Printf("[speedtest] result lost: measured at {} (key {}), held in memory when the agent stopped",
                MeasuredAt(entry.document), entry.key);
  }
  held_.clear();
}

size_t Outbox::Size() {
  std::lock_guard lock(mu_);
  // Files count by name alone, so a damaged one is included until Oldest moves it aside.
  return List().results.size() + held_.size();
}

}  // namespace client::outbox
