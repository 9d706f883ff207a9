#include "client/internal/updater/updater.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "build_settings.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/minisign/minisign.h"
#include "platform/process.h"
#include "platform/url/url.h"

namespace client::updater {

using platform::Error;
using platform::Result;
namespace http = platform::http;
namespace log = platform::log;
namespace minisign = platform::minisign;

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckLimit = 10s;

// The new executable's body, read while it downloads.
struct Download {
  std::string body;
  Error too_large;
};

// An answer that may be different later: the server is busy or failing.
bool Transient(int status) { return status == 408 || status == 429 || status >= 500; }

// Marks `err` as a refusal of the build itself, final for its token.
Error Refusal(const Error& err) { return Error::Marked(err.Message(), err, ErrRefused); }

// A download of the update: the attempt's own deadline (the context) rather
// than the client's limit for backend requests, and a stall ends it.
http::Request DownloadRequest(const std::string& url) {
  return http::Request{.method = "GET",
                       .url = url,
                       .timeout = std::chrono::milliseconds(0),
                       .low_speed = http::Request::LowSpeed{.bytes_per_second = 1024, .time = std::chrono::seconds(60)}};
}

// The machine this build was compiled for, by the kernel's name for it. A
// 32-bit ARM build may run on a 64-bit kernel, which names itself aarch64.
constexpr const char* kBuildMachine =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__arm__)
    "armv7l";
#elif defined(__i386__)
    "i686";
#else
    "";
#endif

std::string HostMachine();

// Fetches `url`'s detached signature and checks `data` against it.
Error VerifySignature(const platform::Context& ctx, http::Client& httpClient, const std::string& url,
                      const std::string& public_key, std::string_view data) {
  auto key = minisign::ParsePublicKey(public_key);
  if (!key.ok()) return Refusal(Wrap(key.err(), "update public key"));
  http::Request req = DownloadRequest(url + ".minisig");
  // One byte more than allowed, so that a longer file is seen as such.
  req.max_body_bytes = minisign::kMaxSignatureFile + 1;
  auto resp = httpClient.Do(ctx, std::move(req));
  if (!resp.ok()) return Wrap(resp.err(), "download signature");
  if (resp->status != 200) {
    Error err = Error::New(fmt::format("signature download returned HTTP {}", resp->status));
    return Transient(resp->status) ? err : Refusal(err);
  }
  auto sig = minisign::ParseSignature(resp->body);
  if (!sig.ok()) return Refusal(Wrap(sig.err(), "signature"));
  if (Error err = minisign::Verify(*key, *sig, data)) return Refusal(Wrap(err, "signature"));
  if (Error err = CheckArchitecture(sig->trusted_comment, HostMachine())) return Refusal(err);
  return {};
}

// The kernel's name for this machine ("x86_64", "aarch64", "armv7l").
std::string HostMachine() {
  struct utsname names;
  if (uname(&names) != 0) return "";
  return names.machine;
}

// Room for the announced length saves copies while the body grows; it is
// only a saving, so a length this host cannot hold is no error here.
void ReserveAnnounced(std::string& body, const http::Response& response) {
  size_t length = 0;
  if (auto text = http::HeaderValue(response.headers, "Content-Length")) {
    std::from_chars(text->data(), text->data() + text->size(), length);
  }
  try {
    body.reserve(std::min(length, kMaxExecutable));
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

Error CheckArchitecture(std::string_view trusted_comment, const std::string& host_machine) {
  for (size_t start = 0; start < trusted_comment.size();) {
    size_t end = std::min(trusted_comment.find(' ', start), trusted_comment.size());
    std::string_view word = trusted_comment.substr(start, end - start);
    start = end + 1;
    if (!word.starts_with("linux-")) continue;
    std::string_view machine = word.substr(6);
    if (machine == kBuildMachine || machine == host_machine) return {};
    return Error::New(fmt::format("build for {}, this host runs linux-{}", platform::EscapeControl(std::string(word)),
                                  host_machine));
  }
  return {};
}

Error CheckBuild(const std::string& path) {
  auto running = platform::fs::RunningExecutable();
  if (!running.ok()) return Wrap(running.err(), "resolve executable");
  if (Error err = platform::selfupdate::CheckSameMachine(path, *running)) return Wrap(err, "new build");
  std::string output;
  Error err = platform::process::Run({.file = path,
                                      .args = {"version"},
                                      .env = std::vector<std::string>{},
                                      .output = &output,
                                      .limit = kCheckLimit});
  if (err) return Wrap(err, "new build: version");
  if (!output.starts_with("zelvoagent ") || output.find('\n') == std::string::npos) {
    return Error::New("new build: version: printed no version line");
  }
  return {};
}

Error Apply(const platform::Context& ctx, http::Client& httpClient, const std::string& updateURL,
            const RestartFn& restart, const Options& options) {
  log::Printf("[updater] downloading update from {}", updateURL);
  if (auto u = platform::url::URL::Parse(updateURL); !u.ok()) return Refusal(Wrap(u.err(), "build request"));

  // The body is only read for a 200 answer; a failure while reading it
  // belongs to the apply step.
  Download download;
  http::Request req = DownloadRequest(updateURL);
  req.on_response = [&download](const http::Response& r) {
    if (r.status != 200) return;
    log::Print("[updater] applying update...");
    ReserveAnnounced(download.body, r);
  };
  auto resp = httpClient.Do(ctx, std::move(req), [&download](std::string_view piece) {
    if (download.body.size() + piece.size() > kMaxExecutable) {
      download.too_large = Error::New(fmt::format("update is larger than {} bytes", kMaxExecutable));
      return false;
    }
    try {
      download.body.append(piece);
    } catch (const std::bad_alloc&) {
      download.too_large = Error::New(fmt::format("no memory for an update of {} bytes", download.body.size()));
      return false;
    }
    return true;
  });
  Error read_error;
  if (!resp.ok()) {
    if (!Is(resp.err(), http::ErrBodyRead)) return Wrap(resp.err(), "download");
    read_error = Wrap(resp.err(), "read body");
  } else if (resp->status != 200) {
    Error err = Error::New(fmt::format("download returned HTTP {}", resp->status));
    return Transient(resp->status) ? err : Refusal(err);
  }
  if (download.too_large) read_error = Refusal(download.too_large);

  platform::selfupdate::Options replace = options.replace;
  std::string public_key = options.public_key.value_or(build_settings::kUpdatePublicKey);
  replace.verify = [&](std::string_view data) {
    return VerifySignature(ctx, httpClient, updateURL, public_key, data);
  };
  auto body = [&]() -> Result<std::string> {
    if (read_error) return read_error;
    return std::move(download.body);
  };
  auto check_build = options.check_build ? options.check_build : CheckBuild;
  std::optional<Trial> trial;
  replace.before_swap = [&](const std::string& new_path, const std::string& target) -> Error {
    if (Error err = check_build(new_path)) return Refusal(err);
    if (options.state_dir.empty()) return {};
    auto begun = BeginTrial(options.state_dir, target, options.trial_deadline);
    if (!begun.ok()) return begun.err();
    trial = *begun;
    return {};
  };
  if (Error err = platform::selfupdate::Apply(body, replace)) {
    if (trial) EndTrial(options.state_dir);
    return Wrap(err, "apply (rolled back)");
  }

  log::Print("[updater] binary replaced — restarting service");
  if (trial && options.start_guard) options.start_guard(*trial);
  // The new build is in place whatever the restart does: nothing to try again.
  if (Error err = restart()) return Refusal(Wrap(err, "restart service"));
  return {};
}

}  // namespace client::updater
