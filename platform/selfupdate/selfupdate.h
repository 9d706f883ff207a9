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
  // before anything is renamed; its error removes the new file and leaves
  // the target as it was. Optional.
  std::function<Error(const std::string& new_path, const std::string& target)> before_swap{};
};

// Reads the whole body, verifies it, writes it to ".<name>.new" beside the
// target (mode 0755 when created) and swaps it in: the target becomes
// ".<name>.old", the new file becomes the target, and the old file is
// removed. When the second rename fails, the old file is renamed back; if
// that fails too, the error is a rollback failure (see RollbackError) and no
// file is left at the target. Any error before the renames leaves the target
// as it was.
Error Apply(const BodyReader& body, const Options& options);

// Whether the file at `path` is an ELF executable for the same class (32 or
// 64 bit), byte order and machine as the file at `reference`, such as the
// running executable: "not an ELF executable" or "built for ... , this host
// runs ..." otherwise.
Error CheckSameMachine(const std::string& path, const std::string& reference);

// For an error returned by Apply: the error of the failed rollback, or an
// empty error when there was no rollback failure.
Error RollbackError(const Error& err);

}  // namespace platform::selfupdate
