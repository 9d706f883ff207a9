/*
 * Opens TCP and raw ICMP connections under a time limit and a cancellable context, and hands each
 * back as a Conn that owns the socket. A dial checks its input, resolves the host, then creates,
 * binds, hooks and connects a socket in that order. One deadline, the earlier of the dialer's and
 * the context's, covers lookup and connect together. Numeric hosts resolve in place, while names
 * travel in a shared Lookup to a resolver thread, which wakes the dial through an eventfd. A TCP
 * dial tries the usable addresses one by one; an ended context stops it, otherwise the first error
 * is reported if none connects.
 */
#include "platform/net/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/format.h"
#include "platform/net/wait.h"
#include "platform/signal_context.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

using platform::Fd;

std::string LowerFirst(std::string text) {
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "1.2.3.4", "::1", "fe80::1%eth0"; with_port adds ":80" / "[::1]:80".
std::string FormatAddr(const sockaddr* sa, bool with_port) {
  char ip[INET6_ADDRSTRLEN] = "";
  std::string host;
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    host = ip;
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    host = ip;
    char name[IF_NAMESIZE];
    if (in6->sin6_scope_id != 0) {
      host += "%";
      // An interface without a name any more is shown by its number, as in "fe80::1%3".
      host += if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    port = ntohs(in6->sin6_port);
  } else {
    return "";
  }
  return with_port ? JoinHostPort(host, std::to_string(port)) : host;
}

// getaddrinfo allocates the whole chain, so it has to go back through freeaddrinfo and not delete.
struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One name lookup, shared by the dial that waits for it and the resolver
// thread that runs it: an abandoned lookup finishes on its own and is freed
// by whichever lets go last.
struct Lookup {
  // The inputs are copies, because the resolver thread may still read them after the dial has
  // returned.
  std::string host;
  std::string port;
  addrinfo hints{};
  int done_fd = -1;  // Signalled once the fields below are set.
  // Set by a dial that gave up, so that a lookup still in the queue is skipped. Atomic because it
  // is read and written without mu.
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  int rc = 0;           // Guarded by mu.
  int sys_errno = 0;    // Guarded by mu.
  AddrInfoList result;  // Guarded by mu.

  ~Lookup() {
    // Closed only when the last holder lets go. Were the dial to close it on giving up, the
    // resolver thread could write to an unrelated file that had reused the number.
    if (done_fd >= 0) close(done_fd);
  }
};

// Threads that run getaddrinfo, which nothing can interrupt, so that a dial
// can stop waiting for a lookup when its context or time limit ends. Started
// on demand up to a small limit and never destroyed, like the deadline timer:
// they may be needed until the very end of the process.
class ResolverPool {
 public:
  static ResolverPool& Get() {
    static ResolverPool* pool = new ResolverPool();
    return *pool;
  }

  void Start(std::shared_ptr<Lookup> lookup) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(lookup));
    // A thread counts as idle until it wakes and takes work, so the queue length is compared with
    // idle_ rather than idle_ with zero. With one idle thread the first lookup gives 1 > 1, false,
    // and reuses it; a second one queued before it wakes gives 2 > 1 and starts another thread. A
    // new thread cannot miss its work: it needs mu_ first and checks the queue before it sleeps.
    if (queue_.size() > idle_ && threads_.size() < kMaxThreads) threads_.emplace_back([this] { Loop(); });
    cv_.notify_one();
  }

 private:
  // With this many lookups stuck, later ones wait in the queue; their dials can still end by
  // context or deadline.
  static constexpr size_t kMaxThreads = 4;

  ResolverPool() = default;

  void Loop() {
    BlockAllSignals();
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Lookup> lookup = std::move(queue_.front());
      queue_.pop_front();
      // getaddrinfo may block for long, so mu_ is released to let other dials queue work and other
      // threads take it.
      lock.unlock();
      // A dial that gives up after this check merely leaves a result nobody reads. For a skipped
      // lookup no signal is needed, since its waiter has gone.
      if (!lookup->abandoned) {
        addrinfo* list = nullptr;
        int rc = getaddrinfo(lookup->host.c_str(), lookup->port.empty() ? nullptr : lookup->port.c_str(),
                             &lookup->hints, &list);
        // Saved at once, before another call can overwrite errno; LookupError needs it for
        // EAI_SYSTEM.
        int sys_errno = errno;
        {
          std::lock_guard done(lookup->mu);
          lookup->rc = rc;
          lookup->sys_errno = sys_errno;
          lookup->result.reset(list);
        }
        // An eventfd takes an 8-byte count, and a non-zero one makes it readable. The write comes
        // after the results are stored, so a woken dial finds them complete.
        uint64_t one = 1;
        ssize_t n = write(lookup->done_fd, &one, sizeof one);
        (void)n;
      }
      // Dropped before mu_ is taken again: this may be the last reference, and freeing the list
      // and closing the eventfd need not hold up the pool.
      lookup.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Lookup>> queue_;  // Guarded by mu_.
  size_t idle_ = 0;                            // Guarded by mu_.
  std::vector<std::thread> threads_;           // Guarded by mu_.
};

Error LookupError(int rc, int sys_errno) {
  // EAI_SYSTEM only says that a system call failed; the real cause is in errno.
  if (rc == EAI_SYSTEM) return Error::FromErrno(sys_errno, "getaddrinfo");
  return Error::New(LowerFirst(gai_strerror(rc)));
}

// Resolves host and port. Numeric hosts never leave this thread; names go to
// the resolver threads so that the context and the deadline can end the wait.
Result<AddrInfoList> Resolve(const CancellableWait& waker, const std::string& host, const std::string& port, int family,
                             int socktype, std::optional<Clock::time_point> deadline) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  // With this flag getaddrinfo only parses the host and asks no name server, so calling it on the
  // dialling thread cannot hang the dial.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  // A null host without AI_PASSIVE means loopback, so ":8080" dials this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
  if (rc == 0) return AddrInfoList(list);
  // EAI_NONAME means that the host is not a numeric address, which makes it worth looking up as a
  // name. Other failures, and an empty host, are final.
  if (rc != EAI_NONAME || host.empty()) return LookupError(rc, errno);

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints.ai_family = family;
  lookup->hints.ai_socktype = socktype;
  lookup->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->done_fd < 0) return Error::FromErrno(errno, "eventfd");
  ResolverPool::Get().Start(lookup);
  if (Error err = waker.Wait(lookup->done_fd, POLLIN, deadline)) {
    // The resolver thread holds its own reference, so returning here leaves it nothing dangling.
    lookup->abandoned = true;
    return err;
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) return LookupError(lookup->rc, lookup->sys_errno);
  // Moved out of the shared object, so the caller alone owns the list even if the resolver thread
  // has not yet released the lookup.
  return std::move(lookup->result);
}

// The deadline of one of several connect attempts: an equal share of the
// time left, but no less than two seconds while the time allows.
std::optional<Clock::time_point> AttemptDeadline(std::optional<Clock::time_point> deadline, size_t attempts_left) {
  // The last attempt has nobody to share with and gets all the time left; no deadline stays no
  // deadline.
  if (!deadline || attempts_left <= 1) return deadline;
  auto now = Clock::now();
  auto left = *deadline - now;
  // The signed cast keeps a negative remainder negative; an unsigned divisor would turn a deadline
  // already past into one far ahead.
  auto share = left / static_cast<int64_t>(attempts_left);
  constexpr Duration kSaneMinimum = 2s;
  // With 30 s left and three addresses the share is 10 s. With 3 s left it would be 1 s and is
  // raised to 2 s, at the expense of later attempts. With 1 s left and two addresses it becomes
  // the whole 1 s, never more than remains.
  if (share < kSaneMinimum) share = std::min<Duration>(left, kSaneMinimum);
  return now + share;
}

std::optional<Clock::time_point> Earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  // An absent time means no limit, so the other one decides; two absent ones give no limit.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A family of AF_UNSPEC means that no source address was set and bind is skipped. The storage has
// room for either address family.
struct SourceAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// The local address to bind, port 0; empty when none is set.
Result<SourceAddr> ParseLocal(const std::string& text) {
  SourceAddr local;
  if (text.empty()) return local;
  auto* in = reinterpret_cast<sockaddr_in*>(&local.addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&local.addr);
  // Only literal addresses are accepted, never names. The port stays zero from the initialiser,
  // which lets the kernel choose one.
  if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
    in->sin_family = local.family = AF_INET;
    local.len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = local.family = AF_INET6;
    local.len = sizeof(sockaddr_in6);
  } else {
    return Error::New("invalid local address " + Quote(text));
  }
  return local;
}

Error SetInt(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) < 0) return Error::FromErrno(errno, "setsockopt");
  return Error();
}

}  // namespace

Conn::Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  int type = 0;
  socklen_t len = sizeof type;
  bool stream = getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  network_ = stream ? "tcp" : "ip4";
  sockaddr_storage ss{};
  len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss), stream);
  }
  // getsockname has stored the size of the local address in len, so it is set back to the full
  // buffer before the next call.
  len = sizeof ss;
  if (remote_.empty() && getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    remote_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss), stream);
  }
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> Conn::Read(char* buf, size_t size) {
  // A signal that interrupts the wait is not an error; the read starts again.
  for (;;) {
    ssize_t n = recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, Describe("read"));
  }
}

Error Conn::Write(std::string_view data) {
  // send may take only part of the data: if it takes 4 of 10 bytes, the next round sends the other
  // 6. Empty data succeeds without a call.
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, Describe("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The descriptor stays open until the destructor, so its number cannot be reused while another
// thread is still inside recv or send.
void Conn::Shutdown() { shutdown(fd_, SHUT_RDWR); }

std::string Conn::LocalAddr() const { return local_; }

std::string Conn::RemoteAddr() const { return remote_; }

std::string Conn::Describe(const char* op) const {
  std::string text = std::string(op) + " " + network_ + " " + local_;
  if (!remote_.empty()) text += "->" + remote_;
  return text;
}

Result<std::unique_ptr<Conn>> Dialer::DialContext(const Context& ctx, const std::string& address) const {
  if (Error err = ctx.Err()) return Wrap(err, "dial tcp " + address);
  auto host_port = SplitHostPort(address);
  if (!host_port.ok()) return Wrap(host_port.err(), "dial tcp");
  const auto& [host, port] = *host_port;
  // Only all-digit ports are checked here; service names such as "http" are left to getaddrinfo.
  // The length test comes first because stoi throws on numbers too big for an int. "70000" has
  // five digits and fails the second test.
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    return Wrap(Error::New("address " + port + ": invalid port"), "dial tcp");
  }
  auto local = ParseLocal(local_address);
  if (!local.ok()) return Wrap(local.err(), "dial tcp " + address);

  CancellableWait waker(ctx);
  if (Error err = waker.Init()) return Wrap(err, "dial tcp " + address);
  std::optional<Clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  deadline = Earlier(deadline, ctx.Deadline());

  auto resolved = Resolve(waker, host, port, AF_UNSPEC, SOCK_STREAM, deadline);
  if (!resolved.ok()) return Wrap(resolved.err(), "dial tcp: lookup " + host);
  // These point into the list that `resolved` owns, which has to outlive the loop below.
  std::vector<const addrinfo*> addrs;
  for (const addrinfo* ai = resolved->get(); ai != nullptr; ai = ai->ai_next) {
    bool usable = ai->ai_family == AF_INET || ai->ai_family == AF_INET6;
    // A bound source address only reaches addresses of its own family.
    if (usable && (local->family == AF_UNSPEC || local->family == ai->ai_family)) addrs.push_back(ai);
  }
  if (addrs.empty()) return Wrap(Error::New("no suitable address found"), "dial tcp " + address);

  Error first_err;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const addrinfo* ai = addrs[i];
    const std::string remote = FormatAddr(ai->ai_addr, true);
    const std::string network = ai->ai_family == AF_INET6 ? "tcp6" : "tcp4";
    // Returning early from the attempt closes its socket through Fd, so a failed address leaves
    // nothing open. The order is fixed: the hook must see a bound socket and be able to refuse
    // before anything is sent.
    auto attempt = [&]() -> Result<std::unique_ptr<Conn>> {
      Fd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
      if (fd.get() < 0) return Error::FromErrno(errno, "socket");
      if (local->family != AF_UNSPEC &&
          bind(fd.get(), reinterpret_cast<const sockaddr*>(&local->addr), local->len) < 0) {
        return Error::FromErrno(errno, "bind");
      }
      if (control) {
        if (Error err = control(network, remote, fd.get())) return err;
      }
      if (keep_alive > std::chrono::seconds::zero()) {
        int secs = static_cast<int>(std::min<int64_t>(keep_alive.count(), 32767));  // The kernel's limit.
        if (Error err = SetInt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
        if (Error err = SetInt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, secs)) return err;
        if (Error err = SetInt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, secs)) return err;
      }
      if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) {
        // EINTR leaves the connect running in the background, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return Error::FromErrno(errno, "connect");
        // Of three addresses the first sees three attempts left, the last one, so time an early
        // failure did not use passes to the later ones.
        if (Error err = waker.Wait(fd.get(), POLLOUT, AttemptDeadline(deadline, addrs.size() - i))) return err;
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // A socket becomes writable when its connect fails as well as when it succeeds; SO_ERROR
        // tells which.
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) {
          return Error::FromErrno(errno, "getsockopt");
        }
        if (so_error != 0) return Error::FromErrno(so_error, "connect");
      }
      // Conn reads and writes block; only the connect needed polling.
      int flags = fcntl(fd.get(), F_GETFL);
      if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return Error::FromErrno(errno, "fcntl");
      // release() hands the descriptor to Conn; otherwise Fd would close it on leaving the
      // attempt.
      return std::make_unique<Conn>(fd.release());
    };
    auto conn = attempt();
    if (conn.ok()) return conn;
    Error err = Wrap(conn.err(), "dial tcp " + remote);
    // An ended context would fail the remaining addresses too, so its error is returned at once,
    // even if an earlier address failed for another reason.
    if (IsContextError(conn.err())) return err;
    if (!first_err) first_err = err;
  }
  return first_err;
}

Result<std::unique_ptr<Conn>> Dialer::DialICMP(const Context& ctx, const std::string& host) const {
  const std::string op = "dial ip4:icmp " + host;
  if (Error err = ctx.Err()) return Wrap(err, op);
  auto local = ParseLocal(local_address);
  if (!local.ok()) return Wrap(local.err(), op);
  // The socket below is IPv4, so an IPv6 source could never be bound to it.
  if (local->family == AF_INET6) return Wrap(Error::New("no suitable address found"), op);

  CancellableWait waker(ctx);
  if (Error err = waker.Init()) return Wrap(err, op);
  std::optional<Clock::time_point> deadline;
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  deadline = Earlier(deadline, ctx.Deadline());
  auto resolved = Resolve(waker, host, "", AF_INET, SOCK_RAW, deadline);
  if (!resolved.ok()) return Wrap(resolved.err(), "dial ip4:icmp: lookup " + host);
  // A successful lookup has at least one entry. Only the first is used, with no fallback to the
  // others.
  const addrinfo* ai = resolved->get();
  const std::string remote = FormatAddr(ai->ai_addr, false);

  Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd.get() < 0) {
    // Kept in a variable because building the error below may change errno.
    int e = errno;
    Error err = Error::FromErrno(e, "socket");
    // The hint is added to the text while the first error stays as the cause, so callers can still
    // get the errno.
    if (e == EPERM || e == EACCES) err = Error::WithCause(err.Message() + " (needs root or CAP_NET_RAW)", err);
    return Wrap(err, op);
  }
  if (local->family == AF_INET && bind(fd.get(), reinterpret_cast<const sockaddr*>(&local->addr), local->len) < 0) {
    return Wrap(Error::FromErrno(errno, "bind"), op);
  }
  if (control) {
    if (Error err = control("ip4:icmp", remote, fd.get())) return Wrap(err, op);
  }
  // A raw socket's connect only records the peer: it never blocks.
  if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) < 0) return Wrap(Error::FromErrno(errno, "connect"), op);
  return std::make_unique<Conn>(fd.release(), remote);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) -> Error { return Error::New("address " + std::string(address) + ": " + why); };
  constexpr const char* kMissingPort = "missing port in address";
  // The last colon separates the port. In "[::1]:443" it is at 5, right behind the bracket at 4,
  // which gives host "::1" and port "443".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Where the search for stray brackets starts: past the opening and closing ones already used, or
  // at 0 without any.
  size_t no_open_from = 0, no_close_from = 0;
  // front() needs a non-empty address, which the colon found above guarantees.
  if (address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail(kMissingPort);
    // The last colon must follow the bracket directly. In "[::1]:80:90" a colon follows but is not
    // the last, so there are too many; in "[::1]x:80" something else follows, so the port counts
    // as missing.
    if (end + 1 != colon) return fail(address[end + 1] == ':' ? "too many colons in address" : kMissingPort);
    host = address.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // Three more bytes for the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out.append(host);
  if (v6) out += ']';
  out += ':';
  out.append(port);
  return out;
}

}  // namespace platform::net
