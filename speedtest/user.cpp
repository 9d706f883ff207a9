/*
 * Finds out who the caller is from the service's configuration document. DiscoverUser gets the
 * endpoint from the client, fetches it through the client's Do, hands the body to DecodeUsers and
 * returns the first user; an error at any step ends the chain.
 */
#include "speedtest/user.h"

#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/http/client.h"
#include "speedtest/debug.h"
#include "speedtest/speedtest.h"

namespace speedtest {
namespace {

constexpr const char* kConfigPath = "/speedtest-config.php";
// The configuration document is a few kilobytes; anything far larger is not
// one, and is not held in memory.
constexpr size_t kMaxConfigDocument = 4 << 20;

}  // namespace

std::string User::String() const { return fmt::format("{} ({}) [{}, {}] {}", IP, Isp, Lat, Lon, ""); }

platform::Result<Users> DecodeUsers(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  // A failed parse leaves a partial tree: never use it.
  if (!parsed) {
    std::string what = parsed.description();
    // Lowers the first letter because the text follows "xml: ". The cast matters: tolower is
    // undefined for a negative char.
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return platform::Error::New(fmt::format("xml: {} at offset {}", what, parsed.offset));
  }
  Users users;
  for (pugi::xml_node client : doc.document_element().children("client")) {
    // The braces fill User by position, so the order must stay IP, Lat, Lon, Isp. pugixml gives ""
    // for a missing attribute.
    users.Users.push_back(User{client.attribute("ip").value(), client.attribute("lat").value(),
                               client.attribute("lon").value(), client.attribute("isp").value()});
  }
  return users;
}

platform::Result<User> DiscoverUser(Speedtest& client, const platform::Context& ctx) {
  auto endpoint = client.ServiceEndpoint(kConfigPath);
  if (!endpoint.ok()) return endpoint.err();
  const std::string url = endpoint->String();
  Debugf("Retrieving user info: {}\n", url);
  platform::http::Request request;
  request.url = url;
  request.max_body_bytes = kMaxConfigDocument;
  auto response = client.Do(ctx, std::move(request));
  if (!response.ok()) return response.err();
  // The response's status is not looked at here: a body that names a client counts, even with a
  // 503.
  auto users = DecodeUsers(response->body);
  if (!users.ok()) return users.err();
  if (users->Users.empty()) return platform::Error::New("failed to fetch user information");
  return users->Users.front();
}

}  // namespace speedtest
