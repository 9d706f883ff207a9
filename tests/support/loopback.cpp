/*
 * Opens listening TCP sockets on the loopback interface and lets the kernel choose the port. One
 * function does all the socket work and reports failure through its result. The other two build on
 * it: one also records a test failure, the other closes the socket again and keeps only the port
 * number.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int TryListenOnLoopback(int& port, int backlog, int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  }
  // The port in ss is still 0 here, so bind() picks a free one; getsockname() then overwrites ss
  // with the address really bound.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int ListenOnLoopback(int& port, int backlog) {
  const int fd = TryListenOnLoopback(port, backlog, AF_INET);
  if (fd < 0) ADD_FAILURE() << "listen on 127.0.0.1";
  return fd;
}

int ClosedLoopbackPort() {
  int port = 0;
  close(ListenOnLoopback(port));
  return port;
}

}  // namespace testsupport
