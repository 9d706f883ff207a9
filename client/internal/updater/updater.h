#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/internal/updater/trial.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/selfupdate/selfupdate.h"

namespace client::updater {

// Restarts the agent on its new executable (svc::Reexec or svc::Restart);
// on success it may end the process instead of returning.
using RestartFn = std::function<platform::Error()>;

struct Options {
  // The publisher's minisign public key (the Base64 line of its key file);
  // none: the key built into the agent.
  std::optional<std::string> public_key{};
  // How the executable is replaced; its verification and before-swap steps
  // are Apply's own.
  platform::selfupdate::Options replace{};
  // Checks the new build, written beside the executable, before the swap;
  // none: CheckBuild.
  std::function<platform::Error(const std::string& path)> check_build{};
  // The agent's state directory, where the replaced build is kept while the
  // new one is on trial (see trial.h); empty: none is kept.
  std::string state_dir{};
  // How long after the swap the trial's guard acts (TrialTimes::deadline).
  platform::Duration trial_deadline = std::chrono::minutes(5);
  // Called once the new build is in place on trial, before the restart:
  // starts the trial's guard. Optional.
  std::function<void(const Trial& trial)> start_guard{};
};

// Whether the build at `path` runs here: an ELF executable for this host's
// machine that, started with `version` in an empty environment with no
// input, ends within 10 s with status 0 and prints its version line.
platform::Error CheckBuild(const std::string& path);

// Whether a build whose signed trusted comment is `trusted_comment` is meant
// for this machine: a word "linux-<machine>" there must name `host_machine`
// (the kernel's name, as uname -m prints it) or the machine this build was
// compiled for. A comment without such a word says nothing and passes.
platform::Error CheckArchitecture(std::string_view trusted_comment, const std::string& host_machine);

// One update attempt: downloads the executable at `updateURL`, checks its
// detached signature (`updateURL` + ".minisig") against the publisher's key,
// checks that it runs here, keeps the running build for a trial, puts the new
// one in place of the running executable (rolled back if the swap fails) and
// calls `restart`. Returns an error for every failure; the agent then
// keeps running on its old executable.
platform::Error Apply(const platform::Context& ctx, platform::http::Client& httpClient, const std::string& updateURL,
                      const RestartFn& restart, const Options& options = {});

// Marks the errors of Apply that refuse the offered build for good (the
// signature, the checks that it runs here, an answer other than 408, 429 or
// 5xx, a restart after the swap): a new token is needed. Every other failure
// (the network, a busy server, the disk) may pass.
inline const platform::Error ErrRefused = platform::Error::New("update refused");

// Largest executable accepted: the whole build is held in memory.
inline constexpr size_t kMaxExecutable = size_t{256} << 20;

}  // namespace client::updater
