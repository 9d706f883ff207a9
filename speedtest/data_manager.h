#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "speedtest/byte_rate.h"
#include "speedtest/internal/ramp.h"
#include "speedtest/internal/welford.h"
#include "speedtest/manager.h"

namespace speedtest {

class DataManager;

using DataType = int32_t;
inline constexpr DataType typeEmptyChunk = 0;
inline constexpr DataType typeDownload = 1;
inline constexpr DataType typeUpload = 2;

// Largest piece of one upload read, and the length of the upload pattern.
inline constexpr int64_t readChunkSize = 1024;
inline constexpr int64_t maxSnapshotSize = 10;
// Share of the registered routines served by main workers.
inline constexpr double mainLoadFactor = 0.1;

inline const platform::Error ErrMultipleHandlerCalls =
    platform::Error::New("multiple calls to the same chunk handler are not allowed");

// Every chunk created since the manager was made or last Reset, oldest first.
using Snapshot = std::vector<std::shared_ptr<Chunk>>;

// The history of earlier snapshots, oldest first, at most maxSize of them.
// Threads: not synchronised; the manager changes it only in Reset.
class Snapshots {
 public:
  // The newest stored snapshot, or null.
  std::shared_ptr<Snapshot> Latest() const;
  const std::vector<std::shared_ptr<Snapshot>>& All() const { return sp; }
  // Forgets every snapshot, keeping room for maxSize.
  void Clean();

 private:
  friend class DataManager;
  friend Snapshots newHistorySnapshots(int64_t size);

  // Appends s, dropping the oldest first when maxSize are held.
  void Push(std::shared_ptr<Snapshot> s);

  std::vector<std::shared_ptr<Snapshot>> sp;
  int64_t maxSize = 0;
};

// An empty history with room for `size` snapshots.
Snapshots newHistorySnapshots(int64_t size);

// Which routine each worker of one Start calls.
struct WorkerPlan {
  int64_t mainIndex = 0;  // The main workers' routine, after range correction.
  int64_t mainN = 0;
  int64_t auxN = 0;
  // Routine index per worker: the mainN main workers first, then the aux ones.
  std::vector<int64_t> routines;
};

// Spreads nThread workers over L routines: mainN = max(1, trunc(0.1 * L)) on
// routine mainRequestHandlerIndex (0 when out of range), or all of them when
// L = 1; the rest visit the other routines in order, wrapping around.
WorkerPlan PlanWorkers(int64_t L, int64_t mainRequestHandlerIndex, int64_t nThread);

// One direction (download or upload) of a throughput test: keeps workers
// calling the registered request routines while a sampler turns the bytes
// counted into a rate, until the rate is stable or the capture time is over.
// While the rate still grows early on, the direction adds workers (see
// internal::Ramp); its final rate is the bytes counted over the span after
// that warm-up, divided by the span's length.
//
// Threads: Start runs on the caller's thread and owns every thread it makes;
// they have all ended when it returns. One Start at a time per manager: its
// directions share the running flag. Routines added during a Start serve from
// the next one on. Every other method may be called from any thread.
class TestDirection {
 public:
  TestDirection(int64_t type, std::weak_ptr<DataManager> manager);
  TestDirection(const TestDirection&) = delete;
  TestDirection& operator=(const TestDirection&) = delete;

  // What the routines tell the warm-up of their requests. Without them
  // every routine call counts as a request answered and nothing stops the
  // growth.
  struct Outcomes {
    // Requests the servers answered with data.
    std::function<int64_t()> answered;
    // Whether a server refused a request (an error status, a reset): no
    // more connections are opened for the rest of the direction.
    std::function<bool()> refused;
  };

  // Runs the direction to its end and returns. `cancel` aborts the requests
  // in flight once the direction stops; mainRequestHandlerIndex picks the
  // routine of the main workers; `round_trip` is the server's (zero:
  // unknown), which tells the warm-up what a request's wait costs. Without
  // registered routines the program stops with "empty task stack".
  void Start(std::function<void()> cancel, int64_t mainRequestHandlerIndex,
             std::chrono::nanoseconds round_trip = std::chrono::nanoseconds{0}, Outcomes outcomes = {});

  // Requests the workers of the latest Start completed, whatever their end.
  int64_t Requests() const;

  // Runs the stop routine of the latest Start, as the capture timer would; a
  // no-op before the first Start and after the direction stopped. Not from
  // the capture callback: the stop routine waits for the sampler.
  void Stop();

  int64_t GetTotalDataVolume() const { return totalDataVolume.load(std::memory_order_relaxed); }
  void AddTotalDataVolume(int64_t delta) {
    totalDataVolume.fetch_add(delta, std::memory_order_relaxed);
  }

  // Appends a request routine, without limit.
  void Add(RequestRoutine routine);

  // A copy of the latest Start's statistics; none before the first Start.
  std::optional<internal::Welford> GetWelford() const;
  // The smoothed rate of the latest Start; 0 before the first. What the
  // progress callback shows.
  ByteRate EWMA() const;
  // The latest Start's final rate: bytes counted over its measured span per
  // second; 0 before the first Start or when it stopped before a sample.
  ByteRate MeasuredRate() const;
  // The latest Start's measured span; none before its first sample.
  std::optional<internal::Ramp::Span> MeasuredSpan() const;
  // Workers the latest Start ran at its end; 0 before the first.
  int64_t Workers() const;

  void SetCaptureCallback(std::function<void(ByteRate)> callback);
  // Called by the sampler at every sample with its instant and the count the
  // rate is taken from (bytes since the start of the direction, with the
  // probes' corrections): for tools that compare it with what a link carried.
  using SampleObserver = std::function<void(internal::Ramp::Clock::time_point, int64_t)>;
  void SetSampleObserver(SampleObserver observer);

  const int64_t TestType;  // typeDownload or typeUpload.
  // Every non-zero per-sample byte count, in sampling order. Written by the
  // sampler: read it only after Start has returned.
  std::vector<int64_t> RateSequence;

 private:
  friend class DataManager;
  struct RunState;

  // The sampler of one Start: takes a sample every `period` until the stop
  // routine hands it the stop value; starts `stop` on a thread of its own
  // once the statistics say the rate is stable.
  void rateCapture(RunState& run, const std::function<void()>& stop,
                   std::chrono::nanoseconds period);
  // The parts of Start: the run's state and statistics, the stop routine,
  // the capture timer, the workers from first to last, and the end.
  std::shared_ptr<RunState> BeginRun(DataManager& m, std::chrono::nanoseconds round_trip, Outcomes outcomes);
  static std::function<void()> StopRoutine(const std::shared_ptr<RunState>& run, DataManager* m,
                                           std::function<void()> cancel);
  static std::thread StartTimer(RunState& run, const std::function<void()>& stop,
                                std::chrono::steady_clock::time_point deadline);
  std::exception_ptr RunWorkers(DataManager& m, RunState& run, const std::function<void()>& stop,
                                const std::vector<RequestRoutine>& routines, int64_t main_index);
  static void EndRun(RunState& run, const std::function<void()>& stop, std::thread& timer, std::thread& sampler);

  const std::weak_ptr<DataManager> manager;
  std::atomic<int64_t> totalDataVolume{0};

  mutable std::mutex mu_;
  std::vector<RequestRoutine> fns;                // Guarded by mu_.
  std::shared_ptr<internal::Welford> welford;     // Guarded by mu_.
  std::shared_ptr<internal::Ramp> ramp;           // Guarded by mu_.
  int64_t requests_ = 0;                          // Guarded by mu_.
  std::function<void(ByteRate)> captureCallback;  // Guarded by mu_.
  SampleObserver sampleObserver;                  // Guarded by mu_.
  std::function<void()> closeFunc;                // Guarded by mu_.
};

// The accounting record of one request; see Chunk.
//
// Threads: one request uses a chunk at a time; read its results once the
// request has ended. A chunk must not be used after its manager is gone (the
// manager keeps every chunk it made, so this only concerns stray copies).
class DataChunk : public Chunk {
 public:
  explicit DataChunk(DataManager* manager);

  platform::Error DownloadHandler() override;
  bool DownloadPiece(std::string_view piece) override;
  platform::Error DownloadDone(platform::Error read_err) override;

  std::chrono::nanoseconds GetDuration() const override { return endTime - startTime; }
  Manager& GetParent() const override;
  double GetRate() const override;

  size_t Read(char* buf, size_t size) override;
  // A second call on a chunk that already has a handler records "multiple
  // calls to the same chunk handler are not allowed" in Err() and leaves the
  // chunk as it was: the body of the first call goes on unchanged.
  Chunk& UploadHandler(int64_t size) override;
  bool BodyExhausted() const override { return dateType == typeUpload && remainOrDiscardSize == 0; }
  void TakeBack() override;
  void TakeBackUnsent(int64_t sent) override;

  // The last download error, or the refusal of a second handler call.
  const platform::Error& Err() const { return err; }

 private:
  using Instant = std::chrono::steady_clock::time_point;

  DataManager* const manager;
  // The direction counted into, fixed when the handler is attached.
  std::shared_ptr<TestDirection> direction_;
  DataType dateType = typeEmptyChunk;
  bool refused_ = false;  // A second handler call was refused: count nothing.
  bool taken_back_ = false;
  Instant startTime{};
  Instant endTime{};
  platform::Error err;
  int64_t ContentLength = 0;
  int64_t remainOrDiscardSize = 0;
};

// The throughput engine of one measurement client: two directions, the
// chunks of their requests, and the settings they run with.
//
// Threads: every operation may be called from any thread, also while a
// direction runs; settings changed during a Start apply to the next one, and
// requests already under way keep counting into the directions they started
// with across a Reset. The two directions share the running flag, so they
// must run one after the other.
class DataManager : public Manager, public std::enable_shared_from_this<DataManager> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  explicit DataManager(Passkey);
  friend std::shared_ptr<DataManager> NewDataManager();

  void AddTotalDownload(int64_t n) override;
  void AddTotalUpload(int64_t n) override;
  double GetAvgDownloadRate() override;
  double GetAvgUploadRate() override;
  ByteRate GetEWMADownloadRate() override;
  ByteRate GetEWMAUploadRate() override;
  int64_t GetTotalDownload() override;
  int64_t GetTotalUpload() override;
  std::shared_ptr<Chunk> NewChunk() override;
  std::shared_ptr<TestDirection> RegisterDownloadHandler(RequestRoutine routine) override;
  std::shared_ptr<TestDirection> RegisterUploadHandler(RequestRoutine routine) override;
  void Reset() override;
  void SetCallbackDownload(std::function<void(ByteRate)> callback) override;
  void SetCallbackUpload(std::function<void(ByteRate)> callback) override;
  Manager& SetCaptureTime(std::chrono::nanoseconds duration) override;
  // n workers per direction, fixed (at most kMaxWorkers); 0 or less: start
  // with one per logical processor, at most kStartWorkers, and add more
  // while the rate grows, up to kMaxWorkers.
  Manager& SetNThread(int64_t n) override;
  // Workers a direction starts with.
  int64_t GetNThread() const { return nThread.load(); }
  // The most workers a direction may grow to.
  int64_t MaxWorkers() const;
  // Connections a direction has at most, whatever the host: a large host
  // is no reason to open more to one server.
  static constexpr int64_t kMaxWorkers = 32;
  static constexpr int64_t kStartWorkers = 4;
  // The direction of this type (download or upload) that runs next.
  std::shared_ptr<TestDirection> DirectionOf(DataType type);
  // Bytes the uploads wrote that their servers have not acknowledged yet:
  // an upload's samples count what was written less these, so what sits in
  // the kernel's queues or in flight is not taken for the link's. Unset:
  // what was written counts. Takes effect from the next Start.
  void SetUnackedUploadBytes(std::function<int64_t()> probe);
  // Bytes the downloads received that wait behind a lost packet, so not yet
  // read: a download's samples count what was read plus these, so a resent
  // packet does not release, at once, bytes that arrived long before. Unset:
  // what was read counts. Takes effect from the next Start.
  void SetHeldDownloadBytes(std::function<int64_t()> probe);
  // Periods are kept between 1 ms and the 5 s statistics cycle: outside it the
  // window would be empty, or the first sample could see no whole millisecond.
  Manager& SetRateCaptureFrequency(std::chrono::nanoseconds duration) override;
  speedtest::Snapshots& Snapshots() override;
  void Wait() override;

  // The mutex that guards appends to Snapshot.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  std::shared_ptr<speedtest::Snapshot> Snapshot;  // Guarded by Lock.
  speedtest::Snapshots SnapshotStore;             // Changed by Reset, under Lock.

 private:
  friend class TestDirection;
  friend class DataChunk;

  std::shared_ptr<TestDirection> registerHandler(const std::shared_ptr<TestDirection>& direction,
                                                 RequestRoutine routine);

  std::mutex mu_;
  std::atomic<std::chrono::nanoseconds> captureTime;
  std::atomic<std::chrono::nanoseconds> rateCaptureFrequency;
  std::atomic<int64_t> nThread;
  std::atomic<bool> growWorkers{true};  // nThread is the default.
  std::shared_mutex runningRW;
  bool running = false;  // Guarded by runningRW.
  // Apart from the embedded mutex, which callers may hold while they call in.
  std::mutex directions_mu_;
  std::shared_ptr<TestDirection> download;  // Guarded by directions_mu_.
  std::shared_ptr<TestDirection> upload;    // Guarded by directions_mu_.
  std::function<int64_t()> unackedUploadBytes;  // Guarded by directions_mu_.
  std::function<int64_t()> heldDownloadBytes;   // Guarded by directions_mu_.
};

// A manager with the defaults: a worker per logical processor (at most
// kStartWorkers) to start with, up to kMaxWorkers while the rate grows, 15 s capture time, 50 ms sampling
// period.
std::shared_ptr<DataManager> NewDataManager();

}  // namespace speedtest
