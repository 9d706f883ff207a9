#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testsupport {

// An in-process HTTP server on 127.0.0.1 and a free port, for tests. Register
// handlers on server() before Start(). The settings avoid cpp-httplib's
// pitfalls: no Nagle delay, a pool large enough for many keep-alive clients,
// and more than five requests per connection.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds, starts serving on a thread, and waits until requests are served.
  void Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
