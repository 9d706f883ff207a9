#include "platform/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/format.h"

namespace platform::http {
namespace {

// libcurl times a transfer on its own clock in whole milliseconds, so its
// time limit can end a transfer a little before ours says the limit passed.
constexpr std::chrono::milliseconds kCurlClockSlack{10};

// libcurl's bounds for its upload buffer.
constexpr size_t kLeastUploadBuffer = 16 << 10;
constexpr size_t kMostUploadBuffer = 2 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The URL's scheme in lower case, or "" when it has none. libcurl would guess
// "http" for a bare host, which hides a caller's mistake.
std::string Scheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    scheme += Lower(c);
  }
  return scheme;
}

// "GET" -> "Get": the form error messages use.
std::string MethodTitle(std::string_view method) {
  std::string title;
  for (char c : method) title += title.empty() ? Upper(c) : Lower(c);
  return title;
}

Error TransportError(const Request& request, Error cause, bool in_body = false) {
  std::string prefix = MethodTitle(request.method) + " \"" + request.url + "\"";
  if (!in_body) return Wrap(std::move(cause), prefix);
  std::string message = prefix + ": " + cause.Message();
  return Error::Marked(std::move(message), std::move(cause), ErrBodyRead);
}

// The first non-empty variable of `names`.
std::string Getenv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

struct ProxySettings {
  std::string proxy;
  std::string no_proxy;
};

// libcurl reads only some of the variables (not HTTP_PROXY), so they are
// read here and always handed over explicitly.
ProxySettings ChooseProxy(const ClientOptions& options, const std::string& scheme) {
  if (options.proxy) return {*options.proxy, ""};
  ProxySettings s;
  s.proxy = scheme == "https" ? Getenv({"https_proxy", "HTTPS_PROXY"}) : Getenv({"http_proxy", "HTTP_PROXY"});
  if (s.proxy.empty()) s.proxy = Getenv({"all_proxy", "ALL_PROXY"});
  s.no_proxy = Getenv({"no_proxy", "NO_PROXY"});
  return s;
}

// Options of libcurl 7.80 to 7.87 by number, so that a build against the
// headers of an older libcurl (Debian 11's 7.74) still uses them when the
// library it runs with has them: setopt answers CURLE_UNKNOWN_OPTION where
// it has not, and the older way is taken instead. The protocol masks are
// the older way, deprecated in the newer headers.
constexpr auto kPrereqFunction = static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 312);
constexpr auto kPrereqData = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 313);
constexpr auto kProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr auto kRedirProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 319);
constexpr auto kQuickExit = static_cast<CURLoption>(CURLOPTTYPE_LONG + 322);
constexpr auto kProtocolsMask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
constexpr auto kRedirProtocolsMask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
using PrereqCallback = int (*)(void*, char*, char*, int, int);
std::atomic<bool> g_older_libcurl{false};

// What the callbacks of one transfer share with Do.
struct Transfer {
  Response* response = nullptr;
  const BodySink* sink = nullptr;
  std::optional<size_t> max_body;
  BodyReader* reader = nullptr;
  std::function<bool()>* rewind = nullptr;
  const ClientOptions* options = nullptr;
  const std::function<void(const Response&)>* on_response = nullptr;
  // The sink or the body limit ended the transfer on purpose.
  bool stopped = false;
  // The header of the response whose body comes next is complete: neither
  // an interim 1xx nor a redirect that will be followed.
  bool final_header = false;
  Error socket_err;
  std::atomic<bool> cancelled{false};
  // The TLS handshake limit: a new connection's socket while it is being
  // set up (until the request can go out), when its TCP connect was seen
  // complete, and `tls_timed_out` once the limit ended the transfer.
  curl_socket_t connecting_fd = CURL_SOCKET_BAD;
  // Without the pre-request callback (libcurl before 7.80) the connection
  // counts as set up once libcurl has recorded the end of the TLS handshake
  // (https) or of the TCP connect (http): older libcurl records its connect
  // time before TLS.
  CURL* easy_without_prereq = nullptr;
  bool tls = false;
  std::optional<Clock::time_point> handshake_since;
  bool tls_timed_out = false;
  // The socket of the connection the request goes out on, once known.
  curl_socket_t socket_fd = CURL_SOCKET_BAD;
  // Request::body_time, and when the body's time is up.
  std::optional<std::chrono::milliseconds> body_time;
  std::optional<Clock::time_point> body_deadline;
};

size_t OnHeader(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  // Every response (redirects, 1xx, a proxy's CONNECT answer) starts with a
  // status line; only the last one's fields are kept.
  Headers& headers = t->response->headers;
  if (line.starts_with("HTTP/")) {
    headers.clear();
    t->final_header = false;
    size_t space = line.find(' ');
    std::string code = space == std::string_view::npos ? "" : std::string(line.substr(space + 1, 3));
    t->response->status = std::atoi(code.c_str());
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    int status = t->response->status;
    bool redirect = status >= 300 && status < 400 && HeaderValue(headers, "Location");
    t->final_header = status >= 200 && !redirect;
    if (t->final_header && *t->on_response) (*t->on_response)(*t->response);
    if (t->final_header && t->body_time) t->body_deadline = Clock::now() + *t->body_time;
    if (t->final_header && t->max_body == size_t{0} && (t->sink == nullptr || !*t->sink)) {
      // Nothing of the body is wanted: the answer is complete here, also
      // when the peer then stalls.
      t->stopped = true;
      return 0;
    }
    return len;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // An obsolete folded continuation of the previous field.
    std::string_view more = TrimSpace(line);
    if (!headers.empty() && !more.empty()) headers.back().second.append(" ").append(more);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                       std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// A new connection's socket exists: until the request can be sent, the
// connection is being set up.
int OnSocketOption(void* p, curl_socket_t fd, curlsocktype purpose) noexcept {
  auto* t = static_cast<Transfer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  t->socket_fd = fd;
  if (t->options->tls_handshake_timeout.count() <= 0) return CURL_SOCKOPT_OK;
  t->connecting_fd = fd;
  t->handshake_since.reset();
  return CURL_SOCKOPT_OK;
}

// The connection is ready for the request (TCP, proxy tunnel and TLS done).
int OnConnectionReady(void* p, char*, char*, int, int) noexcept {
  static_cast<Transfer*>(p)->connecting_fd = CURL_SOCKET_BAD;
  return 0;  // CURL_PREREQFUNC_OK
}

// Called at least once a second while a transfer runs (the event loops wake
// that often). Ends a TLS handshake that takes longer than its own limit:
// libcurl's connect limit covers TCP and TLS together.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(p);
  if (t->body_deadline && Clock::now() >= *t->body_deadline) {
    t->stopped = true;
    return 1;
  }
  if (t->connecting_fd == CURL_SOCKET_BAD) return 0;
  if (t->easy_without_prereq != nullptr) {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(t->easy_without_prereq, t->tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &connected_us);
    if (connected_us > 0) {
      t->connecting_fd = CURL_SOCKET_BAD;
      return 0;
    }
  }
  if (!t->handshake_since) {
    // The TCP connect has completed once the socket has a peer (libcurl
    // records its connect time only when TLS is done too).
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(t->connecting_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    t->handshake_since = Clock::now();
    return 0;
  }
  if (Clock::now() - *t->handshake_since < t->options->tls_handshake_timeout) return 0;
  t->tls_timed_out = true;
  return 1;
}

// How long Do's loop may wait for activity: a second, or until the body's
// time is up.
int PollWait(const Transfer& t) {
  constexpr auto kMax = std::chrono::milliseconds(1000);
  if (!t.body_deadline) return static_cast<int>(kMax.count());
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*t.body_deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kMax).count());
}

size_t OnBody(char* data, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->sink != nullptr && *t->sink) {
    if ((*t->sink)(std::string_view(data, len))) return len;
    t->stopped = true;
    return 0;
  }
  std::string& body = t->response->body;
  if (!t->max_body) {
    body.append(data, len);
    return len;
  }
  body.append(data, std::min(len, *t->max_body - body.size()));
  if (body.size() < *t->max_body) return len;
  // Stop at the limit rather than at the next piece: the peer may never send
  // one.
  t->stopped = true;
  return 0;
}

// Fills libcurl's whole buffer: a reader that hands out small pieces would
// otherwise cost one send per piece.
size_t OnRead(char* buf, size_t size, size_t n, void* p) noexcept {
  auto* t = static_cast<Transfer*>(p);
  size_t want = size * n, filled = 0;
  // libcurl asks for more only once it wrote all it had: the socket took
  // everything before this piece, and takes none of it until we return.
  // The hook hears of the piece before the reader hands it out, so a
  // count taken in between never has the piece counted and not waiting.
  const auto& handing = t->options->upload_handing_hook;
  const curl_socket_t fd = handing ? t->socket_fd : CURL_SOCKET_BAD;
  if (fd != CURL_SOCKET_BAD) handing(fd, want);
  while (filled < want) {
    size_t got = (*t->reader)(buf + filled, want - filled);
    if (got == 0) break;
    filled += got;
  }
  if (fd != CURL_SOCKET_BAD && filled < want) handing(fd, filled);
  return filled;
}

// libcurl seeks to the start to send the body again after a 307/308.
int OnSeek(void* p, curl_off_t offset, int origin) noexcept {
  auto* t = static_cast<Transfer*>(p);
  if (offset != 0 || origin != SEEK_SET || t->rewind == nullptr || !*t->rewind) return CURL_SEEKFUNC_CANTSEEK;
  return (*t->rewind)() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Opens the socket itself so that the hook learns where it will connect.
curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* address) noexcept {
  auto* t = static_cast<Transfer*>(p);
  curl_socket_t fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD || purpose != CURLSOCKTYPE_IPCXN) return fd;
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  std::string network = "tcp";
  if (address->family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    network = "tcp4";
  } else if (address->family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    network = "tcp6";
  }
  std::string where = address->family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host);
  Error err = t->options->socket_hook(network, where + ":" + std::to_string(port), fd);
  if (!err) return fd;
  // libcurl only reports that the socket could not be made; keep the reason.
  if (!t->socket_err) t->socket_err = err;
  close(fd);
  return CURL_SOCKET_BAD;
}

// The pooled connection outlives its transfer: the client's options are
// what the callback gets.
int OnCloseSocket(void* p, curl_socket_t fd) noexcept {
  const auto* options = static_cast<const ClientOptions*>(p);
  options->socket_close_hook(fd);
  return close(fd);
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends a line to `list`; false when out of memory.
bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// A multi handle with the one easy handle it drives. The connection cache
// lives in the multi handle, so reusing the pair reuses its connections.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept
      : multi_(std::exchange(other.multi_, nullptr)),
        easy_(std::exchange(other.easy_, nullptr)),
        idle_since_(other.idle_since_),
        socket_(other.socket_) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      Free();
      multi_ = std::exchange(other.multi_, nullptr);
      easy_ = std::exchange(other.easy_, nullptr);
      idle_since_ = other.idle_since_;
      socket_ = other.socket_;
    }
    return *this;
  }
  ~Connection() { Free(); }

  static Connection Open() {
    Connection c;
    c.multi_ = curl_multi_init();
    c.easy_ = curl_easy_init();
    if (c.multi_ == nullptr || c.easy_ == nullptr) c.Free();
    return c;
  }

  explicit operator bool() const { return multi_ != nullptr; }
  CURLM* multi() const { return multi_; }
  CURL* easy() const { return easy_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void set_idle_since(Clock::time_point t) { idle_since_ = t; }
  // The socket of the connection the handle keeps open, as its last
  // transfer saw it: a transfer that opens another learns of that one.
  curl_socket_t socket() const { return socket_; }
  void set_socket(curl_socket_t fd) { socket_ = fd; }

 private:
  void Free() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    easy_ = nullptr;
    multi_ = nullptr;
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  Clock::time_point idle_since_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
};

}  // namespace

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

struct Client::Pool {
  std::mutex mu;
  std::vector<Connection> idle;  // Guarded by mu. Most recently used last.

  Connection Take(Clock::duration max_idle) {
    std::vector<Connection> expired;  // Closed outside the lock.
    std::lock_guard lock(mu);
    Clock::time_point oldest = Clock::now() - max_idle;
    auto fresh = std::find_if(idle.begin(), idle.end(), [&](const Connection& c) { return c.idle_since() >= oldest; });
    std::move(idle.begin(), fresh, std::back_inserter(expired));
    idle.erase(idle.begin(), fresh);
    if (idle.empty()) return Connection();
    Connection c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  void Put(Connection c, size_t limit) {
    Connection evicted;  // Closed outside the lock.
    std::lock_guard lock(mu);
    c.set_idle_since(Clock::now());
    idle.push_back(std::move(c));
    if (idle.size() > limit) {
      evicted = std::move(idle.front());
      idle.erase(idle.begin());
    }
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

// One request in flight: everything the easy handle's options and callbacks
// point into. It must not move while the handle uses it.
struct Client::Exchange {
  Request request;
  Response response;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = "";
  Slist headers;
  std::string interface;
  std::string method;
  Clock::time_point start;
};

Error Client::Prepare(const Context& ctx, Request& request) const {
  if (request.method.empty()) request.method = "GET";
  if (options_.round_trip_hook) {
    if (Error err = options_.round_trip_hook(request)) return err;
  }
  std::string scheme = Scheme(request.url);
  if (scheme != "http" && scheme != "https") {
    return TransportError(request, Error::New("unsupported protocol scheme \"" + scheme + "\""));
  }
  if (Error err = ctx.Err()) return TransportError(request, err);
  GlobalInit();
  return {};
}

Error Client::Setup(CURL* easy, Exchange& x, const BodySink& sink) const {
  Request& request = x.request;
  Transfer& t = x.t;
  t.response = &x.response;
  t.sink = &sink;
  t.max_body = request.max_body_bytes;
  t.options = &options_;
  t.on_response = &request.on_response;
  t.body_time = request.body_time;

  x.method = request.method;
  std::transform(x.method.begin(), x.method.end(), x.method.begin(), Upper);
  const std::string& method = x.method;
  bool has_body = method != "HEAD" && (!request.body.empty() || request.body_reader || method == "POST" ||
                                       method == "PUT" || method == "PATCH");

  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how libcurl sends a field with an empty value.
    headers_ok = headers_ok && Append(x.headers, value.empty() ? name + ";" : name + ": " + value);
  }
  if (has_body) {
    // Never wait for a 100 Continue that a server may not send.
    if (!HeaderValue(request.headers, "Expect")) headers_ok = headers_ok && Append(x.headers, "Expect:");
    // libcurl would label every body as a form.
    if (!HeaderValue(request.headers, "Content-Type")) headers_ok = headers_ok && Append(x.headers, "Content-Type:");
  }
  if (!headers_ok) return TransportError(request, Error::New("out of memory"));

  ProxySettings proxy = ChooseProxy(options_, Scheme(request.url));
  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Otherwise removing a cancelled transfer waits for a slow name lookup to
  // finish; the resolver thread cleans up after itself instead.
  const bool older = g_older_libcurl.load(std::memory_order_relaxed);
  if (!older) curl_easy_setopt(easy, kQuickExit, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (older || curl_easy_setopt(easy, kProtocolsStr, "http,https") != CURLE_OK ||
      curl_easy_setopt(easy, kRedirProtocolsStr, "http,https") != CURLE_OK) {
    const long http = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    if (curl_easy_setopt(easy, kProtocolsMask, http) != CURLE_OK ||
        curl_easy_setopt(easy, kRedirProtocolsMask, http) != CURLE_OK) {
      return TransportError(request, Error::New("libcurl cannot limit the protocols to HTTP and HTTPS"));
    }
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirected POST stays a POST with its body (libcurl would turn it into
  // a GET without one after 301, 302 and 303).
  curl_easy_setopt(easy, CURLOPT_POSTREDIR, long{CURL_REDIR_POST_ALL});
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms(request.timeout.value_or(options_.timeout)));
  if (request.low_speed) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->time.count()));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms(options_.connect_timeout));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, options_.tcp_keepalive ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   options_.http2 ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  if (!options_.source_address.empty()) {
    x.interface = "host!" + options_.source_address;
    curl_easy_setopt(easy, CURLOPT_INTERFACE, x.interface.c_str());
  }
  if (options_.socket_hook) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, static_cast<curl_opensocket_callback>(OnOpenSocket));
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  }
  if (options_.socket_close_hook) {
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, static_cast<curl_closesocket_callback>(OnCloseSocket));
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &options_);
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, static_cast<curl_sockopt_callback>(OnSocketOption));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
  if (options_.tls_handshake_timeout.count() > 0) {
    if (!older && curl_easy_setopt(easy, kPrereqFunction, static_cast<PrereqCallback>(OnConnectionReady)) == CURLE_OK) {
      curl_easy_setopt(easy, kPrereqData, &t);
    } else {
      t.easy_without_prereq = easy;
      t.tls = Scheme(request.url) == "https";
    }
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(OnProgress));
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(OnHeader));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(OnBody));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x.headers.get());

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // Every body goes out the POST way; other methods only rename it.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.body_reader) {
      t.reader = &request.body_reader;
      t.rewind = &request.rewind;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.content_length));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(OnRead));
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, static_cast<curl_seek_callback>(OnSeek));
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      if (request.upload_buffer) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                         static_cast<long>(std::clamp(*request.upload_buffer, kLeastUploadBuffer, kMostUploadBuffer)));
      }
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.receive_buffer) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_buffer));
  x.start = Clock::now();
  return {};
}

Result<Response> Client::Outcome(const Context& ctx, CURL* easy, Exchange& x, bool done, int rc_code,
                                 int mc_code) const {
  auto rc = static_cast<CURLcode>(rc_code);
  auto mc = static_cast<CURLMcode>(mc_code);
  Clock::duration elapsed = Clock::now() - x.start;
  if (x.request.on_body_sent) {
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    x.request.on_body_sent(static_cast<int64_t>(sent));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective_url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective_url);
  if (effective_url != nullptr) x.response.url = effective_url;
  if (done && (rc == CURLE_OK || ((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && x.t.stopped))) {
    x.response.status = static_cast<int>(status);
    return std::move(x.response);
  }
  Error cause;
  if (mc != CURLM_OK) {
    cause = Error::New(curl_multi_strerror(mc));
  } else if (!done) {
    cause = ctx.Err();
    if (!cause) cause = ErrCanceled;
  } else if (x.t.socket_err) {
    cause = x.t.socket_err;
  } else if (x.t.tls_timed_out) {
    cause = ErrTLSHandshakeTimeout;
  } else if (const auto limit = x.request.timeout.value_or(options_.timeout);
             rc == CURLE_OPERATION_TIMEDOUT && limit.count() > 0 && elapsed + kCurlClockSlack >= limit) {
    cause = ErrTimeout;
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    cause = Error::New("stopped after " + std::to_string(options_.max_redirects) + " redirects");
  } else {
    std::string text = x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(rc);
    if (!text.empty()) text[0] = Lower(text[0]);
    cause = Error::New(std::move(text));
  }
  return TransportError(x.request, std::move(cause), x.t.final_header);
}

Result<Response> Client::Do(const Context& ctx, Request request, const BodySink& sink) {
  if (Error err = Prepare(ctx, request)) return err;
  Connection conn = pool_->Take(options_.idle_timeout);
  if (!conn) conn = Connection::Open();
  if (!conn) return TransportError(request, Error::New("cannot create a transfer handle"));
  CURL* easy = conn.easy();

  auto x = std::make_unique<Exchange>();
  x->request = std::move(request);
  if (Error err = Setup(easy, *x, sink)) {
    curl_easy_reset(easy);
    return err;
  }
  Transfer& t = x->t;
  t.socket_fd = conn.socket();

  // The transfer runs here; a cancelled context wakes the poll at once, even
  // when the peer has gone quiet.
  CURLM* multi = conn.multi();
  uint64_t hook = ctx.OnCancel([&t, multi] {
    t.cancelled.store(true);
    curl_multi_wakeup(multi);
  });
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  bool done = false;
  CURLcode rc = CURLE_OK;
  while (mc == CURLM_OK && !t.cancelled.load()) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        rc = msg->data.result;
      }
    }
    if (done) break;
    mc = curl_multi_poll(multi, nullptr, 0, PollWait(t), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  ctx.RemoveOnCancel(hook);

  Result<Response> outcome = Outcome(ctx, easy, *x, done, rc, mc);
  // Drop every pointer into the exchange before the handle is pooled or freed.
  curl_easy_reset(easy);
  conn.set_socket(t.socket_fd);
  if (done && rc == CURLE_OK) pool_->Put(std::move(conn), options_.max_idle_connections);
  return outcome;
}

void Client::DoMany(const Context& ctx, std::vector<Request> first, const NextStep& next) {
  struct Slot {
    CURL* easy = nullptr;
    std::unique_ptr<Exchange> x;
    std::optional<Step> pending;
    Clock::time_point ready_at;
  };
  static const BodySink kDiscard = [](std::string_view) { return true; };

  GlobalInit();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    for (size_t i = 0; i < first.size(); ++i) next(i, Error::New("cannot create a transfer handle"), Duration{0});
    return;
  }
  std::vector<Slot> slots(first.size());
  for (size_t i = 0; i < first.size(); ++i) slots[i].pending = Step{std::move(first[i]), Duration{0}};
  std::atomic<bool> cancelled{false};
  uint64_t hook = ctx.OnCancel([&cancelled, multi] {
    cancelled.store(true);
    curl_multi_wakeup(multi);
  });

  size_t active = 0;
  // Ends the slot's transfer, if any, and asks for its next step.
  auto finish = [&](size_t i, const Result<Response>& result, Duration header_time) {
    Slot& slot = slots[i];
    slot.x.reset();
    std::optional<Step> step = next(i, result, header_time);
    if (step) {
      slot.ready_at = Clock::now() + step->delay;
      slot.pending = std::move(step);
    }
  };
  auto start_due = [&] {
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (!slot.pending || slot.ready_at > now) continue;
      Request request = std::move(slot.pending->request);
      slot.pending.reset();
      if (Error err = Prepare(ctx, request)) {
        finish(i, err, Duration{0});
        continue;
      }
      if (slot.easy == nullptr) slot.easy = curl_easy_init();
      slot.x = std::make_unique<Exchange>();
      slot.x->request = std::move(request);
      Error err = slot.easy == nullptr ? TransportError(slot.x->request, Error::New("cannot create a transfer handle"))
                                       : Setup(slot.easy, *slot.x, kDiscard);
      if (!err && curl_multi_add_handle(multi, slot.easy) != CURLM_OK) {
        err = TransportError(slot.x->request, Error::New("cannot start the transfer"));
      }
      if (err) {
        finish(i, err, Duration{0});
        continue;
      }
      curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      ++active;
    }
  };

  // The next time a waiting slot is due, or none when no slot waits.
  auto earliest_due = [&] {
    std::optional<Clock::time_point> earliest;
    for (const Slot& slot : slots) {
      if (slot.pending && (!earliest || slot.ready_at < *earliest)) earliest = slot.ready_at;
    }
    return earliest;
  };

  start_due();
  while (!cancelled.load()) {
    if (active == 0 && !earliest_due()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      void* index = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &index);
      size_t i = reinterpret_cast<size_t>(index);
      curl_off_t header_us = 0;
      curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &header_us);
      curl_multi_remove_handle(multi, easy);
      --active;
      Result<Response> result = Outcome(ctx, easy, *slots[i].x, true, rc, CURLM_OK);
      curl_easy_reset(easy);
      finish(i, result, std::chrono::microseconds(header_us));
    }
    start_due();
    if (active == 0 && !earliest_due()) break;
    int timeout_ms = 1000;
    if (auto due = earliest_due()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 1000));
    }
    if (curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr) != CURLM_OK) break;
  }
  ctx.RemoveOnCancel(hook);

  // Whatever is still in flight or waiting ends with the context's error.
  Error why = ctx.Err() ? ctx.Err() : ErrCanceled;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (slot.x) {
      curl_multi_remove_handle(multi, slot.easy);
      Result<Response> result = Outcome(ctx, slot.easy, *slot.x, false, CURLE_OK, CURLM_OK);
      curl_easy_reset(slot.easy);
      slot.x.reset();
      next(i, result, Duration{0});
    } else if (slot.pending) {
      next(i, TransportError(slot.pending->request, why), Duration{0});
    }
    if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
  }
  curl_multi_cleanup(multi);
}

void SetOlderLibcurlForTesting(bool older) { g_older_libcurl.store(older); }

}  // namespace platform::http
