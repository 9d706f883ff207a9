#include "client/internal/updater/trial.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/selfupdate/selfupdate.h"
#include "platform/uuid.h"

namespace client::updater {

using platform::Error;
using platform::Result;
namespace fs = platform::fs;
namespace log = platform::log;
using namespace std::chrono_literals;

namespace {

// The record holds two slots, each a whole copy of the trial with its
// sequence number and checksum. A count goes to the older slot, in place:
// a write cut short by a crash spoils only that one, and the other still
// holds the count before it.
constexpr size_t kSlotSize = 2048;
constexpr size_t kRecordSize = 2 * kSlotSize;
// How often a guard looks whether its trial is still open.
constexpr auto kGuardLook = 5s;

std::mutex g_times_mu;
std::optional<TrialTimes> g_test_times;  // Guarded by g_times_mu.

std::string CopyPath(const std::string& dir) { return fs::JoinPath({dir, "previous-build"}); }
std::string RecordPath(const std::string& dir) { return fs::JoinPath({dir, "update-trial"}); }

uint64_t Checksum(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

struct Slot {
  uint64_t seq = 0;
  Trial trial;
};

// One slot: its lines, then a checksum of them, padded with NULs.
std::string EncodeSlot(const Slot& slot) {
  std::string text = fmt::format("zelvo-trial 1\nseq {}\nstarts {}\ndeadline {}\nid {}\nexecutable {}\n", slot.seq,
                                 slot.trial.starts, slot.trial.deadline, slot.trial.id, slot.trial.executable);
  text += fmt::format("sum {:016x}\n", Checksum(text));
  text.resize(kSlotSize, '\0');
  return text;
}

template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Slot> DecodeSlot(std::string_view data) {
  data = data.substr(0, data.find('\0'));
  size_t sum_at = data.rfind("sum ");
  if (sum_at == std::string_view::npos || !data.ends_with('\n')) return std::nullopt;
  std::string_view body = data.substr(0, sum_at);
  uint64_t sum = 0;
  std::string_view sum_text = data.substr(sum_at + 4, data.size() - sum_at - 5);
  auto [end, ec] = std::from_chars(sum_text.data(), sum_text.data() + sum_text.size(), sum, 16);
  if (ec != std::errc() || end != sum_text.data() + sum_text.size() || sum != Checksum(body)) return std::nullopt;
  Slot slot;
  size_t pos = 0;
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with(name) || line.size() < name.size() + 1 || line[name.size()] != ' ') return std::nullopt;
    return line.substr(name.size() + 1);
  };
  auto version = field("zelvo-trial");
  auto seq = field("seq");
  auto starts = field("starts");
  auto deadline = field("deadline");
  auto id = field("id");
  auto executable = field("executable");
  if (!version || *version != "1" || !seq || !ParseNumber(*seq, &slot.seq) || !starts ||
      !ParseNumber(*starts, &slot.trial.starts) || slot.trial.starts < 0 || !deadline ||
      !ParseNumber(*deadline, &slot.trial.deadline) || !id || id->empty() || !executable || executable->empty()) {
    return std::nullopt;
  }
  slot.trial.id = std::string(*id);
  slot.trial.executable = std::string(*executable);
  return slot;
}

// The newer whole slot of a record.
std::optional<Slot> DecodeRecord(std::string_view data) {
  std::optional<Slot> best;
  for (size_t at = 0; at + kSlotSize <= data.size() && at < kRecordSize; at += kSlotSize) {
    auto slot = DecodeSlot(data.substr(at, kSlotSize));
    if (slot && (!best || slot->seq > best->seq)) best = slot;
  }
  return best;
}

// Overwrites the older slot of the record with `slot` and flushes it. The
// file keeps its size and blocks: no free space is needed.
Error WriteSlot(const std::string& path, const Slot& slot) {
  int raw = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return Error::FromErrno(errno, "open " + path);
  platform::Fd fd(raw);
  const std::string data = EncodeSlot(slot);
  const off_t at = static_cast<off_t>((slot.seq % 2) * kSlotSize);
  ssize_t n = pwrite(fd.get(), data.data(), data.size(), at);
  if (n < 0) return Error::FromErrno(errno, "write " + path);
  if (static_cast<size_t>(n) != data.size()) return Error::New("write " + path + ": short write");
  if (fdatasync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + path);
  if (fd.Close() != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

TrialTimes TrialTimesFor(platform::Duration poll_interval) {
  std::lock_guard lock(g_times_mu);
  if (g_test_times) return *g_test_times;
  return {.settle = 3 * poll_interval, .deadline = 3 * poll_interval + std::chrono::minutes(2)};
}

void SetTrialTimesForTesting(std::optional<TrialTimes> times) {
  std::lock_guard lock(g_times_mu);
  g_test_times = times;
}

Result<Trial> BeginTrial(const std::string& state_dir, const std::string& executable,
                         platform::Duration deadline_after) {
  auto id = platform::NewUUID();
  if (!id.ok()) return Wrap(id.err(), "keep previous build");
  Trial trial{.id = *id,
              .executable = executable,
              .deadline = Now() + std::chrono::duration_cast<std::chrono::seconds>(deadline_after).count()};
  // Both slots hold the trial: the record's blocks are all there from now on.
  std::string record = EncodeSlot({.seq = 0, .trial = trial}) + EncodeSlot({.seq = 1, .trial = trial});
  if (record.size() != kRecordSize || !DecodeSlot(record.substr(0, kSlotSize))) {
    return Error::New("keep previous build: executable path too long for the trial record");
  }
  auto build = fs::ReadFile(executable);
  if (!build.ok()) return Wrap(build.err(), "keep previous build");
  if (Error err = fs::WriteFileAtomic(CopyPath(state_dir), *build, 0700)) return Wrap(err, "keep previous build");
  if (Error err = fs::WriteFileAtomic(RecordPath(state_dir), record, 0600)) {
    (void)unlink(CopyPath(state_dir).c_str());
    return Wrap(err, "keep previous build");
  }
  return trial;
}

void EndTrial(const std::string& state_dir) {
  // The record first: without it the copy is never used.
  (void)unlink(RecordPath(state_dir).c_str());
  (void)unlink(CopyPath(state_dir).c_str());
}

std::optional<Trial> ReadTrial(const std::string& state_dir) {
  auto data = fs::ReadFile(RecordPath(state_dir));
  if (!data.ok()) return std::nullopt;
  auto slot = DecodeRecord(*data);
  if (!slot) return std::nullopt;
  return slot->trial;
}

Error RestorePrevious(const std::string& state_dir, const std::string& executable,
                      const std::function<Error(const std::string& path)>& check) {
  platform::selfupdate::Options options{
      .verify = [](std::string_view) { return Error(); },
      .target_path = executable,
      .before_swap = [&](const std::string& new_path, const std::string&) { return check(new_path); }};
  Error err = platform::selfupdate::Apply([&] { return fs::ReadFile(CopyPath(state_dir)); }, options);
  // Restored, or nothing fit to restore: either way the trial is over.
  EndTrial(state_dir);
  return err;
}

StartVerdict NoteStart(const std::string& state_dir, const std::string& executable,
                       const std::function<Error(const std::string& path)>& check, Trial* trial_out) {
  auto text = fs::ReadFile(RecordPath(state_dir));
  if (!text.ok()) {
    // No record, or no state directory yet: loading the state says why.
    int errnum = text.err().Errno();
    if (errnum != ENOENT && errnum != ENOTDIR) log::Printf("[updater] update trial: {}", text.err().Message());
    return StartVerdict::kNoTrial;
  }
  auto slot = DecodeRecord(*text);
  if (!slot) {
    log::Printf("[updater] update trial: damaged record {}: trial ended", RecordPath(state_dir));
    EndTrial(state_dir);
    return StartVerdict::kNoTrial;
  }
  // Another copy of the agent sharing this state directory: its trial.
  if (slot->trial.executable != executable) return StartVerdict::kNoTrial;

  std::string why;
  if (slot->trial.starts >= kTrialStarts) {
    why = fmt::format("the new build did not get going in {} starts", kTrialStarts);
  } else {
    Slot next{.seq = slot->seq + 1, .trial = slot->trial};
    ++next.trial.starts;
    if (Error err = WriteSlot(RecordPath(state_dir), next)) {
      // A record that can be neither written nor removed (a read-only state
      // directory) outlives the restore: the kept build, once back, must
      // not restore itself at every start.
      auto kept = fs::ReadFile(CopyPath(state_dir));
      auto running = fs::ReadFile(executable);
      if (kept.ok() && running.ok() && *kept == *running) {
        log::Printf("[updater] update trial: {}: the previous build is in place already", err.Message());
        return StartVerdict::kNoTrial;
      }
      // A start that cannot be counted counts as a failed one: nothing else
      // would stop a build that crashes at every start.
      why = "this start of the new build cannot be counted (" + err.Message() + ")";
    } else {
      if (trial_out) *trial_out = next.trial;
      return StartVerdict::kOnTrial;
    }
  }
  if (Error err = RestorePrevious(state_dir, executable, check)) {
    log::Printf("[updater] {}, but the previous build cannot be restored: {}: the new build stays", why,
                err.Message());
    return StartVerdict::kNoTrial;
  }
  log::Printf("[updater] {}: previous build restored", why);
  return StartVerdict::kRestored;
}

TrialWatch::TrialWatch(std::string state_dir, std::string id, platform::Duration settle)
    : state_dir_(std::move(state_dir)), id_(std::move(id)), settle_(settle) {}

TrialWatch::~TrialWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void TrialWatch::PollApplied() {
  std::lock_guard lock(mu_);
  if (polled_ || ended_) return;
  polled_ = true;
  timer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, settle_, [&] { return stopping_ || ended_; })) return;
    End("no crash since its first answered poll");
  });
}

void TrialWatch::RunEnded() {
  std::lock_guard lock(mu_);
  if (!polled_ || ended_) return;
  End("a scheduled run ended after an answered poll");
  cv_.notify_all();
}

void TrialWatch::End(const char* why) {
  ended_ = true;
  // A trial that a guard or another start has ended meanwhile is not ours
  // to end again.
  auto trial = ReadTrial(state_dir_);
  if (!trial || trial->id != id_) return;
  EndTrial(state_dir_);
  log::Printf("[updater] the new build works ({}): update trial ended", why);
}

Error RestoreAtDeadline(const std::string& state_dir, const Trial& trial,
                        const std::function<Error(const std::string& path)>& check) {
  log::Print("[updater] the new build did not end its trial by its deadline: restoring the previous build");
  Error err = RestorePrevious(state_dir, trial.executable, check);
  if (err) log::Printf("[updater] restoring the previous build failed: {}", err.Message());
  return err;
}

int RunGuard(const std::string& state_dir, const std::string& id,
             const std::function<Error(const std::string& path)>& check, const std::function<Error()>& restart) {
  auto trial = ReadTrial(state_dir);
  if (!trial || trial->id != id) return 0;
  // The deadline is wall-clock time; a clock stepped back would stretch it,
  // so the wait is measured on the monotonic clock from here.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(0, trial->deadline - Now()));
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kGuardLook));
    trial = ReadTrial(state_dir);
    if (!trial || trial->id != id) return 0;
  }
  if (RestoreAtDeadline(state_dir, *trial, check)) return 1;
  if (Error err = restart()) {
    log::Printf("[updater] previous build restored; restarting the service failed: {}", err.Message());
    return 1;
  }
  log::Print("[updater] previous build restored and the service restarted");
  return 0;
}

}  // namespace client::updater
