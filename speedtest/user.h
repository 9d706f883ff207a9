#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace speedtest {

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

}  // namespace speedtest
