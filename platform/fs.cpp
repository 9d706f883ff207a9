/*
 * Reads, writes and creates whole files, and edits paths as text. WriteFileAtomic,
 * WriteTemporaryFile and CreateFileExclusive all start with WriteTemp, which has CreateWritten
 * fill and flush a temporary file in the target's own directory, so that a later rename or link
 * stays within that directory. Only then does the data get its final name, after which SyncDir
 * flushes the directory. Two pieces of state outlast a call: the remembered executable path, under
 * a mutex, and the link error forced by tests.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"

namespace platform::fs {
namespace {

using platform::Fd;

// Creates `path` exclusively and writes `data` to it, flushed to disk; on
// failure nothing is left under `path`. EEXIST comes back as the error's
// Errno().
Error CreateWritten(const std::string& path, std::string_view data, mode_t mode) {
  int raw = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return Error::FromErrno(errno, "open " + path);
  Fd fd(raw);
  Error err = WriteAll(fd.get(), data, path);
  // Each step runs only if the ones before it succeeded, so the first error is the one returned.
  if (!err && fsync(fd.get()) != 0) err = Error::FromErrno(errno, "sync " + path);
  // Close gives up ownership before closing, so the destructor does not close the descriptor
  // again. After an earlier error the destructor does the closing.
  if (!err && fd.Close() != 0) err = Error::FromErrno(errno, "close " + path);
  // Reached only once open has created the file, so a file that already had this name (EEXIST) is
  // not removed.
  if (err) unlink(path.c_str());
  return err;
}

// A new file ".<base>.tmp-<random>" beside `path`, written whole and flushed.
// Returns its name through `tmp_path`.
Error WriteTemp(const std::string& path, std::string_view data, mode_t mode, std::string& tmp_path) {
  std::string dir = DirName(path);
  std::string base = BaseName(path);
  for (int attempt = 0;; ++attempt) {
    uint32_t r = 0;
    // The fallback mixes in `attempt`, so each retry gets a different name even without random
    // bytes.
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(getpid()) * 2654435761u + attempt;
    // SweepTemporaryFiles finds leftovers by this name's prefix; the two must change together.
    tmp_path = fmt::format("{}/.{}.tmp-{:08x}", dir, base, r);
    Error err = CreateWritten(tmp_path, data, mode);
    // Only a name collision is worth another try; other errors, and a collision on the 101st
    // attempt, go to the caller.
    if (err.Errno() == EEXIST && attempt < 100) continue;
    return err;
  }
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + path);
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> RunningExecutable() {
  static std::mutex mu;
  static std::string resolved;  // Guarded by mu.
  std::lock_guard lock(mu);
  // Empty means not resolved yet. A failed readlink leaves it empty, so the next call tries again.
  if (!resolved.empty()) return resolved;
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::FromErrno(errno, "readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  resolved = CleanPath(path);
  return resolved;
}

Result<std::string> ReadFile(const std::string& path) {
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error::FromErrno(errno, "open " + path);
  Fd fd(raw);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    // Zero bytes mean the end of the file; a short read does not, so the loop goes on after one.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  // Cleaned first because DirName("a/b/") is "a/b", the same directory again, not its parent.
  std::string parent = DirName(CleanPath(path));
  // The recursion ends at "/", "." or a directory that exists: for "a/b/c" it descends to "a",
  // then creates "a", "a/b" and "a/b/c" as the calls return.
  if (parent != path && parent != "/" && parent != ".") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    // The stat below may overwrite errno.
    int saved = errno;
    // Someone else may have created it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(saved, "mkdir " + path);
  }
  return {};
}

Result<std::string> WriteTemporaryFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (Error err = WriteTemp(path, data, mode, tmp)) return err;
  return tmp;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (Error err = WriteTemp(path, data, mode, tmp)) return err;
  struct stat st;
  // Done before the rename, so the permissions are set before the file takes over the name. The
  // mask drops the file type bits; chmod, unlike the mode given to open, is not reduced by the
  // umask.
  if (stat(path.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp);
    unlink(tmp.c_str());
    return err;
  }
  SyncDir(DirName(path));
  return {};
}

namespace {

// Zero lets Link call link(); any other value is the errno it fails with instead.
std::atomic<int> g_link_failure{0};

int Link(const char* from, const char* to) {
  if (int forced = g_link_failure.load()) {
    errno = forced;
    return -1;
  }
  return link(from, to);
}

// Filesystems without hard links (vfat, some network ones) refuse link()
// with one of these.
bool LinksUnsupported(int errnum) {
  return errnum == EPERM || errnum == ENOTSUP || errnum == EOPNOTSUPP || errnum == ENOSYS;
}

}  // namespace

Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (Error err = WriteTemp(path, data, mode, tmp)) return err;
  // link() never replaces an existing name: the first creator wins.
  Error err;
  // errno is taken at once, before unlink can change it.
  const int link_errno = Link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  // The temporary name goes in either case: after a successful link the data lives on under
  // `path`.
  unlink(tmp.c_str());
  if (LinksUnsupported(link_errno)) {
    // O_EXCL still lets one creator win, but a reader may see the file
    // before its data.
    err = CreateWritten(path, data, mode);
  } else if (link_errno != 0) {
    err = Error::FromErrno(link_errno, "link " + path);
  }
  if (!err) SyncDir(DirName(path));
  return err;
}

void SetLinkFailureForTesting(int errnum) { g_link_failure = errnum; }

void SweepTemporaryFiles(const std::string& path, std::chrono::seconds min_age) {
  const std::string dir = DirName(path);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // "." + name + "...".
  std::string prefix = ".";
  prefix += BaseName(path);
  prefix += ".tmp-";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t cutoff = time(nullptr) - static_cast<time_t>(min_age.count());
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string full = dir + "/" + name;
    struct stat st;
    // lstat with S_ISREG passes over symbolic links and directories that happen to match the
    // prefix.
    if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff) unlink(full.c_str());
  }
  closedir(d);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // Position size() is still visited, so a trailing slash yields one last empty part, which is
  // skipped; pos then becomes size() + 1 and ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself an unresolved "..". With nothing
      // to remove it is kept in a relative path and dropped at the root: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path can cancel out entirely, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // CleanPath would turn an empty join into ".". A later part with a leading slash does not start
  // afresh: "a" and "/b" give "a/b".
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace platform::fs
