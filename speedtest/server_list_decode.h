#pragma once

#include <string_view>

#include "platform/error.h"
#include "speedtest/server.h"
#include "speedtest/speedtest.h"

namespace speedtest {

// The public service's JSON server list: an array of server objects (a null
// entry is skipped). The servers decoded before an invalid entry come back
// with the error.
FetchedServers DecodeJSONList(std::string_view body);

// The static XML server list ("settings" with "servers" and "client").
platform::Result<ServerList> DecodeXMLList(std::string_view body);

}  // namespace speedtest
