#pragma once

// The measurement engine. Each concept has its header, source and test:
//
//   speedtest.h      the client: configuration, HTTP transport, dialers, and
//                    the entry points below (speedtest_test.cpp)
//   user.h           who the caller is, from the public service
//   location.h       search positions (the city table) and distances
//   server.h         the test server record and what picks among servers
//   server_list.h    the public service's server list and its
//                    pre-measurement, one server by ID, a custom server
//   latency.h        the latency test and its HTTP, TCP and ICMP probes
//   throughput.h     the download and upload tests and their requests
//   data_manager.h   the throughput engine: workers, sampler, stop rule
//                    (manager.h is its interface; internal/ holds its rate
//                    statistics and warm-up)
//   report.h         the JSON report of a run
//   byte_rate.h      a rate in bytes per second and its printed forms
//   transport/       the test servers' TCP protocol and its packet loss
//   debug.h          the engine's debug lines

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/net/dialer.h"
#include "platform/net/socket_set.h"
#include "platform/url/url.h"
#include "speedtest/location.h"
#include "speedtest/manager.h"
#include "speedtest/server.h"
#include "speedtest/server_list.h"
#include "speedtest/user.h"

namespace speedtest {

// The engine's version text and the User-Agent of its requests.
inline constexpr const char* kVersion = "1.7.10";
extern const std::string DefaultUserAgent;  // "quorvin/velmetric 1.7.10"

// Asking the public service (server list, user, server by ID) without its
// URL.
inline const platform::Error ErrNoServiceURL = platform::Error::New("no public service URL set");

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
  // Workers per throughput direction, fixed (at most 32). 0 or less: one
  // per processor, at most 4, to start with, more while the rate grows (up
  // to DataManager::kMaxWorkers).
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

  // The public service's server list, pre-measured and sorted by distance
  // (FetchServerList).
  FetchedServers FetchServerListContext(const platform::Context& ctx);
  FetchedServers FetchServers();

  // One server by its ID (FetchServerWithID).
  platform::Result<std::shared_ptr<Server>> FetchServerByIDContext(const platform::Context& ctx,
                                                                   const std::string& id);
  platform::Result<std::shared_ptr<Server>> FetchServerByID(const std::string& id);

  // A server record for a test server at `base_url` ("http://host:port",
  // NewCustomServer).
  platform::Result<std::shared_ptr<Server>> CustomServer(const std::string& base_url);

  // A report of the user and the servers as one JSON object (Report).
  platform::Result<std::string> JSON(const Servers& servers) const;

  // Base URL (scheme and host) of the public service; the paths are fixed.
  // None until WithServiceURL or SetServiceURL gives one.
  const std::string& ServiceURL() const { return service_url_; }
  void SetServiceURL(std::string url) { service_url_ = std::move(url); }
  // The service's URL with `path`; ErrNoServiceURL without a service URL,
  // or the parse error.
  platform::Result<platform::url::URL> ServiceEndpoint(std::string_view path) const;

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
  // Every connection of every transport this client made: what the uploads
  // wrote to them and the servers have not acknowledged is not counted.
  std::shared_ptr<platform::net::SocketSet> sockets_ = std::make_shared<platform::net::SocketSet>();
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
