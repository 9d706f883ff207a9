#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/net/dialer.h"
#include "speedtest/location.h"
#include "speedtest/manager.h"
#include "speedtest/server.h"
#include "speedtest/user.h"

namespace speedtest {

// The engine's version text and the User-Agent of its requests.
inline constexpr const char* kVersion = "1.7.10";
extern const std::string DefaultUserAgent;  // "quorvin/velmetric 1.7.10"

// The latency probe a client uses.
enum Proto : int { HTTP = 0, TCP = 1, ICMP = 2 };

// The configuration of a measurement client. The zero value is the agent's.
struct UserConfig {
  // The transport every request goes through; built by NewUserConfig.
  std::shared_ptr<platform::http::Client> T{};
  std::string UserAgent{};  // Empty: DefaultUserAgent.
  std::string Proxy{};      // Empty: the environment's proxy.
  // Local address for outgoing connections, optionally "network://address".
  std::string Source{};
  // Name resolution from the source address too (where the HTTP library
  // supports it; ours does not, see NewUserConfig).
  bool DnsBindSource = false;
  platform::net::ControlHook DialerControl{};
  bool Debug = false;
  Proto PingMode = HTTP;
  bool SavingMode = false;     // Forces MaxConnections to 1.
  // Workers per throughput direction, fixed. 0 or less: one per processor
  // to start with, more while the rate grows (up to DataManager::kMaxWorkers).
  int64_t MaxConnections = 0;
  std::string CityFlag{};
  std::string LocationFlag{};  // "lat,lon"
  std::optional<speedtest::Location> Location{};
  std::string Keyword{};
};

// The measurement client: the engine's configuration, its HTTP transport,
// its dialers, its throughput engine (every Manager operation is the
// client's own and forwards to a DataManager) and, once discovered, the
// caller's User.
//
// Threads: configure it on one thread; afterwards requests, probes and the
// Manager operations may come from many threads at once.
// A fetched server list, or what was decoded of it together with the error.
struct FetchedServers {
  Servers servers;
  platform::Error err;
};

class Speedtest : public Manager, public std::enable_shared_from_this<Speedtest> {
 public:
  using Option = std::function<void(Speedtest&)>;

  // The caller, once FetchUserInfoContext succeeded.
  std::shared_ptr<speedtest::User> User;

  // Applies `config`: defaults, dialers, transport. Never fails: a setting
  // that cannot be used is skipped with a debug warning.
  void NewUserConfig(UserConfig config);
  const UserConfig& config() const { return *config_; }

  // Sends `request` through the configured transport with exactly one
  // User-Agent header; "transport is nil" without a transport. Status codes
  // are not examined.
  platform::Result<platform::http::Response> RoundTrip(const platform::Context& ctx, platform::http::Request request,
                                                       const platform::http::BodySink& sink = nullptr);
  // Every engine request is sent here; it goes through RoundTrip.
  platform::Result<platform::http::Response> Do(const platform::Context& ctx, platform::http::Request request,
                                                const platform::http::BodySink& sink = nullptr);

  // Many request sequences at once on one event loop (http::Client::DoMany),
  // each request with the User-Agent that RoundTrip gives.
  void DoMany(const platform::Context& ctx, std::vector<platform::http::Request> first,
              const platform::http::Client::NextStep& next);

  // Asks the public service who the caller is (its configuration document)
  // and keeps the first client it names as User. Errors pass unchanged;
  // "failed to fetch user information" when the document names none.
  platform::Result<std::shared_ptr<speedtest::User>> FetchUserInfoContext(const platform::Context& ctx);
  platform::Result<std::shared_ptr<speedtest::User>> FetchUserInfo();

  // The public service's server list: decoded (JSON, or the static XML list
  // when the JSON answer declares a length of zero), every server probed
  // once at the same time under one 4-second deadline of its own (Latency,
  // -1ns on failure), distances computed when User is known, sorted by
  // distance. ErrServerNotFound with an empty list.
  FetchedServers FetchServerListContext(const platform::Context& ctx);
  FetchedServers FetchServers();

  // One server by its ID from the service's mobile configuration document;
  // ErrServerNotFound when it is not there.
  platform::Result<std::shared_ptr<Server>> FetchServerByIDContext(const platform::Context& ctx,
                                                                   const std::string& id);
  platform::Result<std::shared_ptr<Server>> FetchServerByID(const std::string& id);

  // A server record for a test server at `base_url` ("http://host:port").
  platform::Result<std::shared_ptr<Server>> CustomServer(const std::string& base_url);

  // A report of the user and the servers as one JSON object.
  platform::Result<std::string> JSON(const Servers& servers) const;

  // Base URL (scheme and host) of the public service; the paths are fixed.
  const std::string& ServiceURL() const { return service_url_; }
  void SetServiceURL(std::string url) { service_url_ = std::move(url); }

  const platform::net::Dialer& tcpDialer() const { return tcp_dialer_; }
  const platform::net::Dialer& ipDialer() const { return ip_dialer_; }
  // The throughput engine behind the Manager operations.
  const std::shared_ptr<speedtest::Manager>& manager() const { return manager_; }

  // Manager, forwarded.
  void AddTotalDownload(int64_t n) override { manager_->AddTotalDownload(n); }
  void AddTotalUpload(int64_t n) override { manager_->AddTotalUpload(n); }
  double GetAvgDownloadRate() override { return manager_->GetAvgDownloadRate(); }
  double GetAvgUploadRate() override { return manager_->GetAvgUploadRate(); }
  ByteRate GetEWMADownloadRate() override { return manager_->GetEWMADownloadRate(); }
  ByteRate GetEWMAUploadRate() override { return manager_->GetEWMAUploadRate(); }
  int64_t GetTotalDownload() override { return manager_->GetTotalDownload(); }
  int64_t GetTotalUpload() override { return manager_->GetTotalUpload(); }
  std::shared_ptr<Chunk> NewChunk() override { return manager_->NewChunk(); }
  std::shared_ptr<TestDirection> RegisterDownloadHandler(RequestRoutine routine) override {
    return manager_->RegisterDownloadHandler(std::move(routine));
  }
  std::shared_ptr<TestDirection> RegisterUploadHandler(RequestRoutine routine) override {
    return manager_->RegisterUploadHandler(std::move(routine));
  }
  void Reset() override { manager_->Reset(); }
  void SetCallbackDownload(std::function<void(ByteRate)> callback) override {
    manager_->SetCallbackDownload(std::move(callback));
  }
  void SetCallbackUpload(std::function<void(ByteRate)> callback) override {
    manager_->SetCallbackUpload(std::move(callback));
  }
  speedtest::Manager& SetCaptureTime(std::chrono::nanoseconds d) override { return manager_->SetCaptureTime(d); }
  speedtest::Manager& SetNThread(int64_t n) override { return manager_->SetNThread(n); }
  speedtest::Manager& SetRateCaptureFrequency(std::chrono::nanoseconds d) override {
    return manager_->SetRateCaptureFrequency(d);
  }
  speedtest::Snapshots& Snapshots() override { return manager_->Snapshots(); }
  void Wait() override { manager_->Wait(); }

 private:
  friend std::shared_ptr<Speedtest> New(std::vector<Option> options);

  // Replaces any User-Agent of `request` with the configured one.
  void SetUserAgent(platform::http::Request& request) const;

  std::shared_ptr<speedtest::Manager> manager_;
  std::shared_ptr<UserConfig> config_;
  platform::net::Dialer tcp_dialer_;
  platform::net::Dialer ip_dialer_;
  std::string service_url_;
};

// A ready client with a fresh throughput engine and the default
// configuration; `options` are applied last, in order.
std::shared_ptr<Speedtest> New(std::vector<Speedtest::Option> options = {});

// Options for New.
Speedtest::Option WithUserConfig(UserConfig config);
Speedtest::Option WithServiceURL(std::string url);

}  // namespace speedtest
