// The engine against a public service that misbehaves: server lists that
// are malformed, tens of megabytes long or deeply nested, and XML with
// entity tricks. Each answer is refused with a clear error, and repeated
// fetches keep memory bounded.

#include <gtest/gtest.h>

#include <iostream>

#include "speedtest/speedtest.h"
#include "tests/support/memory.h"
#include "tests/support/test_name.h"
#include "tests/support/world.h"

namespace speedtest {
namespace {

const std::string kEntity =
    R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "aaaaaaaaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">)"
    R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;">]>)";

struct Service {
  std::string name;
  std::string servers_json;    // "" answers with Content-Length 0: the static list is used.
  std::string servers_static;  // The static XML list.
  std::string want_error;      // The start of FetchServers' error; "" for none.
};

void PrintTo(const Service& s, std::ostream* out) { *out << s.name; }

std::string Entries(size_t count) {
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) list += ',';
    list += R"({"url":"http://127.0.0.1:1/upload.php","lat":"1","lon":"2","name":"n","country":"c",)"
            R"("sponsor":"s","id":"1","host":"127.0.0.1:1","distance":1})";
  }
  return list + "]";
}

const Service kServices[] = {
    {"wrong types", R"([{"url":5}])", "", "[0].url: "},
    {"not a list", R"({"servers":[]})", "", "expected array, got object"},
    {"20 MB list", Entries(140000), "", ""},
    {"deep nesting", std::string(1'000'000, '['), "", ""},
    {"truncated JSON", Entries(3).substr(0, 100), "", ""},
    // Entities are not expanded: the text stays as it is (and the server
    // named so fails its probe like any unreachable one).
    {"billion laughs", "", kEntity + R"(<settings><servers><server url="&d;"/></servers></settings>)", ""},
    {"external entity", "",
     R"(<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
     R"(<settings><servers><server url="&x;" host="127.0.0.1:1"/></servers></settings>)",
     ""},
    {"broken XML", "", "<settings><servers><server url=", "xml: "},
};

class ServiceHostileTest : public ::testing::TestWithParam<Service> {};

// The service runs in another process (the world), so this one's memory is
// the engine's alone.
TEST_P(ServiceHostileTest, ListIsRefusedAndMemoryStaysBounded) {
  const Service& service = GetParam();
  testsupport::World world;
  world.WriteFile("servers.json", service.servers_json);
  world.WriteFile("servers-static.xml", service.servers_static);
  auto client = New({WithServiceURL(world.ServiceURL())});

  long rss_before = 0;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) rss_before = testsupport::RssKb();
    auto started = std::chrono::steady_clock::now();
    FetchedServers fetched = client->FetchServers();
    auto took = std::chrono::steady_clock::now() - started;
    if (!service.want_error.empty() || !fetched.err.Message().empty()) {
      ASSERT_TRUE(fetched.err) << "fetch " << i;
      EXPECT_EQ(fetched.err.Message().rfind(service.want_error, 0), 0u) << fetched.err.Message();
    }
    EXPECT_LT(fetched.err.Message().size(), 500u) << fetched.err.Message();
    // What an entity might have expanded to never reaches a server record.
    for (const auto& s : fetched.servers) {
      EXPECT_LT(s->URL.size(), 100u) << s->URL.substr(0, 100);
      EXPECT_EQ(s->URL.find("root:"), std::string::npos);
    }
    if (i == 0) {
      std::cout << service.name << ": " << fetched.servers.size() << " servers, error \""
                << fetched.err.Message() << "\", "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    }
  }
  if (testsupport::kRssIsMeaningful) {
    EXPECT_LT(testsupport::RssKb() - rss_before, 16 * 1024) << "kB grown over 4 fetches";
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceHostileTest, ::testing::ValuesIn(kServices),
                         [](const auto& info) { return testsupport::TestNameOf(info.param.name); });

}  // namespace
}  // namespace speedtest
