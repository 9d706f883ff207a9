/*
 * Runs user discovery against a loopback HTTP server and checks the decoded fields, the errors and
 * the User-Agent header that arrives. Serve sets the answer, the handler gives it out and notes
 * the header, and one mutex guards what they share, since requests are handled outside the test's
 * thread.
 */
#include "speedtest/user.h"

#include <gtest/gtest.h>

#include <mutex>

#include "speedtest/speedtest.h"
#include "tests/support/http_server.h"

namespace speedtest {
namespace {

using platform::Context;

class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/speedtest-config.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // A missing or repeated header is noted as a text that equals no expected agent, so a
      // duplicate cannot pass on its first value.
      user_agents_.push_back(req.get_header_value_count("User-Agent") == 1 ? req.get_header_value("User-Agent")
                                                                             : "(not exactly one)");
      res.status = status_;
      res.set_content(body_, "text/xml");
    });
    server_.Start();
    client_ = New({WithServiceURL(server_.url())});
  }

  void Serve(int status, std::string body) {
    // Status and body change under one lock, so a request never gets the new one with the old
    // other.
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  testsupport::LoopbackServer server_;
  std::shared_ptr<Speedtest> client_;
  std::mutex mu_;
  int status_ = 200;                      // Guarded by mu_.
  std::string body_;                      // Guarded by mu_.
  std::vector<std::string> user_agents_;  // Guarded by mu_.
};

TEST_F(UserInfoTest, Table) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // Empty: success; a prefix when it ends in ": ".
    User want;
  };
  // The first row's second client and extra attribute are ignored; the 503 row also lacks an isp
  // and has another root name. The last two are an empty body and an unclosed client element.
  const Case kCases[] = {
      {200,
       R"(<settings><client ip="203.0.113.7" lat="52.52" lon="13.405" isp="Example &amp; Co" extra="x"/>)"
       R"(<client ip="198.51.100.1"/></settings>)",
       "",
       {"203.0.113.7", "52.52", "13.405", "Example & Co"}},
      {503, R"(<anything><client ip="1.2.3.4" lat="1" lon="2"/></anything>)", "", {"1.2.3.4", "1", "2", ""}},
      {200, "<settings><server/></settings>", "failed to fetch user information", {}},
      {200, "", "xml: ", {}},
      {200, "<settings><client ip=\"1\"></settings>", "xml: ", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Serve(c.status, c.body);
    auto user = client_->FetchUserInfoContext(Context::Background());
    if (c.want_error.empty()) {
      ASSERT_TRUE(user.ok()) << user.err().Message();
      EXPECT_EQ((*user)->IP, c.want.IP);
      EXPECT_EQ((*user)->Lat, c.want.Lat);
      EXPECT_EQ((*user)->Lon, c.want.Lon);
      EXPECT_EQ((*user)->Isp, c.want.Isp);
      // Compares pointers, not fields: the client must hold the very object it returned.
      EXPECT_EQ(client_->User, *user);
    } else {
      ASSERT_FALSE(user.ok());
      // Cuts the message to the expected length, so "xml: " matches whatever the parser reports
      // after it.
      EXPECT_EQ(user.err().Message().substr(0, c.want_error.size()), c.want_error);
    }
  }
  // A failed discovery leaves the last user in place.
  EXPECT_EQ(client_->User->IP, "1.2.3.4");
  std::lock_guard lock(mu_);
  for (const auto& ua : user_agents_) EXPECT_EQ(ua, "quorvin/velmetric 1.7.10");
}

TEST_F(UserInfoTest, UserAgentIsExactlyOneAndConfigurable) {
  Serve(200, R"(<s><client ip="1"/></s>)");
  client_->NewUserConfig(UserConfig{.UserAgent = "probe/2"});
  platform::http::Request request{.url = server_.url() + "/speedtest-config.php"};
  // Header names ignore case, so both entries are User-Agent; the configured value must replace
  // the two of them.
  request.headers = {{"User-Agent", "a"}, {"user-agent", "b"}};
  auto response = client_->Do(Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.err().Message();
  std::lock_guard lock(mu_);
  EXPECT_EQ(user_agents_, std::vector<std::string>{"probe/2"});
}

TEST(UserTest, StringEndsInABlank) {
  EXPECT_EQ((User{"1.2.3.4", "1.5", "2.5", "Acme"}).String(), "1.2.3.4 (Acme) [1.5, 2.5] ");
}

}  // namespace
}  // namespace speedtest
