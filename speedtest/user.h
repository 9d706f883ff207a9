#pragma once

// Who the caller is, as the public service sees it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace speedtest {

class Speedtest;

// The caller as the public service sees it; texts exactly as received.
struct User {
  std::string IP;
  std::string Lat;
  std::string Lon;
  std::string Isp;

  // "ip (isp) [lat, lon] " (it ends in a blank).
  std::string String() const;
};

// The configuration document as it is read: every "client" element under
// the document's root element.
struct Users {
  std::vector<User> Users;
};

// Decodes the service's configuration document. Malformed XML or an empty
// body is an error ("xml: ...").
platform::Result<Users> DecodeUsers(std::string_view xml);

// Asks the public service who the caller is (its configuration document):
// the first client it names. Errors pass unchanged; "failed to fetch user
// information" when the document names none.
platform::Result<User> DiscoverUser(Speedtest& client, const platform::Context& ctx);

}  // namespace speedtest
