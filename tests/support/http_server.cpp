#include "tests/support/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>

namespace testsupport {

LoopbackServer::LoopbackServer() {
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start(int port) {
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else {
    // A failed bind becomes -1, which the check below reports.
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  ASSERT_GT(port_, 0) << "cannot bind loopback port " << port << " (is it busy?)";
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the listen loop runs would be lost.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server_.is_running());
}

void LoopbackServer::Stop() {
  // Makes Stop harmless before Start and when called twice.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace testsupport
