#pragma once

// The report of a run as one JSON object: a local timestamp, the caller
// ("user_info", null when unknown) and every server with its figures
// (Speedtest::JSON).

#include <string>

#include "platform/error.h"
#include "speedtest/server.h"
#include "speedtest/user.h"

namespace speedtest {

platform::Result<std::string> Report(const User* user, const Servers& servers);

}  // namespace speedtest
