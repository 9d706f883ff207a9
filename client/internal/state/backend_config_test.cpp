/*
 * Checks decoding against a table of small documents with their exact error texts, and encoding by
 * comparing the written text and by decoding it again.
 */
#include "client/internal/state/backend_config.h"

#include <gtest/gtest.h>

namespace client::state {
namespace {

TEST(DecodeBackendConfigTest, Table) {
  struct Case {
    const char* json;
    const char* want_error;  // nullptr: decodes.
    // Compared only for documents that decode; rows with an error leave it empty.
    const char* want_schedule;
  };
  const Case kCases[] = {
      {R"({"SPEEDTEST":{"Schedule":"0 * * * *"}})", nullptr, "0 * * * *"},
      {R"({"speedtest":null,"version":null,"system":{"update_token":null}})", nullptr, ""},
      {"null", nullptr, ""},
      {R"({"speedtest":{"schedule":5}})", "speedtest.schedule: expected string, got number", ""},
      {R"({"system":"x"})", "system: expected object, got string", ""},
      {"[]", "expected object, got array", ""},
      {"", "unexpected end of JSON input", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto cfg = DecodeBackendConfig(c.json);
    if (c.want_error) {
      // A failed ASSERT ends the whole test, so err() below is not asked of a successful result,
      // nor a value of a failed one.
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.err().Message(), c.want_error);
    } else {
      ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
      EXPECT_EQ(cfg->Speedtest.Schedule, c.want_schedule);
    }
  }
}

// config.json keeps a splay beside its schedule, and is byte for byte what
// it was before splays for a document without one.
TEST(EncodeBackendConfigTest, SplayIsStoredOnlyWhenPresent) {
  auto without = DecodeBackendConfig(R"({"version":"7","speedtest":{"schedule":"*/15 * * * *"}})");
  ASSERT_TRUE(without.ok());
  // The input has no system member, yet the stored text carries an empty one.
  EXPECT_EQ(*EncodeBackendConfig(*without),
            "{\n  \"version\": \"7\",\n  \"speedtest\": {\n    \"schedule\": \"*/15 * * * *\"\n  },\n"
            "  \"system\": {}\n}");
  // The splay comes first in this input and second in the expected text, which shows that the
  // encoder sets the order.
  auto with = DecodeBackendConfig(R"({"version":"7","speedtest":{"splay":"10m","schedule":"*/15 * * * *"}})");
  ASSERT_TRUE(with.ok());
  auto stored = EncodeBackendConfig(*with);
  EXPECT_NE(stored->find("\"schedule\": \"*/15 * * * *\",\n    \"splay\": \"10m\"\n"), std::string::npos) << *stored;
  EXPECT_EQ(DecodeBackendConfig(*stored)->Speedtest.Splay, "10m");
  // A bare number is refused, not taken as a count of some unit.
  EXPECT_EQ(DecodeBackendConfig(R"({"speedtest":{"splay":600}})").err().Message(),
            "speedtest.splay: expected string, got number");
}

}  // namespace
}  // namespace client::state
