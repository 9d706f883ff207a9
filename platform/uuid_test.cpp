/*
 * Draws 200 identifiers from NewUUID, checks the text layout of each and then that no two were
 * equal.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform {
namespace {

TEST(UUIDTest, VersionFourTextFormAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id.ok()) << id.err().Message();
    ASSERT_EQ(id->size(), 36u);
    for (size_t k = 0; k < id->size(); ++k) {
      const char c = (*id)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(c, '-') << *id;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    // Byte 6 starts at index 14 and byte 8 at 19, whose top bits 10 leave 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace platform
