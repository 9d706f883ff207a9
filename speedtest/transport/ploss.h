#pragma once

#include <cstdint>
#include <string>

namespace speedtest::transport {

// Packet-loss counters of a server record (JSON keys "sent", "dup", "max").
// Sent == 0 means no measurement was made.
struct PLoss {
  int64_t Sent = 0;  // Packets of the measurement, duplicates included.
  int64_t Dup = 0;   // Duplicates among them.
  int64_t Max = 0;   // Highest sequence number, counting from 0.

  // 1 - (Sent - Dup) / (Max + 1), or -1 when nothing was measured.
  double Loss() const;
  // Loss() * 100, or -1 (not -100) when nothing was measured.
  double LossPercent() const;
  // "Packet Loss: 10.00% (Sent: 9/Dup: 0/Max: 9)", or "Packet Loss: N/A".
  std::string String() const;
};

}  // namespace speedtest::transport
