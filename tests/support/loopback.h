#pragma once

namespace testsupport {

// A TCP socket listening on the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1) and a free port, which it stores in `port`; -1
// when that is not possible (a machine without IPv6, say).
int TryListenOnLoopback(int& port, int backlog, int family);

// A TCP socket listening on 127.0.0.1 and a free port, which it stores in
// `port`; fails the test when that is not possible.
int ListenOnLoopback(int& port, int backlog = 4);

// A port on 127.0.0.1 where nothing listens any more: connecting is refused.
int ClosedLoopbackPort();

}  // namespace testsupport
