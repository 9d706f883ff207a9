/*
 * Builds a measurement client and carries its requests. New ties a throughput engine to the
 * client's socket set, then applies the default configuration and the options in turn.
 * NewUserConfig turns a configuration into two dialers and an HTTP transport whose hooks keep that
 * same socket set current, which is how the engine learns of bytes still unacknowledged. Requests
 * leave through RoundTrip or DoMany, both of which stamp the configured User-Agent. Reconfiguring
 * replaces the dialers, transport and settings, but keeps the engine and the socket set.
 */
#include "speedtest/speedtest.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/format.h"
#include "platform/url/url.h"
#include "speedtest/data_manager.h"
#include "speedtest/debug.h"
#include "speedtest/report.h"

namespace speedtest {

using platform::Error;
using platform::Result;
namespace http = platform::http;
using namespace std::chrono_literals;

// Built by dynamic initialization, so a static initializer in another source file must not rely on
// it being ready.
const std::string DefaultUserAgent = fmt::format("quorvin/velmetric {}", kVersion);

namespace {

// Unsent bytes a connection's kernel queue may hold before the socket stops
// taking more.
constexpr int kUnsentBytesLimit = 128 << 10;

// An upload counts its bytes as it hands them to the kernel, less what the
// server has not acknowledged yet (see SocketSet). Left to itself the
// kernel queues megabytes per connection: kept short, the queue costs less
// memory and the count follows the link even where that subtraction cannot
// be made. Best effort: a kernel without the option queues as before.
void LimitUnsentBytes(int fd) {
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytesLimit, sizeof kUnsentBytesLimit);
}


// The numeric form of `host` as `family` resolves it, or an error.
Result<std::string> ResolveAddress(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type; only the
  // first entry is used below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  char text[NI_MAXHOST] = "";
  // NI_NUMERICHOST makes this a plain formatting step, with no reverse lookup.
  rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  // Freed before rc is examined, so the failing path releases the list too.
  freeaddrinfo(found);
  if (rc != 0) return Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  return std::string(text);
}

}  // namespace

// Needs manager_ in place, which New sees to before its first call. The configuration is taken by
// value because it is completed here and then stored. Debug output is only ever switched on: a
// later configuration with Debug false leaves it running.
void Speedtest::NewUserConfig(UserConfig config) {
  if (config.Debug) EnableDebug();
  // Must come before SetNThread, which would otherwise receive the caller's own count.
  if (config.SavingMode) config.MaxConnections = 1;
  manager_->SetNThread(config.MaxConnections);

  if (!config.CityFlag.empty()) {
    auto city = GetLocation(config.CityFlag);
    config.Location.reset();
    if (city.ok()) {
      config.Location = *city;
    } else {
      Debugf("Warning: skipping command line arguments: --city. err: {}\n", city.err().Message());
    }
  }
  // A position outranks a city. The reset drops even a city just found, so a bad position leaves
  // no location at all: "Tokyo" with "91,10" ends up empty. With both flags empty the caller's
  // Location stays as given.
  if (!config.LocationFlag.empty()) {
    auto position = ParseLocation(config.CityFlag, config.LocationFlag);
    config.Location.reset();
    if (position.ok()) {
      config.Location = *position;
    } else {
      Debugf("Warning: skipping command line arguments: --location. err: {}\n", position.err().Message());
    }
  }
  if (config.UserAgent.empty()) config.UserAgent = DefaultUserAgent;

  std::string tcp_source, ip_source;
  if (!config.Source.empty()) {
    std::string address = config.Source;
    if (size_t scheme = address.find("://"); scheme != std::string::npos) address = address.substr(scheme + 3);
    // One resolution serves both dialers: the TCP one binds "[address]:0",
    // the raw IP one the bare address.
    auto resolved = ResolveAddress(address, AF_UNSPEC);
    if (resolved.ok()) {
      tcp_source = ip_source = *resolved;
    } else {
      Debugf("Warning: skipping parse the source address. err: {}\n", resolved.err().Message());
    }
    if (config.DnsBindSource) {
      // libcurl's threaded resolver cannot bind its queries to a source.
      Debugf("Warning: name resolution stays on the default route: not supported by the HTTP library\n");
    }
  }

  std::optional<std::string> proxy;
  if (!config.Proxy.empty()) {
    // Parsing only validates: the transport gets the original text. A proxy that does not parse
    // leaves the optional unset, just as an empty setting does.
    auto parsed = platform::url::URL::Parse(config.Proxy);
    if (parsed.ok()) {
      proxy = config.Proxy;
    } else {
      Debugf("Warning: skipping parse the proxy host. err: {}\n", parsed.err().Message());
    }
  }

  tcp_dialer_ = platform::net::Dialer{30s, 30s, tcp_source, config.DialerControl};
  ip_dialer_ = platform::net::Dialer{30s, 30s, ip_source, config.DialerControl};

  http::ClientOptions transport;
  transport.connect_timeout = 30s;
  transport.keepalive_idle = 30s;
  transport.max_idle_connections = 100;
  transport.idle_timeout = 90s;
  transport.http2 = true;
  transport.proxy = proxy;
  transport.source_address = tcp_source;
  // The hooks share ownership of the socket set instead of holding the client, so they stay valid
  // if the transport outlives it. The user's hook runs after the limit and can therefore override
  // it; if it returns an error, the socket never enters the set.
  transport.socket_hook = [user = config.DialerControl, sockets = sockets_](
                              const std::string& network, const std::string& address, int fd) -> platform::Error {
    LimitUnsentBytes(fd);
    if (user) {
      if (platform::Error err = user(network, address, fd)) return err;
    }
    sockets->Add(fd);
    return platform::Error();
  };
  // The system reuses descriptor numbers, so an entry left behind could later describe an
  // unrelated connection.
  transport.socket_close_hook = [sockets = sockets_](int fd) { sockets->Remove(fd); };
  transport.upload_handing_hook = [sockets = sockets_](int fd, size_t bytes) {
    sockets->Handing(fd, static_cast<int64_t>(bytes));
  };
  // Overwrites any T the caller put in the configuration.
  config.T = std::make_shared<http::Client>(std::move(transport));
  // Comes last because config is moved from here. A reference obtained earlier from config()
  // belongs to the replaced object and must not be used afterwards.
  config_ = std::make_shared<UserConfig>(std::move(config));
}

void Speedtest::SetUserAgent(http::Request& request) const {
  // Header names are case-insensitive and the list may hold repeats, so every spelling goes before
  // one is appended.
  std::erase_if(request.headers, [](const auto& h) { return platform::EqualFold(h.first, "User-Agent"); });
  request.headers.emplace_back("User-Agent", config_->UserAgent);
}

Result<http::Response> Speedtest::RoundTrip(const platform::Context& ctx, http::Request request,
                                            const http::BodySink& sink) {
  if (!config_ || !config_->T) return Error::New("transport is nil");
  SetUserAgent(request);
  return config_->T->Do(ctx, std::move(request), sink);
}

void Speedtest::DoMany(const platform::Context& ctx, std::vector<http::Request> first,
                       const http::Client::NextStep& next) {
  if (!config_ || !config_->T) {
    // Each slot still gets one answer, with a zero header time. The steps returned are dropped, so
    // no sequence goes on.
    for (size_t i = 0; i < first.size(); ++i) next(i, Error::New("transport is nil"), platform::Duration{0});
    return;
  }
  for (auto& request : first) SetUserAgent(request);
  config_->T->DoMany(ctx, std::move(first), [&](size_t slot, const Result<http::Response>& result,
                                                platform::Duration header_time) {
    auto step = next(slot, result, header_time);
    // Follow-up requests are created inside next and would otherwise leave without the header; an
    // empty step passes through untouched.
    if (step) SetUserAgent(step->request);
    return step;
  });
}

Result<http::Response> Speedtest::Do(const platform::Context& ctx, http::Request request,
                                     const http::BodySink& sink) {
  return RoundTrip(ctx, std::move(request), sink);
}

Result<std::shared_ptr<User>> Speedtest::FetchUserInfoContext(const platform::Context& ctx) {
  auto user = DiscoverUser(*this, ctx);
  if (!user.ok()) return user.err();
  // Assigned only on success, so a failed lookup keeps the user found before. The type is
  // qualified because the member User hides it.
  User = std::make_shared<speedtest::User>(std::move(*user));
  return User;
}

Result<std::shared_ptr<User>> Speedtest::FetchUserInfo() {
  return FetchUserInfoContext(platform::Context::Background());
}

Result<platform::url::URL> Speedtest::ServiceEndpoint(std::string_view path) const {
  if (service_url_.empty()) return ErrNoServiceURL;
  return platform::url::URL::Parse(service_url_ + std::string(path));
}

FetchedServers Speedtest::FetchServerListContext(const platform::Context& ctx) {
  return FetchServerList(*this, ctx);
}

FetchedServers Speedtest::FetchServers() { return FetchServerListContext(platform::Context::Background()); }

Result<std::shared_ptr<Server>> Speedtest::FetchServerByIDContext(const platform::Context& ctx,
                                                                  const std::string& id) {
  return FetchServerWithID(*this, ctx, id);
}

Result<std::shared_ptr<Server>> Speedtest::FetchServerByID(const std::string& id) {
  return FetchServerByIDContext(platform::Context::Background(), id);
}

Result<std::shared_ptr<Server>> Speedtest::CustomServer(const std::string& base_url) {
  return NewCustomServer(*this, base_url);
}

// The user pointer is null until a lookup has stored one.
Result<std::string> Speedtest::JSON(const Servers& servers) const { return Report(User.get(), servers); }

std::shared_ptr<Speedtest> New(std::vector<Speedtest::Option> options) {
  auto client = std::make_shared<Speedtest>();
  auto manager = NewDataManager();
  // The callbacks capture the socket set and not the client, since the client owns the engine and
  // a shared pointer back to it would form a cycle.
  manager->SetUnackedUploadBytes([sockets = client->sockets_] { return sockets->UnackedBytes(); });
  manager->SetHeldDownloadBytes([sockets = client->sockets_] { return sockets->HeldBytes(); });
  client->manager_ = std::move(manager);
  // Gives a usable client even without options. Each WithUserConfig then runs the whole setup
  // again, so of two the later one's settings replace the earlier one's; they are not merged.
  client->NewUserConfig(UserConfig{.UserAgent = DefaultUserAgent});
  for (const auto& option : options) option(*client);
  return client;
}

Speedtest::Option WithUserConfig(UserConfig config) {
  // Passes a copy, so one option can configure several clients.
  return [config = std::move(config)](Speedtest& s) { s.NewUserConfig(config); };
}

Speedtest::Option WithServiceURL(std::string url) {
  return [url = std::move(url)](Speedtest& s) { s.SetServiceURL(url); };
}

}  // namespace speedtest
