#include "speedtest/server_list.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/format.h"
#include "platform/json/decode.h"
#include "platform/url/url.h"
#include "speedtest/debug.h"
#include "speedtest/location.h"
#include "speedtest/speedtest.h"

namespace speedtest {

using platform::Context;
using platform::Error;
using platform::Result;
namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServersPath = "/api/js/servers";
constexpr const char* kStaticServersPath = "/speedtest-servers-static.php";
constexpr const char* kServerByIDPath = "/api/ios-config.php";
// A real list is a few megabytes at most; a larger answer is not one and is
// not held in memory.
constexpr size_t kMaxListBody = 16 << 20;
constexpr Duration kPreMeasureDeadline = 4s;
constexpr Duration kPreMeasurePause = 1ms;
// Probes in flight at once: threads for the TCP and ICMP probes, slots of
// the event loop for HTTP. A list of thousands must not open thousands of
// connections.
constexpr size_t kProbesInFlight = 64;
// Servers of a list taken at most, in the list's order (nearest first, as
// the service gives them); the rest are not decoded. A real list has tens.
constexpr size_t kMaxServers = 1000;

// A text as a decimal number; one that does not read as one counts as 0.
double Degrees(const std::string& text) {
  double value = 0;
  auto [end, ec] = platform::FromChars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

Error DecodeServer(const nlohmann::json& entry, Server& s, size_t index) {
  std::string path = fmt::format("[{}]", index);
  struct Field {
    const char* key;
    std::string* out;
  };
  const Field fields[] = {{"url", &s.URL},         {"lat", &s.Lat},         {"lon", &s.Lon}, {"name", &s.Name},
                          {"country", &s.Country}, {"sponsor", &s.Sponsor}, {"id", &s.ID},   {"host", &s.Host}};
  for (const Field& f : fields) {
    if (Error err = json::ReadString(entry, f.key, path + "." + f.key, *f.out)) return err;
  }
  if (Error err = json::ReadDouble(entry, "distance", path + ".distance", s.Distance)) return err;
  const nlohmann::json* loss = json::Member(entry, "packet_loss");
  if (loss == nullptr) return {};
  bool is_null = false;
  if (Error err = json::ExpectObject(*loss, path + ".packet_loss", &is_null); err || is_null) return err;
  if (Error err = json::ReadInt(*loss, "sent", path + ".packet_loss.sent", s.PacketLoss.Sent)) return err;
  if (Error err = json::ReadInt(*loss, "dup", path + ".packet_loss.dup", s.PacketLoss.Dup)) return err;
  return json::ReadInt(*loss, "max", path + ".packet_loss.max", s.PacketLoss.Max);
}

// Finds where a JSON array's first `n` elements end, in text fed piece by
// piece, from its nesting alone (the parser still judges what it is
// given), so that a huge list is neither held nor built whole.
class ArrayCut {
 public:
  explicit ArrayCut(size_t n) : n_(n) {}

  // Scans `piece`; true once the cut is found.
  bool Feed(std::string_view piece) {
    for (size_t i = 0; i < piece.size() && cut_ == kNone && !ended_; ++i) Scan(piece[i], seen_ + i);
    seen_ += piece.size();
    return cut_ != kNone;
  }
  // The text up to the cut, closed; `text` itself without one.
  std::string_view Apply(std::string_view text, std::string& storage) const {
    if (cut_ == kNone || cut_ > text.size()) return text;
    storage.assign(text.substr(0, cut_));
    storage += ']';
    return storage;
  }

 private:
  void Scan(char c, size_t at) {
    if (nesting_.Feed(c) < 0 && nesting_.depth() == 0) {
      ended_ = true;
    } else if (c == ',' && !nesting_.in_string() && nesting_.depth() == 1 && ++elements_ == n_) {
      cut_ = at;
    }
  }

  static constexpr size_t kNone = std::string_view::npos;
  const size_t n_;
  json::Nesting nesting_;
  size_t seen_ = 0, elements_ = 0;
  bool ended_ = false;
  size_t cut_ = kNone;
};

}  // namespace

FetchedServers DecodeJSONList(std::string_view body) {
  FetchedServers out;
  ArrayCut cut(kMaxServers);
  cut.Feed(body);
  std::string storage;
  auto doc = json::Parse(cut.Apply(body, storage));
  if (!doc.ok()) {
    out.err = doc.err();
    return out;
  }
  if (!doc->is_array()) {
    out.err = Error::New(fmt::format("expected array, got {}", doc->type_name()));
    return out;
  }
  for (size_t i = 0; i < doc->size(); ++i) {
    const nlohmann::json& entry = (*doc)[i];
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      out.err = Error::New(fmt::format("[{}]: expected object, got {}", i, entry.type_name()));
      return out;
    }
    auto s = std::make_shared<Server>();
    if (Error err = DecodeServer(entry, *s, i)) {
      out.err = err;
      return out;
    }
    out.servers.push_back(std::move(s));
  }
  return out;
}

std::string ServerList::String() const { return speedtest::String(Servers); }

Result<ServerList> DecodeXMLList(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    std::string what = parsed.description();
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return Error::New(fmt::format("xml: {} at offset {}", what, parsed.offset));
  }
  ServerList list;
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node node : root.child("servers").children("server")) {
    if (list.Servers.size() == kMaxServers) break;
    auto s = std::make_shared<Server>();
    s->URL = node.attribute("url").value();
    s->Lat = node.attribute("lat").value();
    s->Lon = node.attribute("lon").value();
    s->Name = node.attribute("name").value();
    s->Country = node.attribute("country").value();
    s->Sponsor = node.attribute("sponsor").value();
    s->ID = node.attribute("id").value();
    s->Host = node.attribute("host").value();
    list.Servers.push_back(std::move(s));
  }
  for (pugi::xml_node node : root.children("client")) {
    list.Users.push_back(User{node.attribute("ip").value(), node.attribute("lat").value(),
                              node.attribute("lon").value(), node.attribute("isp").value()});
  }
  return list;
}

namespace {

// The HTTP pre-measurement on one event loop, kProbesInFlight servers at a
// time in the list's order: two sendings per server, the time to the second
// response's header is its latency; the first response warms the
// connection up.
void PreMeasureHTTP(Speedtest& client, const Servers& servers, const Context& ctx) {
  struct Probe {
    size_t server = 0;
    size_t sendings_left = 2;
    int responses = 0;
    http::Request request;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < servers.size(); ++i) {
    servers[i]->Latency = Duration{-1};
    auto url = BesideURL(servers[i]->URL, "latency.txt");
    if (!url.ok() || url->host.empty()) continue;
    probes.push_back(Probe{.server = i, .request = http::Request{.url = url->String()}});
  }
  // Each slot probes one server after another; slot_probe[slot] is its
  // current one.
  std::vector<size_t> slot_probe;
  std::vector<http::Request> first;
  for (size_t i = 0; i < std::min(kProbesInFlight, probes.size()); ++i) {
    slot_probe.push_back(i);
    first.push_back(probes[i].request);
  }
  size_t next_probe = first.size();
  client.DoMany(ctx, std::move(first), [&](size_t slot, const Result<http::Response>& result, Duration header_time) {
    Probe& p = probes[slot_probe[slot]];
    --p.sendings_left;
    const bool stopped = !result.ok() && platform::IsContextError(result.err());
    if (result.ok() && ++p.responses >= 2) servers[p.server]->Latency = header_time;
    std::optional<http::Client::Step> step;
    if (stopped) return step;
    if (p.sendings_left > 0) return std::optional(http::Client::Step{p.request, result.ok() ? kPreMeasurePause : Duration{0}});
    if (next_probe < probes.size()) {
      slot_probe[slot] = next_probe++;
      step = http::Client::Step{probes[slot_probe[slot]].request, Duration{0}};
    }
    return step;
  });
}

// The TCP and ICMP probes block a thread each: a bounded pool runs them; the
// shared deadline ends the ones still waiting for a thread at once.
void PreMeasureBlocking(const Servers& servers, const Context& ctx, Proto mode) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < servers.size(); i = next++) {
      Server& s = *servers[i];
      auto samples = mode == TCP ? s.TCPPing(ctx, 1, kPreMeasurePause, nullptr)
                                 : s.ICMPPing(ctx, kPreMeasureDeadline, 1, kPreMeasurePause, nullptr);
      s.Latency = samples.ok() && !samples->empty() ? samples->front() : Duration{-1};
    }
  };
  std::vector<std::jthread> pool;
  for (size_t i = 0; i < std::min(kProbesInFlight, servers.size()); ++i) pool.emplace_back(work);
}

}  // namespace

FetchedServers FetchServerList(Speedtest& client, const Context& ctx) {
  const UserConfig& config = client.config();
  auto u = client.ServiceEndpoint(kServersPath);
  if (!u.ok()) return {{}, u.err()};
  platform::url::Values query;
  if (!config.Keyword.empty()) query.Set("search", config.Keyword);
  if (config.Location) {
    query.Set("lat", platform::ShortestFixed(config.Location->Lat));
    query.Set("lon", platform::ShortestFixed(config.Location->Lon));
  }
  u->raw_query = query.Encode();
  std::string list_url = u->String();
  Debugf("Retrieving servers: {}\n", list_url);

  // Read no further than the servers taken.
  std::string body;
  ArrayCut cut(kMaxServers);
  auto response = client.Do(ctx, http::Request{.url = list_url}, [&](std::string_view piece) {
    body.append(piece.substr(0, kMaxListBody - body.size()));
    return !cut.Feed(piece) && body.size() < kMaxListBody;
  });
  if (!response.ok()) return {{}, response.err()};
  FetchedServers fetched;
  if (http::HeaderValue(response->headers, "Content-Length") == "0") {
    u->path = kStaticServersPath;
    u->raw_query.clear();
    auto static_list = client.Do(ctx, http::Request{.url = u->String(), .max_body_bytes = kMaxListBody});
    if (!static_list.ok()) return {{}, static_list.err()};
    auto list = DecodeXMLList(static_list->body);
    if (!list.ok()) return {{}, list.err()};
    fetched.servers = std::move(list->Servers);
  } else {
    fetched = DecodeJSONList(body);
    if (fetched.err) return fetched;
  }
  Servers& servers = fetched.servers;
  Debugf("Servers Num: {}\n", servers.size());
  for (auto& s : servers) s->Context = client.shared_from_this();

  // The deadline is the pre-measurement's own: the caller's context does
  // not shorten it.
  platform::CancelScope deadline = platform::WithTimeout(Context::Background(), kPreMeasureDeadline);
  Debugf("Echo each server...\n");
  if (config.PingMode == TCP || config.PingMode == ICMP) {
    PreMeasureBlocking(servers, deadline.context(), config.PingMode);
  } else {
    PreMeasureHTTP(client, servers, deadline.context());
  }
  deadline.Cancel();

  if (client.User) {
    double user_lat = Degrees(client.User->Lat), user_lon = Degrees(client.User->Lon);
    for (auto& s : servers) s->Distance = Distance(Degrees(s->Lat), Degrees(s->Lon), user_lat, user_lon);
  }
  SortByDistance(servers);
  if (servers.empty()) fetched.err = ErrServerNotFound;
  return fetched;
}

Result<std::shared_ptr<Server>> FetchServerWithID(Speedtest& client, const Context& ctx, const std::string& id) {
  auto u = client.ServiceEndpoint(kServerByIDPath);
  if (!u.ok()) return u.err();
  platform::url::Values query;
  query.Set("serverid", id);
  u->raw_query = query.Encode();
  auto response = client.Do(ctx, http::Request{.url = u->String(), .max_body_bytes = kMaxListBody});
  if (!response.ok()) return response.err();
  auto list = DecodeXMLList(response->body);
  if (!list.ok()) return list.err();
  for (auto& s : list->Servers) {
    if (s->ID != id) continue;
    if (!list->Users.empty()) {
      const speedtest::User& u0 = list->Users.front();
      s->Distance = Distance(Degrees(s->Lat), Degrees(s->Lon), Degrees(u0.Lat), Degrees(u0.Lon));
    }
    s->Context = client.shared_from_this();
    return s;
  }
  return ErrServerNotFound;
}

Result<std::shared_ptr<Server>> NewCustomServer(Speedtest& client, const std::string& base_url) {
  auto u = platform::url::URL::Parse(base_url);
  if (!u.ok()) return u.err();
  auto s = std::make_shared<Server>();
  s->URL = fmt::format("{}://{}{}", u->scheme, u->host, "/speedtest/upload.php");
  s->ID = "Custom";
  s->Lat = s->Lon = s->Country = s->Sponsor = "?";
  s->Name = s->Host = u->host;
  s->Context = client.shared_from_this();
  return s;
}

}  // namespace speedtest
