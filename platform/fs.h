#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::fs {

// The whole content of the file at `path`. Failures read like
// "open <path>: no such file or directory" or "read <path>: is a directory";
// Error::Errno() gives the errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and any missing parents with `mode` (less the umask).
// An existing directory is left as it is. "mkdir <dir>: <reason>" on failure.
Error MkdirAll(const std::string& path, mode_t mode);

// Replaces `path` whole: the data goes to a new file beside it, is flushed to
// disk, then renamed over `path`, so a crash leaves either the old content or
// the new one, never a mix. A new file gets `mode` (less the umask); an
// existing one keeps its mode. On failure `path` is untouched and the
// temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes `data` to a new file beside `path` (".<name>.tmp-<random>", made
// with O_EXCL and O_NOFOLLOW, so no file or link planted there is followed),
// flushed to disk, and returns its path. SweepTemporaryFiles removes one a
// crash left behind.
Result<std::string> WriteTemporaryFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` holding `data` only if no file of that name exists, all at
// once: the data is written and flushed under a temporary name and then
// linked into place, so no reader ever sees a partial file and of two
// concurrent creators exactly one wins. When `path` exists, returns an error
// whose Errno() is EEXIST and leaves the file as it is. On a filesystem
// without hard links (vfat, some network filesystems) the file is created
// in place with O_EXCL instead: one creator still wins, but a reader may
// briefly see it empty.
Error CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that interrupted writes of `path` left beside
// it (".<name>.tmp-*"), those not changed for `min_age`: a younger one may
// belong to a write going on right now.
void SweepTemporaryFiles(const std::string& path, std::chrono::seconds min_age);

// For tests: makes the hard link of CreateFileExclusive fail with `errnum`
// (0 restores it), as a filesystem without hard links would.
void SetLinkFailureForTesting(int errnum);

// Writes all of `data` to `fd`; "write <path>: <reason>" on failure.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// The running executable as the kernel reports it (/proc/self/exe), with a
// trailing " (deleted)" removed, cleaned. Resolved at the first call and
// remembered: the program calls it at start-up, because once a self-update
// has swapped the file the kernel names the renamed old one instead.
Result<std::string> RunningExecutable();

// The directory part of `path` ("." without a slash, "/" for the root) and
// the part after the last slash.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Flushes `dir` itself, making a rename or link of an entry in it durable.
// Failures are ignored: the data is safe already, only not yet its name.
void SyncDir(const std::string& dir);

// Lexically cleans a path: repeated separators collapsed, "." elements
// dropped, ".." resolved, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace platform::fs
