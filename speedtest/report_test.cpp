/*
 * Checks that values not known appear as null and that a 5 ms ping is written as 5000000. It
 * searches for fragments because the timestamp differs from run to run.
 */
#include "speedtest/report.h"

#include <gtest/gtest.h>

namespace speedtest {
namespace {

using namespace std::chrono_literals;

TEST(ReportTest, UnknownUserAndDurationsNotTaken) {
  auto s = std::make_shared<Server>();
  s->URL = "http://127.0.0.1:8080/speedtest/upload.php";
  s->TestDuration.Ping = 5ms;
  auto report = Report(nullptr, {s});
  ASSERT_TRUE(report.ok());
  EXPECT_NE(report->find(R"("user_info":null,"servers":[{"url":"http://127.0.0.1:8080/speedtest/upload.php")"),
            std::string::npos)
      << *report;
  EXPECT_NE(report->find(R"("test_duration":{"ping":5000000,"download":null,"upload":null,"total":null})"),
            std::string::npos)
      << *report;
}

}  // namespace
}  // namespace speedtest
