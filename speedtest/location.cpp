/*
 * Keeps one table of named coordinates for the whole process, adds positions parsed from "lat,lon"
 * text to it, and measures the distance between two points. Adding and looking up both pass the
 * key through Lower, so an entry is found whatever the ASCII case of the name asked for. Text is
 * parsed before the lock is taken, so bad input never touches the table. Distance works on its
 * arguments alone and needs no lock.
 */
#include "speedtest/location.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "platform/format.h"

namespace speedtest {
namespace {

// Table() does not take this lock itself, so its callers must hold it for as long as they use the
// reference. The mutex is not recursive: code that holds it must not call Locations, GetLocation
// or ParseLocation.
std::mutex g_mu;

// Guarded by g_mu. Coordinates of each city's centre.
std::map<std::string, Location>& Table() {
  // Built on the first call and never deleted, so it stays usable while other static objects are
  // destroyed at exit. Keys must be lower case, or GetLocation cannot find them.
  static auto* table = new std::map<std::string, Location>{
      {"brasilia", {"brasilia", "br", -15.7939, -47.8828}},
      {"hongkong", {"hongkong", "hk", 22.3193, 114.1694}},
      {"tokyo", {"tokyo", "jp", 35.6762, 139.6503}},
      {"london", {"london", "uk", 51.5072, -0.1276}},
      {"moscow", {"moscow", "ru", 55.7558, 37.6173}},
      {"beijing", {"beijing", "cn", 39.9042, 116.4074}},
      {"paris", {"paris", "fr", 48.8566, 2.3522}},
      {"sanfrancisco", {"sanfrancisco", "us", 37.7749, -122.4194}},
      {"newyork", {"newyork", "us", 40.7128, -74.006}},
      {"yishun", {"yishun", "sg", 1.4304, 103.8354}},
      {"delhi", {"delhi", "in", 28.7041, 77.1025}},
      {"monterrey", {"monterrey", "mx", 25.6866, -100.3161}},
      {"berlin", {"berlin", "de", 52.52, 13.405}},
      {"maputo", {"maputo", "mz", -25.9692, 32.5732}},
      {"honolulu", {"honolulu", "us", 21.3069, -157.8583}},
      {"seoul", {"seoul", "kr", 37.5665, 126.978}},
      {"osaka", {"osaka", "jp", 34.6937, 135.5023}},
      {"shanghai", {"shanghai", "cn", 31.2304, 121.4737}},
      {"urumqi", {"urumqi", "cn", 43.8256, 87.6168}},
      {"ottawa", {"ottawa", "ca", 45.4215, -75.6972}},
      {"capetown", {"capetown", "za", -33.9249, 18.4241}},
      {"sydney", {"sydney", "au", -33.8688, 151.2093}},
      {"perth", {"perth", "au", -31.9523, 115.8613}},
      {"warsaw", {"warsaw", "pl", 52.2297, 21.0122}},
      {"kampala", {"kampala", "ug", 0.3476, 32.5825}},
      {"bangkok", {"bangkok", "th", 13.7563, 100.5018}},
  };
  return *table;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` as a number of degrees within [-limit, limit].
platform::Result<double> Degrees(std::string_view text, int limit) {
  std::string_view digits = text;
  // One leading plus is dropped before parsing, so "+1" is read as "1". The error messages quote
  // `text`, which still has the sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = platform::FromChars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole part, so "12x" fails because parsing ends before the "x". NaN
  // has to be caught here: both range comparisons below are false for it, and it would pass as a
  // valid angle.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
      std::isnan(value)) {
    return platform::Error::New(fmt::format("invalid input: {}", text));
  }
  // The limits themselves are accepted: 90 passes as a latitude, 90.5 does not. A number too large
  // for a double gets this range error too, not the one for malformed text.
  if (ec == std::errc::result_out_of_range || value < -limit || value > limit) {
    return platform::Error::New(fmt::format("invalid input. got: {}, expected between -{} and {}", text, limit, limit));
  }
  return value;
}

}  // namespace

std::string Location::String() const {
  return fmt::format("({}) [{}, {}]", Name, platform::FormatFloat(Lat), platform::FormatFloat(Lon));
}

std::map<std::string, Location> Locations() {
  // The returned map is a copy made while the lock is still held, so the caller can iterate over
  // it without locking.
  std::lock_guard lock(g_mu);
  return Table();
}

platform::Result<Location> GetLocation(std::string_view name) {
  std::lock_guard lock(g_mu);
  auto it = Table().find(Lower(name));
  if (it == Table().end()) return platform::Error::New("not found location");
  return it->second;
}

platform::Result<Location> ParseLocation(std::string_view name, std::string_view position) {
  size_t comma = position.find(',');
  // Exactly one comma is required: "12" fails the first test, "1,2,3" the second.
  if (comma == std::string_view::npos || position.find(',', comma + 1) != std::string_view::npos) {
    return platform::Error::New(fmt::format("invalid location input: {}", position));
  }
  auto lat = Degrees(position.substr(0, comma), 90);
  if (!lat.ok()) return lat.err();
  auto lon = Degrees(position.substr(comma + 1), 180);
  if (!lon.ok()) return lon.err();
  Location loc{"Custom-" + std::string(name.empty() ? "Default" : name), "", *lat, *lon};
  std::lock_guard lock(g_mu);
  // Parsing the same name again replaces the earlier entry. The "custom-" prefix keeps built-in
  // cities from being overwritten: "Tokyo" is stored under "custom-tokyo".
  Table()[Lower(loc.Name)] = loc;
  return loc;
}

double Distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kRadius = 6378.137;
  // Dividing by 360 instead of 180 gives half the difference in radians, as the haversine formula
  // needs. The sines are squared below, so 179.5 against -179.5, a difference of 359 degrees,
  // counts the same as 1 degree and the short way round is measured.
  double dlat = std::sin((lat1 - lat2) * kPi / 360);
  double dlon = std::sin((lon1 - lon2) * kPi / 360);
  double a = dlat * dlat + std::cos(lat1 * kPi / 180) * std::cos(lat2 * kPi / 180) * dlon * dlon;
  double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  return kRadius * c;
}

}  // namespace speedtest
