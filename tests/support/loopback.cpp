#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int ListenOnLoopback(int& port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), len) != 0 || listen(fd, backlog) != 0) {
    ADD_FAILURE() << "listen on 127.0.0.1";
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  port = ntohs(in.sin_port);
  return fd;
}

int ClosedLoopbackPort() {
  int port = 0;
  close(ListenOnLoopback(port));
  return port;
}

}  // namespace testsupport
