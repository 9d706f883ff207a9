// The backend's API key never shows: an agent with a key the test knows
// (built in, or from ZELVO_API_KEY in its environment) meets a backend that
// echoes the key back wherever it can (error bodies, broken documents,
// schedules, update URLs), and nothing the agent prints, nor its process
// title, holds the key.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "build_settings.h"
#include "tests/e2e/e2e.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
const std::string kKey = ZELVO_KNOWN_API_KEY;

std::string ReadProc(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SecretsTest, EchoedKeyNeverAppearsInOutput) {
  int port = e2e::LoopbackPort(build_settings::kBackendURL);
  if (port == 0) GTEST_SKIP() << "built for a backend that is not on 127.0.0.1";
  struct Case {
    std::string name;
    int status;
    std::function<std::string(const std::string& key)> body;
    std::string marker;  // A line that shows the path was taken.
  };
  const Case kCases[] = {
      {"error body", 401, [](const std::string& key) { return "invalid token " + key; },
       "[poll] backend unreachable: HTTP 401: invalid token [redacted]"},
      {"broken document", 200, [](const std::string& key) { return "{\"version\": " + key; }, "[poll] "},
      {"document full of the key", 200,
       [](const std::string& key) {
         return R"({"version":")" + key + R"(","speedtest":{"schedule":")" + key +
                R"("},"system":{"update_token":")" + key + R"(","update_url":"http://127.0.0.1:1/)" + key + R"("}})";
       },
       "[main] update failed: download: Get \"http://127.0.0.1:1/[redacted]\": "},
  };
  struct Agent {
    const char* name;
    std::string path;
    std::vector<std::string> env;
  };
  const Agent kAgents[] = {{"built in", ZELVO_KNOWN_KEY_AGENT, {}},
                           {"from the environment", ZELVOAGENT_PATH, {"ZELVO_API_KEY=" + kKey}}};
  for (const Case& c : kCases) {
    for (const Agent& a : kAgents) {
      SCOPED_TRACE(c.name + ", key " + a.name);
      testsupport::LoopbackServer backend;
      backend.server().Get(R"(/api/v1/config/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth;
        EXPECT_EQ(key, kKey);
        res.status = c.status;
        res.set_content(c.body(key), "application/json");
      });
      backend.Start(port);
      if (HasFatalFailure()) return;

      testsupport::TempDir home;
      std::vector<std::string> env = {"HOME=" + home.path(), "XDG_DATA_HOME"};
      env.insert(env.end(), a.env.begin(), a.env.end());
      testsupport::Child agent({{a.path}, testsupport::EnvironmentWith(env), "", true});
      EXPECT_TRUE(agent.WaitForStdout("Choice [1/2]: ", 10s));
      agent.WriteTerminal("1\n");
      EXPECT_TRUE(agent.WaitForStderr(c.marker, 20s)) << agent.Stderr();
      std::this_thread::sleep_for(200ms);  // Whatever follows the marker.
      std::string title = ReadProc(agent.pid(), "cmdline") + ReadProc(agent.pid(), "comm");
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(20s), 0);
      backend.Stop();

      for (const std::string& text : {agent.Stdout(), agent.Stderr(), title}) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        // Nor a long piece of it.
        EXPECT_EQ(text.find(kKey.substr(10, 20)), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
