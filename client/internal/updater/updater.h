#pragma once

#include <functional>
#include <optional>
#include <string>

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
  // How the executable is replaced; its verification step is Apply's own.
  platform::selfupdate::Options replace{};
};

// One update attempt: downloads the executable at `updateURL`, checks its
// detached signature (`updateURL` + ".minisig") against the publisher's key,
// puts it in place of the running executable (rolled back if the swap fails)
// and calls `restart`. Returns an error for every failure; the agent then
// keeps running on its old executable.
platform::Error Apply(const platform::Context& ctx, platform::http::Client& httpClient, const std::string& updateURL,
                      const RestartFn& restart, const Options& options = {});

// Largest executable accepted: the whole build is held in memory.
inline constexpr size_t kMaxExecutable = size_t{256} << 20;

}  // namespace client::updater
