#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testsupport {

// An in-process HTTP server on 127.0.0.1, for tests. Register handlers on
// server() before Start(). The settings avoid cpp-httplib's pitfalls: no
// Nagle delay, a pool large enough for many keep-alive clients, more than
// five requests per connection, and SO_REUSEADDR instead of SO_REUSEPORT (a
// fixed port stays bindable while connections another server closed on it
// linger in TIME_WAIT, and two tests can never share one).
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }
  // Binds `port` (0: a free one), starts serving on a thread, and waits
  // until requests are served.
  void Start(int port = 0);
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
