#include "speedtest/throughput.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/url/url.h"
#include "speedtest/data_manager.h"
#include "speedtest/debug.h"
#include "speedtest/speedtest.h"

namespace speedtest {

using platform::Error;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// Image edge of the download files and kilobytes of the upload bodies.
constexpr std::array<int, 10> dlSizes = {350, 500, 750, 1000, 1500, 2000, 2500, 3000, 3500, 4000};
constexpr std::array<int, 10> ulSizes = {100, 300, 500, 800, 1000, 1500, 2500, 3000, 3500, 4000};
constexpr int kDownloadSizeIndex = 3;
constexpr int kUploadSizeIndex = 4;
// What an upload connection takes from its body at a time: large pieces
// cost fewer calls and wake-ups per megabyte. The count leaves out what a
// piece still holds (the socket set hears of each), and a transfer cut at
// the test's end gives back the part it never wrote.
constexpr size_t kUploadBuffer = 512 << 10;
constexpr size_t kReceiveBuffer = 512 << 10;

enum class Direction { kDownload, kUpload };

void CheckSizeIndex(int w) {
  if (w < 0 || w >= static_cast<int>(dlSizes.size())) platform::AbortWithMessage(fmt::format("size index {} out of range", w));
}

// What one test shares with its request routines. The engine keeps routines
// until its manager is Reset, so they own this; a routine that a later test
// of the same client still calls finds `ended` and returns at once without
// touching a server that may be gone.
struct TestState {
  explicit TestState(platform::CancelScope s) : scope(std::move(s)) {}

  platform::CancelScope scope;  // The test context; cancelled by the stop routine.
  std::atomic<int64_t> requestTimes{0};
  std::atomic<int64_t> errorTimes{0};
  // Requests that succeeded, and failed ones whose bytes were not counted
  // (Is(err, ErrNotCounted)).
  std::atomic<int64_t> acceptedTimes{0};
  std::atomic<int64_t> notCountedTimes{0};
  // A server refused a request or broke it off, before the test's stop.
  std::atomic<bool> refused{false};
  std::atomic<bool> ended{false};
};

// After a failed request a worker waits before its next one, from 50 ms,
// doubling with every failure of its own requests in a row up to 1 s: a
// server that refuses (an overloaded one answering 503, or resetting) is
// asked a few times a second per connection, not thousands, and the host's
// CPU is spared. The worker's next success ends its series; another
// worker's does not.
Duration BackoffAfter(int64_t failures_in_a_row) {
  constexpr Duration kFirst = std::chrono::milliseconds(50);
  constexpr Duration kMost = std::chrono::seconds(1);
  const int64_t doublings = std::clamp<int64_t>(failures_in_a_row - 1, 0, 5);
  return std::min(kMost, kFirst * (int64_t{1} << doublings));
}

RequestRoutine Routine(const std::shared_ptr<TestState>& state, Server* server, downloadFunc fn, int w) {
  return [state, server, fn = std::move(fn), w] {
    // Each worker is a thread of its own that keeps one connection for the
    // direction's life: its failures in a row are its connection's.
    thread_local int64_t failures_in_a_row = 0;
    if (state->ended.load()) return;
    state->requestTimes.fetch_add(1);
    const platform::Context ctx = state->scope.context();
    Error err = fn(ctx, *server, w);
    if (!err) {
      state->acceptedTimes.fetch_add(1);
      failures_in_a_row = 0;
      return;
    }
    state->errorTimes.fetch_add(1);
    if (Is(err, ErrNotCounted)) state->notCountedTimes.fetch_add(1);
    // The stop cancels the context: no refusal, and no wait then.
    if (ctx.Err()) return;
    state->refused = true;
    ctx.WaitFor(BackoffAfter(++failures_in_a_row));
  };
}

// Only answered requests count in the warm-up's growth rules, and a
// refusal stops the growth: a server that turns connections away is not
// sent more of them.
TestDirection::Outcomes OutcomesOf(const std::shared_ptr<TestState>& state) {
  return {[state] { return state->acceptedTimes.load(); }, [state] { return state->refused.load(); }};
}

// -1 when nothing was measured and more than a tenth of the requests failed.
// Bytes of refused uploads were counted as they went out and taken back when
// the refusal came, so the samples may hold both. Nothing was measured when
// the direction kept no byte, when its measured rate fell below zero, or
// when the server refused requests and took none: then the requests cut by
// the stop would have been refused too.
ByteRate FinalRate(ByteRate measured, int64_t total, const TestState& state) {
  const bool none_taken = state.acceptedTimes.load() == 0 && state.notCountedTimes.load() > 0;
  if (total <= 0 || measured.value < 0 || none_taken) measured = ByteRate{0};
  const auto errors = static_cast<double>(state.errorTimes.load());
  const auto requests = static_cast<double>(state.requestTimes.load());
  if (measured.value == 0 && errors / requests > 0.1) return ByteRate{-1};
  return measured;
}

// The server's round trip as far as known: the latency test's least sample,
// else the pre-measurement's figure; zero when neither measured it.
std::chrono::nanoseconds RoundTrip(const Server& s) {
  if (s.MinLatency.count() > 0) return s.MinLatency;
  return s.Latency.count() > 0 ? s.Latency : std::chrono::nanoseconds{0};
}

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

std::shared_ptr<TestDirection> Register(Speedtest& client, Direction direction, RequestRoutine routine) {
  return direction == Direction::kDownload ? client.RegisterDownloadHandler(std::move(routine))
                                           : client.RegisterUploadHandler(std::move(routine));
}

void RunTest(const platform::Context& ctx, Server& s, Direction direction, const downloadFunc& fn) {
  const auto start = Clock::now();
  auto state = std::make_shared<TestState>(platform::WithCancel(ctx));
  const int w = direction == Direction::kDownload ? kDownloadSizeIndex : kUploadSizeIndex;
  auto td = Register(*s.Context, direction, Routine(state, &s, fn, w));
  td->Start([state] { state->scope.Cancel(); }, 0, RoundTrip(s), OutcomesOf(state));
  state->ended = true;
  const auto duration = std::chrono::duration_cast<Duration>(Clock::now() - start);

  if (direction == Direction::kDownload) {
    s.DLSpeed = FinalRate(td->MeasuredRate(), td->GetTotalDataVolume(), *state);
    s.TestDuration.Download = duration;
  } else {
    s.ULSpeed = FinalRate(td->MeasuredRate(), td->GetTotalDataVolume(), *state);
    s.TestDuration.Upload = duration;
  }
  s.TestDuration.RecomputeTotal();
}

Error RunMultiTest(const platform::Context& ctx, Server& self, const Servers& servers, Direction direction) {
  const Servers available = Available(servers);
  if (available.empty()) return Error::New("not found available servers");

  auto state = std::make_shared<TestState>(platform::WithCancel(ctx));
  const bool download = direction == Direction::kDownload;
  int64_t main_index = 0;
  std::shared_ptr<TestDirection> td;
  for (size_t i = 0; i < available.size(); ++i) {
    Server& server = *available[i];
    if (server.ID == self.ID) main_index = static_cast<int64_t>(i);
    if (download) {
      Debugf("Register Download Handler: {}\n", server.URL);
    } else {
      Debugf("Register Upload Handler: {}\n", server.URL);
    }
    // `available` holds the servers until the test has ended; the routine
    // keeps only a plain pointer, as a shared one would form a cycle through
    // the client that stores the routine.
    td = Register(*server.Context, direction,
                  Routine(state, &server, download ? downloadFunc(downloadRequest) : downloadFunc(uploadRequest),
                          download ? kDownloadSizeIndex : kUploadSizeIndex));
  }
  td->Start([state] { state->scope.Cancel(); }, main_index, RoundTrip(self), OutcomesOf(state));
  state->ended = true;
  (download ? self.DLSpeed : self.ULSpeed) = FinalRate(td->MeasuredRate(), td->GetTotalDataVolume(), *state);
  state->scope.Cancel();
  return Error();
}

}  // namespace

Error downloadTestContext(const platform::Context& ctx, Server& s, const downloadFunc& fn) {
  RunTest(ctx, s, Direction::kDownload, fn);
  return Error();
}

Error uploadTestContext(const platform::Context& ctx, Server& s, const uploadFunc& fn) {
  RunTest(ctx, s, Direction::kUpload, fn);
  return Error();
}

Error MultiServerDownloadTest(const platform::Context& ctx, Server& self, const Servers& servers) {
  return RunMultiTest(ctx, self, servers, Direction::kDownload);
}

Error MultiServerUploadTest(const platform::Context& ctx, Server& self, const Servers& servers) {
  return RunMultiTest(ctx, self, servers, Direction::kUpload);
}

Error downloadRequest(const platform::Context& ctx, Server& s, int w) {
  CheckSizeIndex(w);
  const int size = dlSizes[static_cast<size_t>(w)];
  // The files lie in the directory of the upload script.
  auto url = BesideURL(s.URL, fmt::format("random{}x{}.jpg", size, size));
  if (!url.ok()) return url.err();
  const std::string xdl_url = url->String();
  Debugf("XdlURL: {}\n", xdl_url);

  http::Request request;
  request.url = xdl_url;
  request.receive_buffer = kReceiveBuffer;
  // The chunk starts its clock when the header arrives, as the handler of a
  // response would; a failure before that is a plain request error. Only a
  // success carries the file: an error page is no data of the link's.
  std::shared_ptr<Chunk> chunk;
  int refused_status = 0;
  request.on_response = [&](const http::Response& r) {
    if (!IsSuccess(r.status)) {
      refused_status = r.status;
      return;
    }
    chunk = s.Context->NewChunk();
    // A fresh chunk never refuses; DownloadDone would report it anyway.
    (void)chunk->DownloadHandler();
  };
  auto response = s.Context->Do(ctx, std::move(request), [&](std::string_view piece) {
    return chunk != nullptr && chunk->DownloadPiece(piece);
  });
  if (refused_status != 0) {
    return Error::Marked(fmt::format("download refused: HTTP {}", refused_status), Error(), ErrNotCounted);
  }
  if (!chunk) return response.err();
  // A transport error now struck while the body was being read.
  return chunk->DownloadDone(response.err());
}

Error uploadRequest(const platform::Context& ctx, Server& s, int w) {
  CheckSizeIndex(w);
  const int64_t size = int64_t{ulSizes[static_cast<size_t>(w)]} * 1000 - 510;
  std::shared_ptr<Chunk> chunk = s.Context->NewChunk();
  chunk->UploadHandler(size);

  http::Request request;
  request.method = "POST";
  request.url = s.URL;
  request.body_reader = [chunk](char* buf, size_t n) { return chunk->Read(buf, n); };
  request.content_length = size;
  // Bytes count as they are handed over, and what the server has not
  // acknowledged yet is taken off, including what still waits in the
  // transfer's own buffer (the socket set hears of each piece).
  request.upload_buffer = kUploadBuffer;
  int64_t sent = -1;
  request.on_body_sent = [&sent](int64_t n) { sent = n; };
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  Debugf("Len={}, XulURL: {}\n", size, s.URL);

  auto response = s.Context->Do(ctx, std::move(request), [](std::string_view) { return true; });
  if (response.ok()) {
    if (IsSuccess(response->status)) return Error();
    // Answered (503, 413, a redirect it could not follow) instead of taking
    // the body: the server refused it.
    chunk->TakeBack();
    return Error::Marked(fmt::format("upload refused: HTTP {}", response->status), Error(), ErrNotCounted);
  }
  // Cut by the end of the test (or the run's deadline): what went out
  // counts, and the piece the transfer held and never wrote does not.
  if (ctx.Err()) {
    if (sent >= 0) chunk->TakeBackUnsent(sent);
    return response.err();
  }
  // The whole body went out and the answer broke off: the bytes arrived.
  if (platform::Is(response.err(), http::ErrBodyRead) && chunk->BodyExhausted()) return Error();
  // Reset or closed before the body was sent whole: what the kernel had
  // buffered never reached the server.
  chunk->TakeBack();
  return Error::Marked(response.err().Message(), response.err(), ErrNotCounted);
}

}  // namespace speedtest
