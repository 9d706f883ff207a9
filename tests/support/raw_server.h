#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP server on 127.0.0.1 and a free port that hands every connection to
// `handler` on a thread of its own: for peers that misbehave below HTTP
// (resets, stalls, endless or malformed answers). The destructor stops
// accepting, shuts the open connections down (so blocked handlers return)
// and joins every thread.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const RawServer& server)>;
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  bool stopping() const { return stopping_; }
  int connections() const { return connections_; }

 private:
  void AcceptLoop();
  // Joins the workers whose handler has returned: a server that sees
  // thousands of connections must not keep a thread stack for each.
  void JoinFinishedWorkers();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;         // Guarded by mu_.
  std::list<std::thread> workers_;    // Guarded by mu_.
  // Workers whose handler has returned; guarded by mu_.
  std::vector<std::list<std::thread>::iterator> finished_;
};

// Reads an HTTP request's head (up to the blank line) from `fd`; "" when
// the peer closes first.
std::string ReadRequestHead(int fd);
// Writes all of `data`; false when the peer is gone.
bool SendAll(int fd, const std::string& data);
// Holds the connection without reading (a stall) until the peer closes it
// or the server stops.
void HoldUntilPeerLeaves(int fd, const RawServer& server);

}  // namespace testsupport
