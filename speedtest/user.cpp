#include "speedtest/user.h"

#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace speedtest {

std::string User::String() const { return fmt::format("{} ({}) [{}, {}] {}", IP, Isp, Lat, Lon, ""); }

platform::Result<Users> DecodeUsers(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  // A failed parse leaves a partial tree: never use it.
  if (!parsed) {
    std::string what = parsed.description();
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return platform::Error::New(fmt::format("xml: {} at offset {}", what, parsed.offset));
  }
  Users users;
  for (pugi::xml_node client : doc.document_element().children("client")) {
    users.Users.push_back(User{client.attribute("ip").value(), client.attribute("lat").value(),
                               client.attribute("lon").value(), client.attribute("isp").value()});
  }
  return users;
}

}  // namespace speedtest
