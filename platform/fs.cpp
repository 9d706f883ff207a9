#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/fd.h"

namespace platform::fs {
namespace {

using platform::Fd;


// A new file ".<base>.tmp-<random>" beside `path`, written whole and flushed.
// Returns its name through `tmp_path`.
Error WriteTemp(const std::string& path, std::string_view data, mode_t mode, std::string& tmp_path) {
  std::string dir = DirName(path);
  std::string base = BaseName(path);
  for (int attempt = 0;; ++attempt) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint32_t>(getpid()) * 2654435761u + attempt;
    tmp_path = fmt::format("{}/.{}.tmp-{:08x}", dir, base, r);
    int raw = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return Error::FromErrno(errno, "open " + tmp_path);
    }
    Fd fd(raw);
    Error err = WriteAll(fd.get(), data, tmp_path);
    if (!err && fsync(fd.get()) != 0) err = Error::FromErrno(errno, "sync " + tmp_path);
    if (!err && fd.Close() != 0) err = Error::FromErrno(errno, "close " + tmp_path);
    if (err) unlink(tmp_path.c_str());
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> RunningExecutable() {
  static std::mutex mu;
  static std::string resolved;  // Guarded by mu.
  std::lock_guard lock(mu);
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
  std::string parent = DirName(CleanPath(path));
  if (parent != path && parent != "/" && parent != ".") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    // Someone else may have created it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(saved, "mkdir " + path);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (Error err = WriteTemp(path, data, mode, tmp)) return err;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmp);
    unlink(tmp.c_str());
    return err;
  }
  SyncDir(DirName(path));
  return {};
}

Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (Error err = WriteTemp(path, data, mode, tmp)) return err;
  // link() never replaces an existing name: the first creator wins.
  Error err;
  if (link(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno(errno, "link " + path);
  unlink(tmp.c_str());
  if (!err) SyncDir(DirName(path));
  return err;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace platform::fs
