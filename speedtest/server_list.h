#pragma once

// The public service's server list: fetching and decoding it, the latency
// pre-measurement of every server in it, one server by its ID, and a record
// for a test server of the caller's choice. The client's FetchServer*
// methods and CustomServer run these.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "speedtest/server.h"
#include "speedtest/user.h"

namespace speedtest {

class Speedtest;

// A fetched server list, or what was decoded of it together with the error.
struct FetchedServers {
  Servers servers;
  platform::Error err;
};

// The shape of the service's XML server document.
struct ServerList {
  speedtest::Servers Servers{};
  std::vector<User> Users{};
  std::string String() const;
};

// The list: decoded (JSON, or the static XML list when the JSON answer
// declares a length of zero), every server probed once at the same time
// under one 4-second deadline of its own (Latency, -1ns on failure),
// distances computed when the client's User is known, sorted by distance.
// ErrServerNotFound with an empty list.
FetchedServers FetchServerList(Speedtest& client, const platform::Context& ctx);

// One server by its ID from the service's mobile configuration document;
// ErrServerNotFound when it is not there.
platform::Result<std::shared_ptr<Server>> FetchServerWithID(Speedtest& client, const platform::Context& ctx,
                                                            const std::string& id);

// A server record for a test server at `base_url` ("http://host:port").
platform::Result<std::shared_ptr<Server>> NewCustomServer(Speedtest& client, const std::string& base_url);

// The public service's JSON server list: an array of server objects (a null
// entry is skipped). The servers decoded before an invalid entry come back
// with the error.
FetchedServers DecodeJSONList(std::string_view body);

// The static XML server list ("settings" with "servers" and "client").
platform::Result<ServerList> DecodeXMLList(std::string_view body);

}  // namespace speedtest
