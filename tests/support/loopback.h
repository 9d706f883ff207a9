#pragma once

namespace testsupport {

// A TCP socket listening on 127.0.0.1 and a free port, which it stores in
// `port`; fails the test when that is not possible.
int ListenOnLoopback(int& port, int backlog = 4);

// A port on 127.0.0.1 where nothing listens any more: connecting is refused.
int ClosedLoopbackPort();

}  // namespace testsupport
