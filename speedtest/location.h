#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace speedtest {

// A search position for the server list: a city of the built-in table or a
// custom position.
struct Location {
  std::string Name;
  std::string CC;  // Two-letter country code; empty for a custom position.
  double Lat = 0;
  double Lon = 0;

  // "(name) [lat, lon]" with the numbers in their shortest exact form.
  std::string String() const;
};

// The city table, keyed by lower-case city name. ParseLocation adds custom
// positions to it; both take the table's lock.
std::map<std::string, Location> Locations();

// The table entry for `name` (looked up in lower case), or "not found location".
platform::Result<Location> GetLocation(std::string_view name);

// A custom position from "lat,lon" in decimal degrees, named "Custom-<name>"
// ("Custom-Default" for an empty name) and added to the table. Errors:
// "invalid location input: <text>", "invalid input: <part>" for a part that
// is not a number, "invalid input. got: <part>, expected between -90 and 90"
// (180 for the longitude).
platform::Result<Location> ParseLocation(std::string_view name, std::string_view position);

// Great-circle distance in km between two points given in degrees.
double Distance(double lat1, double lon1, double lat2, double lon2);

}  // namespace speedtest
