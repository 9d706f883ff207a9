#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

// Replacing the running program's executable file with a new build.
namespace platform::selfupdate {

// Produces the whole new executable, such as a download's body.
using BodyReader = std::function<Result<std::string>()>;

struct Options {
  // Checks the new executable's bytes before anything is written; an error
  // refuses them. Required.
  std::function<Error(std::string_view data)> verify;
  // The file to replace; empty: the running executable
  // (fs::RunningExecutable). A symbolic link is followed, and stays.
  std::string target_path{};
  // Renames `from` to `to`; empty: rename(2). Tests make it fail.
  std::function<Error(const std::string& from, const std::string& to)> rename{};
  // Runs once the new file is written whole beside the target (`new_path`),
  // before it is renamed; its error removes the new file and leaves the
  // target as it was. Optional.
  std::function<Error(const std::string& new_path, const std::string& target)> before_swap{};
  // Called as each step begins ("write", "check", "rename", "sync"), so that
  // tests can stop the process there. Optional.
  std::function<void(std::string_view step)> on_step{};
};

// Reads the whole body, verifies it, writes it to a new file beside the
// target under a random name (".<name>.tmp-<random>", created exclusively,
// no link followed, mode 0755 less the umask, flushed to disk) and renames
// that over the target: one rename, so at every instant the target is the
// old build or the new one, whole. Any error leaves the target as it was and
// removes the new file. New files an interrupted attempt left behind are
// removed at the next one.
Error Apply(const BodyReader& body, const Options& options);

// Whether the file at `path` is an ELF executable for the same class (32 or
// 64 bit), byte order and machine as the file at `reference`, such as the
// running executable: "not an ELF executable" or "built for ... , this host
// runs ..." otherwise.
Error CheckSameMachine(const std::string& path, const std::string& reference);

}  // namespace platform::selfupdate
