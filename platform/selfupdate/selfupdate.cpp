#include "platform/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform::selfupdate {

namespace {

const Error ErrRollbackFailed = Error::New("rollback failed");

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "rename " + from + " " + to);
  return {};
}

// The file to write: `path` cleaned, or the file a symbolic link there names.
Result<std::string> ResolveTarget(std::string path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return Error::FromErrno(errno, "resolve link " + path);
    path = real;
  }
  return fs::CleanPath(path);
}

// Writes `data` to `path` whole and flushes it, so that after the renames a
// crash cannot leave a truncated executable at the target.
Error WriteNewFile(const std::string& path, std::string_view data) {
  int raw = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (raw < 0) return Error::FromErrno(errno, "create " + path);
  Fd fd(raw);
  if (Error err = fs::WriteAll(fd.get(), data, path)) return err;
  if (fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + path);
  if (fd.Close() != 0) return Error::FromErrno(errno, "close " + path);
  return {};
}

}  // namespace

Error Apply(const BodyReader& body, const Options& options) {
  if (!options.verify) return Error::New("no verification step");
  std::string path = options.target_path;
  if (path.empty()) {
    auto running = fs::RunningExecutable();
    if (!running.ok()) return Wrap(running.err(), "resolve executable");
    path = *running;
  }
  auto target = ResolveTarget(path);
  if (!target.ok()) return target.err();

  auto data = body();
  if (!data.ok()) return data.err();
  if (Error err = options.verify(*data)) return err;

  std::string dir = fs::DirName(*target);
  std::string name = fs::BaseName(*target);
  std::string new_path = fs::JoinPath({dir, "." + name + ".new"});
  std::string old_path = fs::JoinPath({dir, "." + name + ".old"});
  auto rename = options.rename ? options.rename : RenameFile;

  if (Error err = WriteNewFile(new_path, *data)) return err;
  (void)unlink(old_path.c_str());  // Left over from an earlier attempt.
  if (Error err = rename(*target, old_path)) return err;
  if (Error err = rename(new_path, *target)) {
    Error rollback = rename(old_path, *target);
    if (!rollback) return err;
    return Error::Marked(err.Message() + "; rollback: " + rollback.Message(), rollback, ErrRollbackFailed);
  }
  (void)unlink(old_path.c_str());
  fs::SyncDir(dir);
  return {};
}

Error RollbackError(const Error& err) {
  if (!err || !err.Matches(ErrRollbackFailed)) return {};
  return err.Cause();
}

}  // namespace platform::selfupdate
