#include "speedtest/location.h"

#include <gtest/gtest.h>

namespace speedtest {
namespace {

TEST(LocationTest, ParseTable) {
  struct Case {
    const char* name;
    const char* position;
    const char* want;  // String() or the error.
  };
  const Case kCases[] = {
      {"", "35.5,-120", "(Custom-Default) [35.5, -120]"},
      {"lab", "+1,2", "(Custom-lab) [1, 2]"},
      {"", "91,10", "invalid input. got: 91, expected between -90 and 90"},
      {"", "10,-180.5", "invalid input. got: -180.5, expected between -180 and 180"},
      {"", "abc,10", "invalid input: abc"},
      {"", " 1,10", "invalid input:  1"},
      {"", "1,2,3", "invalid location input: 1,2,3"},
      {"", "12", "invalid location input: 12"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.position);
    auto loc = ParseLocation(c.name, c.position);
    EXPECT_EQ(loc.ok() ? loc->String() : loc.err().Message(), c.want);
  }
  ASSERT_TRUE(GetLocation("custom-lab").ok());  // Added to the table.
  EXPECT_EQ(GetLocation("nowhere").err().Message(), "not found location");
  EXPECT_EQ(GetLocation("SanFrancisco")->CC, "us");
  EXPECT_GE(Locations().size(), 26u);
}

TEST(LocationTest, DistanceIsHaversine) {
  struct Case {
    double lat1, lon1, lat2, lon2, km;
  };
  const Case kCases[] = {
      {1, 0, 0, 0, 6378.137 * 3.141592653589793 / 180},
      {52.52, 13.405, 52.52, 13.405, 0},
      // Along the equator a degree of longitude is a degree of latitude; at
      // 60 degrees north it is half that; across the date line the short way.
      {0, 0, 0, 1, 111.3194908},
      {60, 0, 60, 1, 55.6592156},
      {60, 179.5, 60, -179.5, 55.6592156},
      {-33.87, 151.21, 51.51, -0.13, 17013.1053360},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lat1 << "," << c.lon1 << " - " << c.lat2 << "," << c.lon2);
    EXPECT_NEAR(Distance(c.lat1, c.lon1, c.lat2, c.lon2), c.km, 1e-6);
  }
}

}  // namespace
}  // namespace speedtest
