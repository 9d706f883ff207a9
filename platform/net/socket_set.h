#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform::net {

// The open TCP sockets of one owner (an HTTP client's connections), and the
// bytes written to them that their peers have not acknowledged yet: sent
// and in flight, or still queued in the kernel. Bytes a peer acknowledged
// selectively (they arrived behind a lost packet) are not among them. An
// upload that counts bytes as it writes them subtracts these to count what
// arrived, when it arrived: a lost packet's resending does not release a
// burst of bytes long since received. A download that counts bytes as it
// reads them adds what its sockets hold out of order (HeldBytes) for the
// same reason: they arrived, and wait only for a lost packet before them.
//
// Threads: any. Remove a socket before closing it: the sum never looks at a
// descriptor that may already name another file.
class SocketSet {
 public:
  void Add(int fd);
  void Remove(int fd);
  // The sum of every socket's unacknowledged bytes, including those of its
  // writer's last piece (Handing) that the socket has not taken yet; a
  // socket the kernel cannot report on counts 0.
  int64_t UnackedBytes() const;
  // The writer of `fd` took the next `bytes` to write from its source, and
  // the socket has taken all it wrote before: until the socket takes them
  // too, they count as unacknowledged. A writer that buffers large pieces
  // thus counts no more than one that writes straight to the socket.
  void Handing(int fd, int64_t bytes);
  // The sum of every socket's received bytes that wait behind a hole in
  // the stream: for each, an estimate from the segments counted in since
  // it was last seen holding nothing (by this call), never above the
  // segments that came out of order since then (each at most the largest
  // segment) nor the memory its queue takes. A call before a download
  // starts, on idle connections, makes their earlier traffic weigh nothing.
  // Segments shorter than the largest that arrive while a hole is open
  // count as if they were the largest: the kernel's counters cannot tell
  // them apart (a few kilobytes at most, in the lab).
  int64_t HeldBytes();

 private:
  struct Socket {
    int fd;
    // The kernel's counters when the socket was last seen holding nothing
    // (a new socket's start at 0): the estimate counts from there, so
    // neither the short segments nor a change of the segment size before
    // then weigh.
    int64_t base_segments = 0;
    int64_t base_received = 0;
    int64_t base_out_of_order = 0;
    // The writer's last piece (Handing), and the bytes the socket had been
    // written when it was taken.
    int64_t handing = 0;
    int64_t written_before = 0;
  };
  mutable std::mutex mu_;
  std::vector<Socket> sockets_;  // Guarded by mu_.
};

}  // namespace platform::net
