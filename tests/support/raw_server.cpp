/*
 * Accepts loopback connections on one thread and runs the handler for each on a worker thread,
 * which closes the connection afterwards. The open descriptors and the running and finished
 * workers are shared under mu_. The free functions are blocking helpers for handlers.
 */
#include "tests/support/raw_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/loopback.h"

namespace testsupport {

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ListenOnLoopback(port_, 64);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // With the acceptor gone, no connection can be added behind the shutdown loop.
  acceptor_.join();
  close(listen_fd_);
  std::list<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // shutdown() wakes a blocked handler but leaves closing to its worker.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, which each worker needs to finish.
  for (auto& t : workers) t.join();
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::AcceptLoop() {
  while (!stopping_) {
    JoinFinishedWorkers();
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    // List iterators survive other insertions and splicing, so a worker can name its own node. The
    // lock is held until the thread is assigned, so a quick handler cannot report itself finished
    // earlier.
    auto worker = workers_.emplace(workers_.end());
    *worker = std::thread([this, fd, worker] {
      handler_(fd, *this);
      std::lock_guard inner(mu_);
      open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      close(fd);
      finished_.push_back(worker);
    });
  }
}

void RawServer::JoinFinishedWorkers() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto worker : finished_) done.splice(done.end(), workers_, worker);
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

std::string ReadRequestHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Reading single bytes leaves everything after the blank line in the socket.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head += c;
  }
  return head;
}

bool SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void HoldUntilPeerLeaves(int fd, const RawServer& server) {
  while (!server.stopping()) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

}  // namespace testsupport
