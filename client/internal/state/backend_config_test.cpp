#include "client/internal/state/backend_config.h"

#include <gtest/gtest.h>

namespace client::state {
namespace {

TEST(DecodeBackendConfigTest, Table) {
  struct Case {
    const char* json;
    const char* want_error;  // nullptr: decodes.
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
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.err().Message(), c.want_error);
    } else {
      ASSERT_TRUE(cfg.ok()) << cfg.err().Message();
      EXPECT_EQ(cfg->Speedtest.Schedule, c.want_schedule);
    }
  }
}

}  // namespace
}  // namespace client::state
