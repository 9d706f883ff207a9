#include "client/internal/updater/trial.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/selfupdate/selfupdate.h"

namespace client::updater {

using platform::Error;
namespace fs = platform::fs;
namespace log = platform::log;

namespace {

std::string CopyPath(const std::string& dir) { return fs::JoinPath({dir, "previous-build"}); }
std::string RecordPath(const std::string& dir) { return fs::JoinPath({dir, "update-trial"}); }

// The record: the starts counted so far, then the executable, a line each.
std::string Record(int starts, const std::string& executable) { return fmt::format("{}\n{}\n", starts, executable); }

struct Trial {
  int starts = 0;
  std::string executable;
};

bool ParseRecord(const std::string& text, Trial* trial) {
  size_t first = text.find('\n');
  if (first == std::string::npos || text.size() < first + 2 || text.back() != '\n') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + first, trial->starts);
  if (ec != std::errc() || end != text.data() + first || trial->starts < 0) return false;
  trial->executable = text.substr(first + 1, text.size() - first - 2);
  return trial->executable.find('\n') == std::string::npos;
}

// Puts the kept build back at `executable` the way an update swaps one in.
Error Restore(const std::string& dir, const std::string& executable) {
  platform::selfupdate::Options options{.verify = [](std::string_view) { return Error(); },
                                        .target_path = executable};
  return platform::selfupdate::Apply([&] { return fs::ReadFile(CopyPath(dir)); }, options);
}

}  // namespace

Error BeginTrial(const std::string& state_dir, const std::string& executable) {
  auto build = fs::ReadFile(executable);
  if (!build.ok()) return Wrap(build.err(), "keep previous build");
  if (Error err = fs::WriteFileAtomic(CopyPath(state_dir), *build, 0700)) return Wrap(err, "keep previous build");
  if (Error err = fs::WriteFileAtomic(RecordPath(state_dir), Record(0, executable), 0600)) {
    (void)unlink(CopyPath(state_dir).c_str());
    return Wrap(err, "keep previous build");
  }
  return {};
}

void EndTrial(const std::string& state_dir) {
  // The record first: without it the copy is never used.
  (void)unlink(RecordPath(state_dir).c_str());
  (void)unlink(CopyPath(state_dir).c_str());
}

bool NoteStart(const std::string& state_dir, const std::string& executable) {
  auto text = fs::ReadFile(RecordPath(state_dir));
  if (!text.ok()) {
    // No record, or no state directory yet: loading the state says why.
    int errnum = text.err().Errno();
    if (errnum != ENOENT && errnum != ENOTDIR) log::Printf("[updater] update trial: {}", text.err().Message());
    return false;
  }
  Trial trial;
  if (!ParseRecord(*text, &trial)) {
    log::Printf("[updater] update trial: damaged record {}: trial ended", RecordPath(state_dir));
    EndTrial(state_dir);
    return false;
  }
  // Another copy of the agent sharing this state directory: its trial.
  if (trial.executable != executable) return false;

  if (trial.starts < kTrialStarts) {
    Error err = fs::WriteFileAtomic(RecordPath(state_dir), Record(trial.starts + 1, executable), 0600);
    if (err) log::Printf("[updater] update trial: {}", err.Message());
    return false;
  }
  if (Error err = Restore(state_dir, executable)) {
    log::Printf("[updater] update trial: restoring the previous build failed: {}", err.Message());
    // Nothing left to restore from: the new build stays.
    if (err.Errno() == ENOENT) EndTrial(state_dir);
    return false;
  }
  EndTrial(state_dir);
  log::Printf("[updater] the new build did not reach its first configuration poll in {} starts: previous build "
              "restored",
              kTrialStarts);
  return true;
}

}  // namespace client::updater
