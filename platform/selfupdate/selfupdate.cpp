/*
 * Swaps an executable for a new build in a fixed order: settle the target, read the body, verify
 * it, clear leftovers, write a new file beside the target, run the caller's check, rename, sync
 * the directory. The target is untouched until the rename, so undoing a failure after the write
 * means only removing the new file. CheckSameMachine stands apart from that path: it compares the
 * ELF headers of two files, and a caller can run it from `before_swap`.
 */
#include "platform/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd.h"
#include "platform/fs.h"

namespace platform::selfupdate {

namespace {

using namespace std::chrono_literals;

// A new file this old was left by an attempt that did not finish.
constexpr auto kStaleNewFile = 1h;

// Stands in when Options::rename is empty. rename(2) works only within one file system, one reason
// the new file is written beside the target.
Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno(errno, "rename " + from + " " + to);
  return {};
}

// The file to write: `path` cleaned, or the file a symbolic link there names.
Result<std::string> ResolveTarget(std::string path) {
  struct stat st;
  // A path that does not exist passes through without an error, while a dangling link fails in
  // realpath.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return Error::FromErrno(errno, "resolve link " + path);
    path = real;
  }
  return fs::CleanPath(path);
}

// The fields of an ELF header that say where a program can run.
struct ElfIdentity {
  unsigned char elf_class = 0;  // 1: 32 bit, 2: 64 bit.
  unsigned char byte_order = 0;  // 1: little endian, 2: big endian.
  uint16_t type = 0;
  uint16_t machine = 0;
};

Result<ElfIdentity> ReadElfIdentity(const std::string& path) {
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error::FromErrno(errno, "open " + path);
  Fd fd(raw);
  // Twenty bytes reach just past the machine field (offset 18, two bytes); these offsets are the
  // same in 32-bit and 64-bit files.
  unsigned char header[20];
  ssize_t n = pread(fd.get(), header, sizeof header, 0);
  if (n < 0) return Error::FromErrno(errno, "read " + path);
  if (n < static_cast<ssize_t>(sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    return Error::New("not an ELF executable");
  }
  ElfIdentity id{.elf_class = header[4], .byte_order = header[5]};
  // Bytes 3e 00 in a little-endian file and 00 3e in a big-endian one both give 62. Any order byte
  // other than 2 is read as little-endian.
  auto half = [&](size_t at) {
    return id.byte_order == 2 ? static_cast<uint16_t>(header[at] << 8 | header[at + 1])
                              : static_cast<uint16_t>(header[at + 1] << 8 | header[at]);
  };
  id.type = half(16);
  id.machine = half(18);
  return id;
}

std::string Describe(const ElfIdentity& id) {
  const char* bits = id.elf_class == 1 ? "32-bit" : id.elf_class == 2 ? "64-bit" : "unknown class";
  const char* order = id.byte_order == 1 ? "little-endian" : id.byte_order == 2 ? "big-endian" : "unknown byte order";
  return fmt::format("ELF machine {} ({}, {})", id.machine, bits, order);
}

}  // namespace

Error CheckSameMachine(const std::string& path, const std::string& reference) {
  // Only errors about the reference are wrapped, so the message tells which of the two files
  // failed.
  auto want = ReadElfIdentity(reference);
  if (!want.ok()) return Wrap(want.err(), "running executable");
  auto got = ReadElfIdentity(path);
  if (!got.ok()) return got.err();
  // ET_EXEC or ET_DYN (a position-independent executable).
  if (got->type != 2 && got->type != 3) return Error::New("not an ELF executable");
  if (got->elf_class != want->elf_class || got->byte_order != want->byte_order || got->machine != want->machine) {
    return Error::New(fmt::format("built for {}, this host runs {}", Describe(*got), Describe(*want)));
  }
  return {};
}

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

  // Read after the target is resolved, so a bad target path costs no download.
  auto data = body();
  if (!data.ok()) return data.err();
  if (Error err = options.verify(*data)) return err;

  auto step = [&](std::string_view name) {
    if (options.on_step) options.on_step(name);
  };
  auto rename = options.rename ? options.rename : RenameFile;
  // The first change to the directory: a body refused above leaves even old leftovers in place.
  fs::SweepTemporaryFiles(*target, std::chrono::duration_cast<std::chrono::seconds>(kStaleNewFile));
  // The fixed names of earlier versions of this swap.
  for (const char* suffix : {".new", ".old"}) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "." + name + suffix.
    std::string name = ".";
    // For the target "agent" these are ".agent.new" and ".agent.old". unlink removes a link
    // itself, not the file it names.
    name += fs::BaseName(*target);
    name += suffix;
    (void)unlink(fs::JoinPath({fs::DirName(*target), name}).c_str());
  }
  step("write");
  auto new_path = fs::WriteTemporaryFile(*target, *data, 0755);
  if (!new_path.ok()) return new_path.err();
  step("check");
  if (options.before_swap) {
    if (Error err = options.before_swap(*new_path, *target)) {
      (void)unlink(new_path->c_str());
      return err;
    }
  }
  step("rename");
  if (Error err = rename(*new_path, *target)) {
    (void)unlink(new_path->c_str());
    return err;
  }
  step("sync");
  // The new build is already in place here, so Apply reports success.
  fs::SyncDir(fs::DirName(*target));
  return {};
}

}  // namespace platform::selfupdate
