#include "client/internal/updater/updater.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "build_settings.h"
#include "platform/log.h"
#include "platform/minisign/minisign.h"
#include "platform/url/url.h"

namespace client::updater {

using platform::Error;
using platform::Result;
namespace http = platform::http;
namespace log = platform::log;
namespace minisign = platform::minisign;

namespace {

// The new executable's body, read while it downloads.
struct Download {
  std::string body;
  Error too_large;
};

// Fetches `url`'s detached signature and checks `data` against it.
Error VerifySignature(const platform::Context& ctx, http::Client& httpClient, const std::string& url,
                      const std::string& public_key, std::string_view data) {
  auto key = minisign::ParsePublicKey(public_key);
  if (!key.ok()) return Wrap(key.err(), "update public key");
  http::Request req{.method = "GET", .url = url + ".minisig"};
  // One byte more than allowed, so that a longer file is seen as such.
  req.max_body_bytes = minisign::kMaxSignatureFile + 1;
  auto resp = httpClient.Do(ctx, std::move(req));
  if (!resp.ok()) return Wrap(resp.err(), "download signature");
  if (resp->status != 200) return Error::New(fmt::format("signature download returned HTTP {}", resp->status));
  auto sig = minisign::ParseSignature(resp->body);
  if (!sig.ok()) return Wrap(sig.err(), "signature");
  if (Error err = minisign::Verify(*key, *sig, data)) return Wrap(err, "signature");
  return {};
}

}  // namespace

Error Apply(const platform::Context& ctx, http::Client& httpClient, const std::string& updateURL,
            const RestartFn& restart, const Options& options) {
  log::Printf("[updater] downloading update from {}", updateURL);
  if (auto u = platform::url::URL::Parse(updateURL); !u.ok()) return Wrap(u.err(), "build request");

  // The body is only read for a 200 answer; a failure while reading it
  // belongs to the apply step.
  Download download;
  http::Request req{.method = "GET", .url = updateURL};
  req.on_response = [&download](const http::Response& r) {
    if (r.status != 200) return;
    log::Print("[updater] applying update...");
    // Room for the announced length saves copies while the body grows.
    size_t length = 0;
    if (auto text = http::HeaderValue(r.headers, "Content-Length")) {
      std::from_chars(text->data(), text->data() + text->size(), length);
    }
    download.body.reserve(std::min(length, kMaxExecutable));
  };
  auto resp = httpClient.Do(ctx, std::move(req), [&download](std::string_view piece) {
    if (download.body.size() + piece.size() > kMaxExecutable) {
      download.too_large = Error::New(fmt::format("update is larger than {} bytes", kMaxExecutable));
      return false;
    }
    download.body.append(piece);
    return true;
  });
  Error read_error;
  if (!resp.ok()) {
    if (!Is(resp.err(), http::ErrBodyRead)) return Wrap(resp.err(), "download");
    read_error = Wrap(resp.err(), "read body");
  } else if (resp->status != 200) {
    return Error::New(fmt::format("download returned HTTP {}", resp->status));
  }
  if (download.too_large) read_error = download.too_large;

  platform::selfupdate::Options replace = options.replace;
  std::string public_key = options.public_key.value_or(build_settings::kUpdatePublicKey);
  replace.verify = [&](std::string_view data) {
    return VerifySignature(ctx, httpClient, updateURL, public_key, data);
  };
  auto body = [&]() -> Result<std::string> {
    if (read_error) return read_error;
    return std::move(download.body);
  };
  if (Error err = platform::selfupdate::Apply(body, replace)) {
    if (Error rollback = platform::selfupdate::RollbackError(err)) {
      return Wrap(rollback, "apply failed and rollback failed");
    }
    return Wrap(err, "apply (rolled back)");
  }

  log::Print("[updater] binary replaced — restarting service");
  if (Error err = restart()) return Wrap(err, "restart service");
  return {};
}

}  // namespace client::updater
