// A network link in user space for the lab (bench/net): two TUN devices, one
// in this network namespace and one in another, joined by this program. Every
// packet waits its turn at a bottleneck of the set rate behind a drop-tail
// queue, then travels for half the round trip, then comes out on the other
// device. Both directions are alike and independent.
//
//   delay_line --netns NAME --tun-here DEV --tun-there DEV
//
// Prints "ready" once both devices exist (the caller gives them addresses),
// then takes commands on standard input, one per line, each answered with
// one line:
//   set RATE_MBIT RTT_MS BUFFER_MS   the link from now on          -> ok
//   stats                            counters since the last stats -> JSON
//                                    (packets, drops, connections opened,
//                                    delivery lateness percentiles, the
//                                    longest write into the device, pauses,
//                                    packets lost, the most common and the
//                                    largest TCP payload delivered, packets
//                                    with less than the most common)
//   bytes T0_NS T1_NS                TCP bytes the receiving side
//                                    acknowledged between two
//                                    CLOCK_MONOTONIC instants, and
//                                    the TCP payload delivered to it
//                                    (resent bytes too)            -> JSON
//   payload T0_NS T1_NS              TCP payload delivered in (T0, T1],
//                                    to the packet (bytes counts whole
//                                    milliseconds)                 -> JSON
//   loss OUT_PERCENT IN_PERCENT      from now on, that share of the TCP
//                                    packets with payload is lost at
//                                    random before the queue       -> ok
// and ends at the end of its input. "out" is the direction from this
// namespace into the other one, "in" the way back.
//
// When the program itself did not run for a while (this machine's host can
// hold a virtual CPU for tens of milliseconds), delivering what fell due in
// the meantime at once would carry more than the set rate over any span that
// ends just after. The link pauses instead: every packet it holds, and its
// bottleneck, move on by the time the program lost, so no span ever carries
// more than the set rate. "stats" counts these pauses.
//
// A packet lost on purpose (loss) is never delivered: the sender learns of it
// only as TCP does, from the receiver. (A drop by the sending host's own
// firewall is no loss: its TCP is told and sends the segment again.)
//
// A packet is charged its length plus 14 bytes, the Ethernet header a veth
// link would carry, so TCP tops out at the same share of the set rate as on
// the lab's tbf links. What a link carried is what its receivers
// acknowledged (see AckTable), each byte once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;
constexpr size_t kMaxPacket = 1600;    // The devices' MTU is 1500.
constexpr size_t kSlots = 16384;       // Packets held per direction at most.
constexpr int64_t kFrameOverhead = 14;
constexpr size_t kTimelineMs = 180'000;  // Delivered-bytes history: 3 minutes.
constexpr size_t kArrivals = size_t{1} << 21;  // Packets with payload kept: 90 s at 50 Mbit/s of 200 B.
constexpr int64_t kLateBucketUs = 10;
constexpr size_t kLateBuckets = 1000;    // 10 us buckets up to 10 ms.
constexpr int64_t kPauseAfter = kMillisecond;  // Later than this: the program did not run.

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "delay_line: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kSecond + ts.tv_nsec;
}

int OpenTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) Die("TUNSETIFF");
  return fd;
}

// Opens a TUN device inside another network namespace: the device belongs to
// the namespace it was made in, the descriptor works from anywhere.
int OpenTunIn(const char* netns, const char* name) {
  const std::string path = std::string("/run/netns/") + netns;
  const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (there < 0) Die(path.c_str());
  const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (here < 0) Die("/proc/self/ns/net");
  if (setns(there, CLONE_NEWNET) < 0) Die("setns");
  const int fd = OpenTun(name);
  if (setns(here, CLONE_NEWNET) < 0) Die("setns back");
  close(there);
  close(here);
  return fd;
}

// The TCP header of an IPv4/TCP packet whose headers are whole; null for
// anything else.
const uint8_t* TcpHeader(const uint8_t* p, size_t len) {
  if (len < 40 || (p[0] >> 4) != 4 || p[9] != 6) return nullptr;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  return ihl >= 20 && len >= ihl + 20 ? p + ihl : nullptr;
}

// A TCP SYN without ACK: a connection being opened.
bool IsConnectionRequest(const uint8_t* p, size_t len) {
  const uint8_t* tcp = TcpHeader(p, len);
  return tcp != nullptr && (tcp[13] & 0x12) == 0x02;
}

// The TCP payload of an IPv4 packet; 0 for anything else.
int64_t TcpPayload(const uint8_t* p, size_t len) {
  const uint8_t* tcp = TcpHeader(p, len);
  if (tcp == nullptr) return 0;
  const auto headers = static_cast<size_t>(tcp - p) + static_cast<size_t>(tcp[12] >> 4) * 4;
  const size_t total = std::min<size_t>(len, static_cast<size_t>(p[2]) << 8 | p[3]);
  return total > headers ? static_cast<int64_t>(total - headers) : 0;
}

struct Packet {
  int64_t due = 0;
  uint16_t len = 0;
  std::array<uint8_t, kMaxPacket> data{};
};

// What the receivers of TCP flows acknowledged: every ACK number that moves
// forward counts the bytes between it and the flow's previous one. An ACK
// leaves the receiver as soon as its kernel has the data in order, so this
// counts what really arrived, when it arrived: a packet that the delay line
// handed over but the receiving host dropped counts only once its
// retransmission is in.
class AckTable {
 public:
  // Bytes newly acknowledged by the IPv4/TCP packet `p` (0 for anything
  // else): bytes of the flow in the opposite direction.
  int64_t NewlyAcked(const uint8_t* p, size_t len) {
    const uint8_t* tcp = TcpHeader(p, len);
    if (tcp == nullptr) return 0;
    const bool syn = (tcp[13] & 0x02) != 0;
    const bool has_ack = (tcp[13] & 0x10) != 0;
    if (!syn && !has_ack) return 0;
    Key key{};
    std::memcpy(key.addrs.data(), p + 12, 8);
    std::memcpy(key.ports.data(), tcp, 4);
    Flow* f = Find(key);
    if (f == nullptr) f = Add(key);
    // A connection opened again on the same ports starts from new sequence
    // numbers: either side's SYN forgets the old flow's last ACK.
    if (syn) f->known = false;
    if (!has_ack) return 0;
    const uint32_t ack = Load32(tcp + 8);
    if (syn || !f->known) {
      f->ack = ack;
      f->known = true;
      return 0;
    }
    const auto ahead = static_cast<int32_t>(ack - f->ack);
    if (ahead <= 0) return 0;
    f->ack = ack;
    return ahead;
  }

 private:
  struct Key {
    std::array<uint8_t, 8> addrs{};
    std::array<uint8_t, 4> ports{};
    bool operator==(const Key&) const = default;
  };
  struct Flow {
    Key key;
    uint32_t ack = 0;
    bool known = false;  // Whether `ack` is of the current connection.
  };

  static uint32_t Load32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
  }

  Flow* Find(const Key& key) {
    for (Flow& f : flows_) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

  Flow* Add(const Key& key) {
    if (flows_.size() >= 4096) flows_.erase(flows_.begin());  // Oldest first; a lab run has few.
    flows_.push_back(Flow{key, 0, false});
    return &flows_.back();
  }

  std::vector<Flow> flows_;
};

// Cumulative acknowledged bytes at every millisecond boundary.
class Timeline {
 public:
  Timeline() : at_(kTimelineMs, 0) {}

  void Add(int64_t now, int64_t bytes) {
    Advance(now);
    total_ += bytes;
  }

  // Bytes delivered in [t0, t1); -1 when that is not in the history.
  int64_t Between(int64_t now, int64_t t0, int64_t t1) {
    Advance(now);
    const int64_t m0 = t0 / kMillisecond;
    const int64_t m1 = t1 / kMillisecond;
    if (m0 > m1 || m1 > last_ms_ || m0 <= last_ms_ - static_cast<int64_t>(kTimelineMs)) return -1;
    return At(m1) - At(m0);
  }

 private:
  int64_t& At(int64_t ms) { return at_[static_cast<size_t>(ms) % kTimelineMs]; }

  void Advance(int64_t now) {
    const int64_t ms = now / kMillisecond;
    if (last_ms_ < 0) last_ms_ = ms - 1;
    if (ms - last_ms_ > static_cast<int64_t>(kTimelineMs)) last_ms_ = ms - static_cast<int64_t>(kTimelineMs);
    while (last_ms_ < ms) At(++last_ms_) = total_;
  }

  std::vector<int64_t> at_;
  int64_t last_ms_ = -1;
  int64_t total_ = 0;
};

// The TCP payload delivered, packet by packet, for counts at an exact
// instant: a millisecond of a 50 Mbit/s link is 6 KB.
class Arrivals {
 public:
  Arrivals() : ring_(kArrivals) {}

  void Add(int64_t at, int64_t bytes) {
    if (bytes == 0) return;
    total_ += bytes;
    ring_[added_ % kArrivals] = Arrival{at, total_};
    ++added_;
  }

  // Payload delivered in (t0, t1]; -1 when t0 is older than the history.
  int64_t Between(int64_t t0, int64_t t1) const {
    const int64_t a = UpTo(t0);
    const int64_t b = UpTo(t1);
    return a < 0 || b < 0 ? -1 : std::max<int64_t>(0, b - a);
  }

 private:
  struct Arrival {
    int64_t at = 0;
    int64_t total = 0;  // Payload delivered up to and with this packet.
  };

  // Payload delivered at or before t; -1 when the history no longer
  // reaches back to t.
  int64_t UpTo(int64_t t) const {
    const size_t kept = std::min(added_, kArrivals);
    size_t lo = added_ - kept;  // The oldest kept; the first one after t is searched.
    size_t hi = added_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (ring_[mid % kArrivals].at <= t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == added_ - kept) return added_ > kArrivals ? -1 : 0;
    return ring_[(lo - 1) % kArrivals].total;
  }

  std::vector<Arrival> ring_;
  size_t added_ = 0;
  int64_t total_ = 0;
};

struct Link {
  int64_t rate_bps = 1'000'000'000;
  int64_t delay_ns = 0;     // One way: half the round trip.
  int64_t buffer_bytes = 0;
};

// One direction: the queue in front of the bottleneck and the packets on
// their way, in delivery order.
class Direction {
 public:
  Direction(int in, int out) : in_(in), out_(out), ring_(kSlots) {}

  // The direction whose data this one's ACKs acknowledge.
  void SetOpposite(Direction* opposite) { opposite_ = opposite; }

  // The share of TCP packets with payload lost from now on, 0 to 1.
  void SetLoss(double share) { loss_ = share; }

  // Takes every packet waiting on the input device.
  void Receive(const Link& link) {
    for (;;) {
      // A full ring reads into the spare slot: the packet is dropped.
      Packet& p = count_ == kSlots ? spare_ : ring_[(head_ + count_) % kSlots];
      const ssize_t n = read(in_, p.data.data(), p.data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) Die("read");
        return;
      }
      const int64_t now = Now();
      ++packets_;
      if (loss_ > 0 && TcpPayload(p.data.data(), static_cast<size_t>(n)) > 0 && chance_(random_) < loss_) {
        ++lost_;
        continue;
      }
      // An ACK counts when the receiver sent it, before it crosses back.
      opposite_->timeline_.Add(now, acks_.NewlyAcked(p.data.data(), static_cast<size_t>(n)));
      const int64_t wire = n + kFrameOverhead;
      const int64_t backlog_ns = std::max<int64_t>(0, busy_until_ - now);
      const auto backlog_bytes = static_cast<int64_t>(static_cast<double>(backlog_ns) * link.rate_bps / 8e9);
      if (count_ == kSlots || backlog_bytes + wire > link.buffer_bytes) {
        ++drops_;
        continue;
      }
      busy_until_ = std::max(now, busy_until_) + wire * 8 * kSecond / link.rate_bps;
      p.len = static_cast<uint16_t>(n);
      p.due = busy_until_ + link.delay_ns;
      ++count_;
    }
  }

  // Delivers every packet that is due; the time the next one is, or -1.
  int64_t Deliver() {
    while (count_ > 0) {
      Packet& p = ring_[head_];
      const int64_t now = Now();
      if (p.due > now) return p.due;
      if (now - p.due > kPauseAfter) Pause(now - p.due);
      Late(now - p.due);
      // The receiving host's stack runs inside this write: its longest one
      // shows how much of the lateness the kernel adds.
      const int64_t w0 = Now();
      if (write(out_, p.data.data(), p.len) < 0 && errno != EAGAIN) ++write_errors_;
      const int64_t written = Now();
      write_max_us_ = std::max(write_max_us_, (written - w0) / 1000);
      if (IsConnectionRequest(p.data.data(), p.len)) ++connections_;
      const int64_t payload = TcpPayload(p.data.data(), p.len);
      delivered_.Add(written, payload);
      arrivals_.Add(written, payload);
      if (payload > 0) ++payload_sizes_[static_cast<size_t>(payload)];
      head_ = (head_ + 1) % kSlots;
      --count_;
    }
    return -1;
  }

  int64_t Bytes(int64_t t0, int64_t t1) { return timeline_.Between(Now(), t0, t1); }
  int64_t Delivered(int64_t t0, int64_t t1) { return delivered_.Between(Now(), t0, t1); }
  int64_t Payload(int64_t t0, int64_t t1) const { return arrivals_.Between(t0, t1); }

  // Counters since the last call, as a JSON object; then zero.
  std::string TakeStats() {
    const int64_t p50 = Percentile(0.50);
    const int64_t p99 = Percentile(0.99);
    // The segment size the flows used: carried by the most packets.
    const auto most = std::max_element(payload_sizes_.begin(), payload_sizes_.end());
    const int64_t payload_mode = *most > 0 ? most - payload_sizes_.begin() : 0;
    const auto largest = std::find_if(payload_sizes_.rbegin(), payload_sizes_.rend(), [](uint64_t c) { return c > 0; });
    const int64_t payload_max = largest == payload_sizes_.rend() ? 0 : payload_sizes_.rend() - largest - 1;
    const auto short_packets = std::accumulate(payload_sizes_.begin(), most, uint64_t{0});
    char text[640];
    std::snprintf(text, sizeof text,
                  "{\"packets\":%" PRId64 ",\"drops\":%" PRId64 ",\"connections\":%" PRId64
                  ",\"write_errors\":%" PRId64
                  ",\"late_p50_us\":%" PRId64 ",\"late_p99_us\":%" PRId64 ",\"late_max_us\":%" PRId64
                  ",\"write_max_us\":%" PRId64 ",\"pauses\":%" PRId64 ",\"paused_us\":%" PRId64
                  ",\"lost\":%" PRId64 ",\"payload_mode\":%" PRId64 ",\"payload_max\":%" PRId64
                  ",\"payload_short\":%" PRIu64 "}",
                  packets_, drops_, connections_, write_errors_, p50, p99, late_max_us_, write_max_us_, pauses_,
                  paused_ns_ / 1000, lost_, payload_mode, payload_max, short_packets);
    packets_ = drops_ = connections_ = write_errors_ = late_max_us_ = write_max_us_ = pauses_ = paused_ns_ = lost_ = 0;
    late_.fill(0);
    payload_sizes_.fill(0);
    return text;
  }

 private:
  // The whole link stands still for `ns`: what it holds keeps its spacing.
  void Pause(int64_t ns) {
    for (size_t i = 0; i < count_; ++i) ring_[(head_ + i) % kSlots].due += ns;
    busy_until_ += ns;
    ++pauses_;
    paused_ns_ += ns;
  }

  void Late(int64_t ns) {
    const int64_t us = ns / 1000;
    late_max_us_ = std::max(late_max_us_, us);
    ++late_[static_cast<size_t>(std::min<int64_t>(us / kLateBucketUs, kLateBuckets))];
  }

  // The upper edge of the bucket holding share q of the delivered packets.
  int64_t Percentile(double q) const {
    uint64_t all = 0;
    for (const uint64_t n : late_) all += n;
    if (all == 0) return 0;
    uint64_t seen = 0;
    for (size_t i = 0; i < late_.size(); ++i) {
      seen += late_[i];
      if (static_cast<double>(seen) >= q * static_cast<double>(all)) {
        return i == kLateBuckets ? late_max_us_ : static_cast<int64_t>(i + 1) * kLateBucketUs;
      }
    }
    return late_max_us_;
  }

  const int in_;
  const int out_;
  std::vector<Packet> ring_;
  Packet spare_;
  size_t head_ = 0;
  size_t count_ = 0;
  int64_t busy_until_ = 0;
  int64_t write_max_us_ = 0;
  Direction* opposite_ = this;
  AckTable acks_;     // Of the flows of the opposite direction.
  Timeline delivered_;  // TCP payload this direction delivered, resent or not.
  Timeline timeline_;  // Bytes of this direction's flows acknowledged.
  Arrivals arrivals_;  // The same payload as delivered_, to the packet.
  std::array<uint64_t, kMaxPacket> payload_sizes_{};  // Delivered packets by TCP payload.
  double loss_ = 0;
  int64_t lost_ = 0;
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
  int64_t packets_ = 0;
  int64_t drops_ = 0;
  int64_t connections_ = 0;  // SYNs delivered.
  int64_t write_errors_ = 0;
  int64_t late_max_us_ = 0;
  int64_t pauses_ = 0;
  int64_t paused_ns_ = 0;
  std::array<uint64_t, kLateBuckets + 1> late_{};
};

// One command line; its answer.
std::string Command(const std::string& line, Link& link, Direction& out, Direction& in) {
  double rate = 0;
  double rtt = 0;
  double buffer = 0;
  long long t0 = 0;
  long long t1 = 0;
  if (std::sscanf(line.c_str(), "set %lf %lf %lf", &rate, &rtt, &buffer) == 3 && rate > 0 && rtt >= 0 &&
      buffer > 0) {
    link.rate_bps = static_cast<int64_t>(rate * 1e6);
    link.delay_ns = static_cast<int64_t>(rtt * 1e6 / 2);
    link.buffer_bytes = static_cast<int64_t>(rate * 1e6 / 8 * buffer / 1e3);
    return "ok";
  }
  double lost_out = 0;
  double lost_in = 0;
  if (std::sscanf(line.c_str(), "loss %lf %lf", &lost_out, &lost_in) == 2 && lost_out >= 0 && lost_out <= 100 &&
      lost_in >= 0 && lost_in <= 100) {
    out.SetLoss(lost_out / 100);
    in.SetLoss(lost_in / 100);
    return "ok";
  }
  if (line == "stats") return "{\"out\":" + out.TakeStats() + ",\"in\":" + in.TakeStats() + "}";
  if (std::sscanf(line.c_str(), "bytes %lld %lld", &t0, &t1) == 2) {
    return "{\"out\":" + std::to_string(out.Bytes(t0, t1)) + ",\"in\":" + std::to_string(in.Bytes(t0, t1)) +
           ",\"out_delivered\":" + std::to_string(out.Delivered(t0, t1)) +
           ",\"in_delivered\":" + std::to_string(in.Delivered(t0, t1)) + "}";
  }
  if (std::sscanf(line.c_str(), "payload %lld %lld", &t0, &t1) == 2) {
    return "{\"out\":" + std::to_string(out.Payload(t0, t1)) + ",\"in\":" + std::to_string(in.Payload(t0, t1)) + "}";
  }
  return "error: unknown command";
}

// Reads what standard input has; false at its end.
bool ReadCommands(std::string& pending, Link& link, Direction& out, Direction& in) {
  char buf[512];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  pending.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    const std::string answer = Command(pending.substr(0, nl), link, out, in);
    pending.erase(0, nl + 1);
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* netns = nullptr;
  const char* here_name = nullptr;
  const char* there_name = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--netns") netns = argv[i + 1];
    if (arg == "--tun-here") here_name = argv[i + 1];
    if (arg == "--tun-there") there_name = argv[i + 1];
  }
  if (netns == nullptr || here_name == nullptr || there_name == nullptr) {
    std::fprintf(stderr, "usage: delay_line --netns NAME --tun-here DEV --tun-there DEV\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Wake-ups as exact as the kernel allows, and ahead of the programs whose
  // traffic this carries: a late wake-up would stretch the round trip.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sched_param sp{};
  sp.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) < 0) std::fprintf(stderr, "delay_line: no real-time priority\n");

  const int here = OpenTun(here_name);
  const int there = OpenTunIn(netns, there_name);
  Link link;
  link.buffer_bytes = link.rate_bps / 8 / 100;
  Direction out(here, there);
  Direction in(there, here);
  out.SetOpposite(&in);
  in.SetOpposite(&out);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  std::array<pollfd, 3> fds{{{here, POLLIN, 0}, {there, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
  for (;;) {
    const int64_t next_out = out.Deliver();
    const int64_t next_in = in.Deliver();
    int64_t next = -1;
    if (next_out >= 0) next = next_out;
    if (next_in >= 0 && (next < 0 || next_in < next)) next = next_in;
    timespec wait{};
    timespec* timeout = nullptr;
    if (next >= 0) {
      const int64_t ns = std::max<int64_t>(0, next - Now());
      wait.tv_sec = ns / kSecond;
      wait.tv_nsec = ns % kSecond;
      timeout = &wait;
    }
    if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      Die("ppoll");
    }
    if (fds[0].revents & POLLIN) out.Receive(link);
    if (fds[1].revents & POLLIN) in.Receive(link);
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      if (!ReadCommands(pending, link, out, in)) return 0;
    }
  }
}
