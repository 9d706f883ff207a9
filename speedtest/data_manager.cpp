#include "speedtest/data_manager.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "speedtest/debug.h"

namespace speedtest {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read once: a later change of the affinity mask must not change the default.
const int64_t kFirstWorkers = std::clamp<int64_t>(static_cast<int64_t>(std::thread::hardware_concurrency()), 1,
                                                  DataManager::kStartWorkers);

constexpr std::chrono::nanoseconds kDefaultCaptureTime = 15s;
constexpr std::chrono::nanoseconds kDefaultRateCaptureFrequency = 50ms;
constexpr std::chrono::nanoseconds kStatisticsCycle = 5s;

// The upload body: every request reads from this one pattern.
constexpr auto repeatByte = [] {
  std::array<char, readChunkSize> bytes{};
  bytes.fill(static_cast<char>(0xAA));
  return bytes;
}();

}  // namespace

// --- Snapshots ---

std::shared_ptr<Snapshot> Snapshots::Latest() const { return sp.empty() ? nullptr : sp.back(); }

void Snapshots::Clean() {
  sp.clear();
  sp.reserve(static_cast<size_t>(maxSize));
}

void Snapshots::Push(std::shared_ptr<Snapshot> s) {
  if (!sp.empty() && static_cast<int64_t>(sp.size()) >= maxSize) sp.erase(sp.begin());
  sp.push_back(std::move(s));
}

Snapshots newHistorySnapshots(int64_t size) {
  Snapshots s;
  s.maxSize = size;
  s.sp.reserve(static_cast<size_t>(std::max<int64_t>(0, size)));
  return s;
}

// --- Worker plan ---

WorkerPlan PlanWorkers(int64_t L, int64_t mainRequestHandlerIndex, int64_t nThread) {
  WorkerPlan plan;
  plan.mainIndex =
      mainRequestHandlerIndex < 0 || mainRequestHandlerIndex > L - 1 ? 0 : mainRequestHandlerIndex;
  if (L == 1) {
    plan.mainN = nThread;
  } else {
    plan.mainN =
        std::max<int64_t>(1, static_cast<int64_t>(mainLoadFactor * static_cast<double>(L)));
  }
  plan.auxN = std::max<int64_t>(0, nThread - plan.mainN);
  plan.routines.assign(static_cast<size_t>(std::max<int64_t>(0, plan.mainN)), plan.mainIndex);
  // With one routine every worker is a main worker; with more there is always
  // another index to visit, so the walk ends.
  if (L > 1) {
    for (int64_t i = 0, started = 0; started < plan.auxN; i = (i + 1) % L) {
      if (i == plan.mainIndex) continue;
      plan.routines.push_back(i);
      ++started;
    }
  }
  return plan;
}

// --- TestDirection ---

// What the threads of one Start share. The stop routine keeps it alive, so a
// late call of closeFunc after Start returned finds the body done.
struct TestDirection::RunState {
  std::mutex mu;
  // One variable for every wait below: each predicate is checked on wake.
  std::condition_variable cv;
  bool stop_offered = false;  // Guarded by mu.
  bool stop_taken = false;    // Guarded by mu.
  bool finishing = false;     // Start's workers have ended. Guarded by mu.
  int64_t wanted = 0;         // Workers the sampler asks for. Guarded by mu.
  std::atomic<int64_t> requests{0};  // Routine calls the workers completed.
  TestDirection::Outcomes outcomes;
  // Counted bytes not yet acknowledged, subtracted from every sample; unset
  // for downloads.
  std::function<int64_t()> unacked;
  // Received bytes not yet counted, held behind a hole, added to every
  // sample; unset for uploads.
  std::function<int64_t()> held;
  std::once_flag once;
  Clock::time_point start;  // The sampler's start instant.
  // Started by the sampler only, joined by Start after the sampler.
  std::thread stop_thread;
};

TestDirection::TestDirection(int64_t type, std::weak_ptr<DataManager> manager)
    : TestType(type), manager(std::move(manager)) {}

void TestDirection::Add(RequestRoutine routine) {
  std::lock_guard lk(mu_);
  fns.push_back(std::move(routine));
}

std::optional<internal::Welford> TestDirection::GetWelford() const {
  std::lock_guard lk(mu_);
  if (!welford) return std::nullopt;
  return *welford;
}

ByteRate TestDirection::EWMA() const {
  std::lock_guard lk(mu_);
  return ByteRate{welford ? welford->EWMA() : 0};
}

std::optional<internal::Ramp::Span> TestDirection::MeasuredSpan() const {
  std::lock_guard lk(mu_);
  if (!ramp) return std::nullopt;
  return ramp->Measured();
}

ByteRate TestDirection::MeasuredRate() const {
  const auto span = MeasuredSpan();
  return ByteRate{span ? span->Rate() : 0};
}

int64_t TestDirection::Workers() const {
  std::lock_guard lk(mu_);
  return ramp ? ramp->Workers() : 0;
}

void TestDirection::SetCaptureCallback(std::function<void(ByteRate)> callback) {
  std::lock_guard lk(mu_);
  captureCallback = std::move(callback);
}

void TestDirection::SetSampleObserver(SampleObserver observer) {
  std::lock_guard lk(mu_);
  sampleObserver = std::move(observer);
}

void TestDirection::Stop() {
  std::function<void()> stop;
  {
    std::lock_guard lk(mu_);
    stop = closeFunc;
  }
  if (stop) stop();
}

int64_t TestDirection::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Plain std::thread with explicit joins. Should creating a thread fail, Start
// stops what it started, joins it and throws the std::system_error: the
// measurement run ends, not the process.
void TestDirection::Start(std::function<void()> cancel, int64_t mainRequestHandlerIndex,
                          std::chrono::nanoseconds round_trip, Outcomes outcomes) {
  const std::shared_ptr<DataManager> m = manager.lock();
  if (!m) platform::AbortWithMessage("direction without manager");

  // Workers call their own copy: registration stays free to go on.
  std::vector<RequestRoutine> routines;
  {
    std::lock_guard lk(mu_);
    routines = fns;
  }
  if (routines.empty()) platform::AbortWithMessage("empty task stack");
  {
    std::unique_lock w(m->runningRW);
    m->running = true;
  }
  const std::shared_ptr<RunState> run = BeginRun(*m, round_trip, std::move(outcomes));
  // The raw manager pointer is safe: the body always runs before Start
  // returns, and `m` keeps the manager alive until then.
  const std::function<void()> stop = StopRoutine(run, m.get(), std::move(cancel));

  // Started before the workers, which may need it; it cannot run before the
  // sampler exists, since the statistics need many samples to say stop.
  std::thread sampler;
  try {
    sampler = std::thread([this, &run, &stop, period = m->rateCaptureFrequency.load()] {
      rateCapture(*run, stop, period);
    });
  } catch (const std::system_error&) {
    std::unique_lock w(m->runningRW);
    m->running = false;
    throw;
  }
  {
    std::lock_guard lk(mu_);
    closeFunc = stop;
  }
  std::thread timer;
  try {
    timer = StartTimer(*run, stop, Clock::now() + m->captureTime.load());
  } catch (const std::system_error&) {
    stop();
    sampler.join();
    if (run->stop_thread.joinable()) run->stop_thread.join();
    throw;
  }

  const std::exception_ptr failure = RunWorkers(*m, *run, stop, routines, mainRequestHandlerIndex);
  EndRun(*run, stop, timer, sampler);
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<TestDirection::RunState> TestDirection::BeginRun(DataManager& m, std::chrono::nanoseconds round_trip,
                                                                 Outcomes outcomes) {
  auto run = std::make_shared<RunState>();
  {
    std::lock_guard lk(m.directions_mu_);
    if (TestType == typeUpload) {
      run->unacked = m.unackedUploadBytes;
    } else {
      run->held = m.heldDownloadBytes;
    }
  }
  // Asked once before the first byte, on idle connections: what they
  // carried before (the latency test's answers) weighs nothing.
  if (run->held) (void)run->held();
  run->start = Clock::now();
  run->wanted = m.nThread.load();
  run->outcomes = std::move(outcomes);
  std::lock_guard lk(mu_);
  welford = std::make_shared<internal::Welford>(internal::NewWelford(kStatisticsCycle, m.rateCaptureFrequency.load()));
  ramp = std::make_shared<internal::Ramp>(run->start, run->wanted, m.MaxWorkers(), round_trip);
  return run;
}

// The body runs once, whoever calls first: the capture timer, the sampler
// when the rate is stable, Stop, or Start at its end.
std::function<void()> TestDirection::StopRoutine(const std::shared_ptr<RunState>& run, DataManager* m,
                                                 std::function<void()> cancel) {
  return [run, m, cancel = std::move(cancel)] {
    std::call_once(run->once, [&] {
      {
        std::unique_lock lk(run->mu);
        run->stop_offered = true;
        run->cv.notify_all();
        // The sampler makes no update after this: the statistics are final
        // before the flag falls.
        run->cv.wait(lk, [&] { return run->stop_taken; });
      }
      {
        std::unique_lock w(m->runningRW);
        m->running = false;
      }
      if (cancel) cancel();
      Debugf("FuncGroup: Stop\n");
    });
  };
}

// The capture timer. When the workers end first it simply ends: the stop
// routine's body has run by then, so firing would change nothing.
std::thread TestDirection::StartTimer(RunState& run, const std::function<void()>& stop,
                                      Clock::time_point deadline) {
  return std::thread([&run, &stop, deadline] {
    std::unique_lock lk(run.mu);
    if (run.cv.wait_until(lk, deadline, [&] { return run.finishing; })) return;
    lk.unlock();
    stop();
  });
}

// Starts the plan's workers, adds more when the sampler asks until it has
// taken the stop value, and joins them all. A thread that cannot be created
// at first stops the direction (the error is returned); later, the
// direction goes on with the workers it has.
std::exception_ptr TestDirection::RunWorkers(DataManager& m, RunState& run, const std::function<void()>& stop,
                                             const std::vector<RequestRoutine>& routines, int64_t main_index) {
  const auto L = static_cast<int64_t>(routines.size());
  std::vector<std::thread> workers;
  // Brings the workers up to n, each on its routine of the plan for n (the
  // plan for more workers begins with the plan for fewer).
  auto add_workers = [&](int64_t n) {
    const WorkerPlan grown = PlanWorkers(L, main_index, n);
    for (size_t i = workers.size(); i < grown.routines.size(); ++i) {
      workers.emplace_back([&m, &run, &routine = routines[static_cast<size_t>(grown.routines[i])]] {
        for (;;) {
          {
            std::shared_lock r(m.runningRW);
            if (!m.running) return;
          }
          routine();
          run.requests.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  };
  std::exception_ptr failure;
  int64_t first = 0;
  {
    std::lock_guard lk(run.mu);
    first = run.wanted;
  }
  try {
    const WorkerPlan plan = PlanWorkers(L, main_index, first);
    Debugf("Available fns: {}\nmainN: {}\nauxN: {}\n", L, plan.mainN, plan.auxN);
    add_workers(static_cast<int64_t>(plan.routines.size()));
  } catch (const std::system_error&) {
    failure = std::current_exception();
    stop();
  }
  while (!failure) {
    std::unique_lock lk(run.mu);
    run.cv.wait(lk, [&] { return run.stop_taken || run.wanted > static_cast<int64_t>(workers.size()); });
    if (run.stop_taken) break;
    const int64_t wanted = run.wanted;
    lk.unlock();
    Debugf("workers: {}\n", wanted);
    try {
      add_workers(wanted);
    } catch (const std::system_error&) {
      std::lock_guard again(run.mu);
      run.wanted = static_cast<int64_t>(workers.size());
      break;
    }
  }
  for (std::thread& w : workers) w.join();
  std::lock_guard lk(mu_);
  requests_ = run.requests.load();
  return failure;
}

void TestDirection::EndRun(RunState& run, const std::function<void()>& stop, std::thread& timer,
                           std::thread& sampler) {
  // A no-op unless there were no workers at all: they only end once the body
  // has lowered the flag. It keeps Start from ever waiting on its sampler.
  stop();
  {
    std::lock_guard lk(run.mu);
    run.finishing = true;
  }
  run.cv.notify_all();
  timer.join();
  // The flag only falls after the sampler took the stop value, so it is
  // ending or gone; it alone may have started the stop thread.
  sampler.join();
  if (run.stop_thread.joinable()) run.stop_thread.join();
}

void TestDirection::rateCapture(RunState& run, const std::function<void()>& stop,
                                std::chrono::nanoseconds period) {
  std::shared_ptr<internal::Welford> w;
  std::shared_ptr<internal::Ramp> r;
  {
    std::lock_guard lk(mu_);
    w = welford;
    r = ramp;
  }
  int64_t previous = 0;
  bool stop_started = false;
  Clock::time_point next = run.start + period;

  std::unique_lock lk(run.mu);
  for (;;) {
    // A stop value wins over a due tick.
    if (run.cv.wait_until(lk, next, [&] { return run.stop_offered; })) {
      run.stop_taken = true;
      lk.unlock();
      run.cv.notify_all();
      return;
    }
    lk.unlock();

    // The count first: a byte read after it may have been held a moment
    // ago, but is then missing from this sample rather than in it twice.
    const int64_t counted = GetTotalDataVolume();
    const int64_t unacked = run.unacked ? run.unacked() : 0;
    const int64_t held = run.held ? run.held() : 0;
    const int64_t total = counted - unacked + held;
    const Clock::time_point now = Clock::now();
    const int64_t delta = total - previous;
    previous = total;
    if (delta != 0) RateSequence.push_back(delta);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.start).count();
    // The first tick comes a whole period (at least 1 ms) after the start, so
    // elapsed_ms is never 0.
    const double globalAvg = static_cast<double>(total) / static_cast<double>(elapsed_ms) * 1000;

    bool stable = false;
    double ewma = 0;
    int64_t wanted = 0;
    std::function<void(ByteRate)> callback;
    SampleObserver observer;
    const int64_t answered = run.outcomes.answered ? run.outcomes.answered()
                                                   : run.requests.load(std::memory_order_relaxed);
    const bool refused = run.outcomes.refused && run.outcomes.refused();
    {
      std::lock_guard dl(mu_);
      if (refused) r->StopGrowth();
      wanted = r->Tick(now, total, answered);
      stable = w->Update(globalAvg, static_cast<double>(delta));
      ewma = w->EWMA();
      callback = captureCallback;
      observer = sampleObserver;
    }
    // The stop routine waits for this thread to take the stop value, so it
    // must run elsewhere. Once is enough: its body runs only once anyway.
    if (stable && !stop_started) {
      stop_started = true;
      try {
        run.stop_thread = std::thread(stop);
      } catch (const std::system_error&) {
        // The capture timer stops the direction instead, a little later.
      }
    }
    if (callback) callback(ByteRate{ewma});
    if (observer) observer(now, total);

    // Ticks missed while handling this one are dropped, not made up.
    next += period;
    const Clock::time_point after = Clock::now();
    if (next <= after) next += ((after - next) / period + 1) * period;
    lk.lock();
    if (wanted > run.wanted) {
      run.wanted = wanted;
      run.cv.notify_all();
    }
  }
}

// --- DataChunk ---

DataChunk::DataChunk(DataManager* manager) : manager(manager) {}

Manager& DataChunk::GetParent() const { return *manager; }

platform::Error DataChunk::DownloadHandler() {
  if (dateType != typeEmptyChunk) {
    err = ErrMultipleHandlerCalls;
    refused_ = true;
    return err;
  }
  dateType = typeDownload;
  direction_ = manager->DirectionOf(typeDownload);
  startTime = Clock::now();
  return {};
}

bool DataChunk::DownloadPiece(std::string_view piece) {
  if (dateType != typeDownload || refused_) return false;
  {
    std::shared_lock r(manager->runningRW);
    if (!manager->running) return false;
  }
  const auto n = static_cast<int64_t>(piece.size());
  remainOrDiscardSize += n;
  direction_->AddTotalDataVolume(n);
  return true;
}

platform::Error DataChunk::DownloadDone(platform::Error read_err) {
  if (refused_) return err;
  if (dateType == typeDownload) endTime = Clock::now();
  err = std::move(read_err);
  return err;
}

double DataChunk::GetRate() const {
  const double seconds = std::chrono::duration<double>(GetDuration()).count();
  switch (dateType) {
    case typeDownload:
      return static_cast<double>(remainOrDiscardSize) / seconds;
    case typeUpload:
      return static_cast<double>(ContentLength - remainOrDiscardSize) * 8 / 1000 / 1000 / seconds;
    default:
      return 0;
  }
}

Chunk& DataChunk::UploadHandler(int64_t size) {
  if (size <= 0) platform::AbortWithMessage("the size of repeated bytes should be > 0");
  if (dateType != typeEmptyChunk) {
    err = ErrMultipleHandlerCalls;
    return *this;
  }
  ContentLength = size;
  remainOrDiscardSize = size;
  dateType = typeUpload;
  direction_ = manager->DirectionOf(typeUpload);
  startTime = Clock::now();
  return *this;
}

size_t DataChunk::Read(char* buf, size_t size) {
  if (dateType != typeUpload) return 0;
  size_t n = 0;
  if (remainOrDiscardSize >= readChunkSize) {
    n = std::min(size, static_cast<size_t>(readChunkSize));
  } else if (remainOrDiscardSize == 0) {
    endTime = Clock::now();
    return 0;
  } else {
    n = std::min(size, static_cast<size_t>(remainOrDiscardSize));
  }
  std::memcpy(buf, repeatByte.data(), n);
  remainOrDiscardSize -= static_cast<int64_t>(n);
  direction_->AddTotalDataVolume(static_cast<int64_t>(n));
  return n;
}

void DataChunk::TakeBack() {
  if (taken_back_ || direction_ == nullptr) return;
  taken_back_ = true;
  const int64_t counted = dateType == typeUpload ? ContentLength - remainOrDiscardSize : remainOrDiscardSize;
  direction_->AddTotalDataVolume(-counted);
}

void DataChunk::TakeBackUnsent(int64_t sent) {
  if (taken_back_ || direction_ == nullptr || dateType != typeUpload) return;
  taken_back_ = true;
  const int64_t unsent = ContentLength - remainOrDiscardSize - sent;
  if (unsent > 0) direction_->AddTotalDataVolume(-unsent);
}

// --- DataManager ---

DataManager::DataManager(Passkey)
    : Snapshot(std::make_shared<speedtest::Snapshot>()),
      SnapshotStore(newHistorySnapshots(maxSnapshotSize)),
      captureTime(kDefaultCaptureTime),
      rateCaptureFrequency(kDefaultRateCaptureFrequency),
      nThread(kFirstWorkers) {}

std::shared_ptr<DataManager> NewDataManager() {
  auto m = std::make_shared<DataManager>(DataManager::Passkey{});
  m->download = std::make_shared<TestDirection>(typeDownload, m);
  m->upload = std::make_shared<TestDirection>(typeUpload, m);
  return m;
}

std::shared_ptr<TestDirection> DataManager::DirectionOf(DataType type) {
  std::lock_guard lk(directions_mu_);
  return type == typeDownload ? download : upload;
}

void DataManager::SetUnackedUploadBytes(std::function<int64_t()> probe) {
  std::lock_guard lk(directions_mu_);
  unackedUploadBytes = std::move(probe);
}

void DataManager::SetHeldDownloadBytes(std::function<int64_t()> probe) {
  std::lock_guard lk(directions_mu_);
  heldDownloadBytes = std::move(probe);
}

void DataManager::AddTotalDownload(int64_t n) { DirectionOf(typeDownload)->AddTotalDataVolume(n); }
void DataManager::AddTotalUpload(int64_t n) { DirectionOf(typeUpload)->AddTotalDataVolume(n); }

double DataManager::GetAvgDownloadRate() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captureTime.load()).count();
  return static_cast<double>(GetTotalDownload() * 8 / 1000) / static_cast<double>(ms);
}

double DataManager::GetAvgUploadRate() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captureTime.load()).count();
  return static_cast<double>(GetTotalUpload() * 8 / 1000) / static_cast<double>(ms);
}

ByteRate DataManager::GetEWMADownloadRate() { return DirectionOf(typeDownload)->EWMA(); }
ByteRate DataManager::GetEWMAUploadRate() { return DirectionOf(typeUpload)->EWMA(); }
int64_t DataManager::GetTotalDownload() { return DirectionOf(typeDownload)->GetTotalDataVolume(); }
int64_t DataManager::GetTotalUpload() { return DirectionOf(typeUpload)->GetTotalDataVolume(); }

std::shared_ptr<Chunk> DataManager::NewChunk() {
  auto chunk = std::make_shared<DataChunk>(this);
  std::lock_guard lk(mu_);
  Snapshot->push_back(chunk);
  return chunk;
}

std::shared_ptr<TestDirection> DataManager::registerHandler(
    const std::shared_ptr<TestDirection>& direction, RequestRoutine routine) {
  std::lock_guard lk(direction->mu_);
  if (static_cast<int64_t>(direction->fns.size()) < nThread.load()) {
    direction->fns.push_back(std::move(routine));
  }
  return direction;
}

std::shared_ptr<TestDirection> DataManager::RegisterDownloadHandler(RequestRoutine routine) {
  return registerHandler(DirectionOf(typeDownload), std::move(routine));
}

std::shared_ptr<TestDirection> DataManager::RegisterUploadHandler(RequestRoutine routine) {
  return registerHandler(DirectionOf(typeUpload), std::move(routine));
}

void DataManager::Reset() {
  std::lock_guard lk(mu_);
  SnapshotStore.Push(std::move(Snapshot));
  Snapshot = std::make_shared<speedtest::Snapshot>();
  auto fresh_download = std::make_shared<TestDirection>(typeDownload, weak_from_this());
  auto fresh_upload = std::make_shared<TestDirection>(typeUpload, weak_from_this());
  std::lock_guard dl(directions_mu_);
  download = std::move(fresh_download);
  upload = std::move(fresh_upload);
}

void DataManager::SetCallbackDownload(std::function<void(ByteRate)> callback) {
  DirectionOf(typeDownload)->SetCaptureCallback(std::move(callback));
}

void DataManager::SetCallbackUpload(std::function<void(ByteRate)> callback) {
  DirectionOf(typeUpload)->SetCaptureCallback(std::move(callback));
}

Manager& DataManager::SetCaptureTime(std::chrono::nanoseconds duration) {
  captureTime = duration;
  return *this;
}

Manager& DataManager::SetNThread(int64_t n) {
  nThread = n <= 0 ? kFirstWorkers : std::min(n, kMaxWorkers);
  growWorkers = n <= 0;
  return *this;
}

int64_t DataManager::MaxWorkers() const {
  return growWorkers.load() ? kMaxWorkers : nThread.load();
}

Manager& DataManager::SetRateCaptureFrequency(std::chrono::nanoseconds duration) {
  rateCaptureFrequency = std::clamp<std::chrono::nanoseconds>(duration, 1ms, kStatisticsCycle);
  return *this;
}

speedtest::Snapshots& DataManager::Snapshots() { return SnapshotStore; }

void DataManager::Wait() {
  int64_t download_total = GetTotalDownload();
  int64_t upload_total = GetTotalUpload();
  for (;;) {
    std::this_thread::sleep_for(rateCaptureFrequency.load());
    const int64_t d = GetTotalDownload();
    const int64_t u = GetTotalUpload();
    if (d == download_total && u == upload_total) return;
    download_total = d;
    upload_total = u;
  }
}

}  // namespace speedtest
