#include "speedtest/data_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "speedtest/internal/ramp.h"
#include "tests/support/process.h"

namespace speedtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancel routine that counts its calls.
struct CancelCounter {
  std::atomic<int> calls{0};
  std::function<void()> Fn() {
    return [this] { ++calls; };
  }
};

std::shared_ptr<DataManager> FastManager(std::chrono::nanoseconds capture, int64_t threads) {
  auto m = NewDataManager();
  m->SetCaptureTime(capture).SetNThread(threads);
  return m;
}

std::vector<int64_t> Repeat(int64_t value, int64_t count) {
  return std::vector<int64_t>(static_cast<size_t>(count), value);
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<int64_t> Concat(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(PlanWorkersTest, SpreadsWorkersOverRoutines) {
  struct Case {
    const char* name;
    int64_t routines, main_index, threads;
    int64_t want_main_index, want_main, want_aux;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"20 routines, 32 threads", 20, 0, 32, 0, 2, 30,
       Concat({Repeat(0, 2), Range(1, 19), Range(1, 11)})},
      {"0.2 truncates to 0, raised to 1", 2, 0, 4, 0, 1, 3, {0, 1, 1, 1}},
      {"main index in the middle is skipped", 20, 7, 5, 7, 2, 3, {7, 7, 0, 1, 2}},
      {"main index beyond the end", 3, 3, 4, 0, 1, 3, {0, 1, 2, 1}},
      {"negative main index", 3, -1, 4, 0, 1, 3, {0, 1, 2, 1}},
      {"one routine takes every thread", 1, 0, 8, 0, 8, 0, Repeat(0, 8)},
      {"one routine, index beyond the end", 1, 4, 3, 0, 3, 0, Repeat(0, 3)},
      {"threads not above mainN", 30, 1, 3, 1, 3, 0, Repeat(1, 3)},
      {"threads below mainN", 30, 1, 2, 1, 3, 0, Repeat(1, 3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const WorkerPlan plan = PlanWorkers(c.routines, c.main_index, c.threads);
    EXPECT_EQ(plan.mainIndex, c.want_main_index);
    EXPECT_EQ(plan.mainN, c.want_main);
    EXPECT_EQ(plan.auxN, c.want_aux);
    EXPECT_EQ(plan.routines, c.want);
  }
}

// With the defaults a direction that moves nothing has a whole-test average
// of 0, so every full window counts as stable: it stops at its 201st sample
// (about 10 s), well before the 15 s capture time (300 samples).
TEST(TestDirectionTest, IdleDirectionStopsAfterMinStepsWithDefaults) {
  auto m = NewDataManager();
  CancelCounter cancel;
  std::atomic<int64_t> callbacks{0};
  m->SetCallbackDownload([&](ByteRate rate) {
    ++callbacks;
    EXPECT_EQ(rate.value, 0);
  });
  // A request that fails at once, without spinning a core.
  auto dir = m->RegisterDownloadHandler([] { std::this_thread::sleep_for(1ms); });
  dir->Start(cancel.Fn(), 0);

  EXPECT_EQ(cancel.calls, 1);
  const auto w = dir->GetWelford();
  ASSERT_TRUE(w.has_value());
  // The statistics ask for the stop at sample 201; the stop thread needs a
  // moment to hand it over, so a loaded machine may take a tick or two more.
  EXPECT_GE(w->steps, 201);
  EXPECT_LE(w->steps, 205);
  EXPECT_EQ(callbacks, w->steps);
  EXPECT_EQ(m->GetEWMADownloadRate().value, 0);
  EXPECT_EQ(m->GetTotalDownload(), 0);
  EXPECT_TRUE(dir->RateSequence.empty());
}

// A routine that moves bytes at a fixed pace: the per-sample rates are
// constant, so EWMA = r (1 - (1 - beta)^steps) / 2 + r / 2.
TEST(TestDirectionTest, SteadyStreamGetsItsRate) {
  constexpr double kRate = 4e6;  // bytes per second
  auto m = FastManager(1s, 1);
  CancelCounter cancel;
  std::vector<double> seen;  // Written by the sampler only.
  m->SetCallbackDownload([&](ByteRate rate) { seen.push_back(rate.value); });

  const Clock::time_point t0 = Clock::now();
  int64_t added = 0;  // One worker: no sharing.
  auto dir = m->RegisterDownloadHandler([&] {
    const double due = kRate * std::chrono::duration<double>(Clock::now() - t0).count();
    const auto n = static_cast<int64_t>(due) - added;
    m->AddTotalDownload(n);
    added += n;
    std::this_thread::sleep_for(1ms);
  });
  dir->Start(cancel.Fn(), 0);

  EXPECT_EQ(cancel.calls, 1);
  const auto w = dir->GetWelford();
  ASSERT_TRUE(w.has_value());
  ASSERT_GT(w->steps, 5);
  const double window_avg = w->movingAvg / static_cast<double>(w->n);
  EXPECT_NEAR(window_avg, kRate, 0.3 * kRate);
  const double want =
      0.5 * kRate * (1 - std::pow(1 - w->beta, static_cast<double>(w->steps))) + 0.5 * kRate;
  EXPECT_NEAR(m->GetEWMADownloadRate().value, want, 0.3 * want);
  ASSERT_EQ(seen.size(), static_cast<size_t>(w->steps));
  EXPECT_EQ(seen.back(), m->GetEWMADownloadRate().value);
  EXPECT_EQ(m->GetEWMAUploadRate().value, 0);
}

// An upload counts what was written less what the servers have not yet
// acknowledged, a download what was read plus what waits behind a lost
// packet; each ignores the other's figure.
TEST(TestDirectionTest, DirectionsCountWhatArrived) {
  constexpr double kRate = 4e6;  // bytes per second
  struct Case {
    std::string name;
    DataType type;
    bool unacked_probe;
    bool held_probe;
    double want;  // Share of the counted rate.
  };
  const Case kCases[] = {
      {"upload, a quarter of it unacknowledged", typeUpload, true, false, 0.75},
      {"upload without a probe", typeUpload, false, false, 1.0},
      {"upload ignores held bytes", typeUpload, false, true, 1.0},
      {"download, a quarter more held", typeDownload, false, true, 1.25},
      {"download ignores unacknowledged bytes", typeDownload, true, false, 1.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = FastManager(1s, 1);
    std::atomic<int64_t> added{0};
    // Queues that grow with what is counted, as they do while a
    // connection's window opens.
    if (c.unacked_probe) m->SetUnackedUploadBytes([&] { return added.load() / 4; });
    if (c.held_probe) m->SetHeldDownloadBytes([&] { return added.load() / 4; });
    const Clock::time_point t0 = Clock::now();
    auto routine = [&] {
      const double due = kRate * std::chrono::duration<double>(Clock::now() - t0).count();
      const auto n = static_cast<int64_t>(due) - added.load();
      if (c.type == typeUpload) {
        m->AddTotalUpload(n);
      } else {
        m->AddTotalDownload(n);
      }
      added += n;
      std::this_thread::sleep_for(1ms);
    };
    auto dir = c.type == typeUpload ? m->RegisterUploadHandler(routine) : m->RegisterDownloadHandler(routine);
    CancelCounter cancel;
    dir->Start(cancel.Fn(), 0);
    EXPECT_NEAR(dir->MeasuredRate().value, c.want * kRate, 0.1 * kRate);
  }
}

// The observer sees every sample the rate is made of: its counts step by the
// rate sequence, include the held bytes, and the measured span is the
// difference of two of them.
TEST(TestDirectionTest, SampleObserverSeesTheCountsTheRateIsTakenFrom) {
  auto m = FastManager(600ms, 1);
  m->SetRateCaptureFrequency(10ms);
  std::atomic<int64_t> added{0};
  m->SetHeldDownloadBytes([&] { return added.load() / 4; });
  auto dir = m->RegisterDownloadHandler([&] {
    m->AddTotalDownload(1000);
    added += 1000;
    std::this_thread::sleep_for(1ms);
  });
  struct Sample {
    Clock::time_point at;
    int64_t count;
  };
  std::vector<Sample> seen;  // Written by the sampler only.
  dir->SetSampleObserver([&](Clock::time_point at, int64_t count) { seen.push_back({at, count}); });
  CancelCounter cancel;
  dir->Start(cancel.Fn(), 0);

  ASSERT_EQ(static_cast<int64_t>(seen.size()), dir->GetWelford()->steps);
  ASSERT_GT(seen.size(), 10u);
  std::vector<int64_t> steps;
  int64_t previous = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(seen[i].at, seen[i - 1].at);
    }
    if (seen[i].count != previous) steps.push_back(seen[i].count - previous);
    previous = seen[i].count;
  }
  EXPECT_EQ(steps, dir->RateSequence);
  EXPECT_GT(seen.back().count, m->GetTotalDownload());

  const auto span = dir->MeasuredSpan();
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(span->end, seen.back().at);
  int64_t at_start = 0;  // The direction's own start counts from 0.
  for (const Sample& s : seen) {
    if (s.at == span->start) at_start = s.count;
  }
  EXPECT_EQ(span->bytes, seen.back().count - at_start);
}

// The statistics cannot ask for a stop before 10 s, so the capture time ends
// the direction. Zero samples stay out of RateSequence.
TEST(TestDirectionTest, CaptureTimeEndsDirection) {
  auto m = FastManager(300ms, 2);
  m->SetRateCaptureFrequency(10ms);
  CancelCounter cancel;
  std::atomic<bool> sent{false};
  auto dir = m->RegisterUploadHandler([&] {
    if (!sent.exchange(true)) m->AddTotalUpload(1000);
    std::this_thread::sleep_for(1ms);
  });
  const Clock::time_point t0 = Clock::now();
  dir->Start(cancel.Fn(), 0);

  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_EQ(cancel.calls, 1);
  EXPECT_EQ(dir->RateSequence, std::vector<int64_t>{1000});
  EXPECT_EQ(m->GetTotalUpload(), 1000);
  EXPECT_EQ(m->GetTotalDownload(), 0);
}

// Workers drain download chunks as fast as they can; once Start returns no
// routine is running and nothing counts any more.
TEST(TestDirectionTest, CountersAreFinalWhenStartReturns) {
  static const std::string kPiece(4096, 'x');
  auto m = FastManager(200ms, 2);
  CancelCounter cancel;
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> in_flight{0};
  auto dir = m->RegisterDownloadHandler([&] {
    ++calls;
    ++in_flight;
    auto chunk = m->NewChunk();
    EXPECT_TRUE(chunk->DownloadHandler().ok());
    for (int i = 0; i < 64 && chunk->DownloadPiece(kPiece); ++i) {
    }
    EXPECT_TRUE(chunk->DownloadDone({}).ok());
    --in_flight;
  });
  dir->Start(cancel.Fn(), 0);

  EXPECT_EQ(cancel.calls, 1);
  EXPECT_EQ(in_flight, 0);
  const int64_t total = m->GetTotalDownload();
  EXPECT_GT(total, 0);
  EXPECT_EQ(total % 4096, 0);
  const int64_t steps = dir->GetWelford()->steps;
  EXPECT_EQ(static_cast<int64_t>(m->Snapshot->size()), calls.load());

  // The flag is down: a late piece is refused and counts nothing.
  auto late = m->NewChunk();
  EXPECT_TRUE(late->DownloadHandler().ok());
  EXPECT_FALSE(late->DownloadPiece(kPiece));
  EXPECT_TRUE(late->DownloadDone({}).ok());

  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->GetTotalDownload(), total);
  EXPECT_EQ(dir->GetWelford()->steps, steps);
}

// Every worker asks for the stop at once, while the sampler is still busy
// with a sample. The body runs once; it waits for the sampler to take the stop
// before the flag falls, and cancels after the flag fell.
TEST(TestDirectionTest, StopRoutineRunsOnceAfterTheLastSample) {
  auto m = FastManager(60s, 4);
  std::shared_ptr<TestDirection> dir;
  std::atomic<bool> stop_now{false};
  std::atomic<bool> in_sample{false};
  int64_t samples = 0;  // Sampler thread only.
  m->SetCallbackDownload([&](ByteRate) {
    if (++samples != 3) return;
    in_sample = true;
    stop_now = true;
    std::this_thread::sleep_for(30ms);
    in_sample = false;
  });
  dir = m->RegisterDownloadHandler([&] {
    if (stop_now) {
      dir->Stop();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> cancels{0};
  std::atomic<bool> sample_at_cancel{true};
  std::atomic<bool> piece_at_cancel{true};
  auto cancel = [&] {
    ++cancels;
    sample_at_cancel = in_sample.load();
    auto chunk = m->NewChunk();
    chunk->DownloadHandler();
    piece_at_cancel = chunk->DownloadPiece("abc");
  };
  dir->Start(cancel, 0);

  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(sample_at_cancel);
  EXPECT_FALSE(piece_at_cancel);
  EXPECT_EQ(dir->GetWelford()->steps, 3);
  dir->Stop();
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(m->GetTotalDownload(), 0);
}

// Distinct threads seen per routine show which worker ran what.
TEST(TestDirectionTest, WorkersFollowThePlan) {
  struct Case {
    const char* name;
    int64_t threads, routines, main_index;
    std::vector<size_t> want_threads;  // per registered routine
  };
  const Case kCases[] = {
      {"1 main and 3 aux on routine 1", 4, 2, 0, {1, 3}},
      // The fourth routine is beyond nThread and dropped; index 5 means 0.
      {"routine beyond nThread dropped", 3, 4, 5, {1, 1, 1, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = FastManager(200ms, c.threads);
    std::mutex mu;
    std::vector<std::set<std::thread::id>> seen(static_cast<size_t>(c.routines));
    std::shared_ptr<TestDirection> dir;
    for (size_t i = 0; i < seen.size(); ++i) {
      dir = m->RegisterDownloadHandler([&, i] {
        {
          std::lock_guard lk(mu);
          seen[i].insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
      });
    }
    CancelCounter cancel;
    dir->Start(cancel.Fn(), c.main_index);
    std::vector<size_t> got;
    for (const auto& s : seen) got.push_back(s.size());
    EXPECT_EQ(got, c.want_threads);
    EXPECT_EQ(cancel.calls, 1);
  }
}

// Every worker moves 1 MB/s after opening its connection for 400 ms: the
// rate grows with the workers, so a default direction doubles them (twice by
// 2.2 s, as far as the rate alone may take them), while an explicit count is
// kept. Never more at once than granted; the final rate is what moved over
// the measured span.
TEST(TestDirectionTest, WorkersGrowWhileTheRateGrows) {
  struct Case {
    const char* name;
    int64_t threads;  // 0: the default.
  };
  for (const Case& c : {Case{"default", 0}, Case{"fixed", 3}}) {
    SCOPED_TRACE(c.name);
    auto m = FastManager(2200ms, c.threads);
    const int64_t first = m->GetNThread();
    std::atomic<int64_t> running{0};
    std::atomic<int64_t> most{0};
    auto dir = m->RegisterDownloadHandler([&] {
      thread_local bool opened = false;
      const int64_t now_running = ++running;
      for (int64_t seen = most.load(); now_running > seen && !most.compare_exchange_weak(seen, now_running);) {
      }
      if (!opened) {
        opened = true;
        std::this_thread::sleep_for(400ms);
      } else {
        std::this_thread::sleep_for(10ms);
        m->AddTotalDownload(10'000);
      }
      --running;
    });
    CancelCounter cancel;
    dir->Start(cancel.Fn(), 0);

    // Two doublings by the rate, each only below the rate's limit.
    int64_t grown = first;
    for (int i = 0; i < 2 && grown < internal::Ramp::kMostWorkersByRate; ++i) {
      grown = std::min(grown * 2, m->MaxWorkers());
    }
    const int64_t want = c.threads > 0 ? c.threads : grown;
    EXPECT_EQ(dir->Workers(), want);
    EXPECT_EQ(most.load(), want);
    const auto span = dir->MeasuredSpan();
    ASSERT_TRUE(span.has_value());
    EXPECT_GT(span->bytes, 0);
    EXPECT_DOUBLE_EQ(dir->MeasuredRate().value, span->Rate());
  }
}

// Periods are kept between 1 ms and the 5 s cycle, so the window is never
// empty. A direction that ends before its first sample reports 0.
TEST(TestDirectionTest, SamplingPeriodIsBounded) {
  struct Case {
    std::chrono::nanoseconds period;
    int64_t want_cap;
  };
  const Case kCases[] = {{0ns, 5000}, {-5ms, 5000}, {10s, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.period.count()));
    auto m = FastManager(30ms, 1);
    m->SetRateCaptureFrequency(c.period);
    auto dir = m->RegisterDownloadHandler([&] {
      m->AddTotalDownload(10);
      std::this_thread::sleep_for(1ms);
    });
    CancelCounter cancel;
    dir->Start(cancel.Fn(), 0);
    const auto w = dir->GetWelford();
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->cap, c.want_cap);
    EXPECT_TRUE(std::isfinite(m->GetEWMADownloadRate().value));
    if (c.want_cap == 1) {
      EXPECT_EQ(w->steps, 0);
      EXPECT_EQ(m->GetEWMADownloadRate().value, 0);
    }
  }
}

TEST(DataManagerDeathTest, ProgrammingErrorsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = NewDataManager();
  auto empty = std::make_shared<TestDirection>(typeDownload, m);
  EXPECT_DEATH(empty->Start(nullptr, 0), "empty task stack");
  EXPECT_DEATH(m->NewChunk()->UploadHandler(0), "the size of repeated bytes should be > 0");
  EXPECT_DEATH(m->NewChunk()->UploadHandler(-1), "the size of repeated bytes should be > 0");
}

// A thread that cannot be created ends the direction with the error, the
// running flag lowered, and the process alive.
TEST(DataManagerDeathTest, NoThreadEndsTheDirectionNotTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto m = NewDataManager();
        m->SetCaptureTime(100ms);
        auto dir = m->RegisterDownloadHandler([] {});
        if (!testsupport::ForbidNewThreads()) std::_Exit(2);
        try {
          dir->Start(nullptr, 0);
        } catch (const std::system_error& e) {
          auto chunk = m->NewChunk();
          (void)chunk->DownloadHandler();
          std::fprintf(stderr, "thrown: %s\n", e.what());
          std::_Exit(chunk->DownloadPiece("x") ? 3 : 0);
        }
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "thrown: ");
}

TEST(DataChunkTest, UploadBodyComesInPatternPieces) {
  struct Case {
    int64_t size;
    size_t buffer;
    std::vector<int64_t> want_reads;
  };
  const Case kCases[] = {
      {999'490, 4096, Concat({Repeat(1024, 976), {66}})},
      {66, 1024, {66}},
      {1024, 1024, {1024}},
      // A buffer under 1024 bytes is filled while 1024 or more remain.
      {3000, 512, {512, 512, 512, 512, 512, 440}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size) + " through " + std::to_string(c.buffer));
    auto m = NewDataManager();
    auto chunk = m->NewChunk();
    EXPECT_EQ(&chunk->UploadHandler(c.size), chunk.get());
    std::vector<char> buf(c.buffer);
    std::vector<int64_t> reads;
    bool all_pattern = true;
    for (size_t n; (n = chunk->Read(buf.data(), buf.size())) != 0;) {
      reads.push_back(static_cast<int64_t>(n));
      for (size_t i = 0; i < n; ++i) all_pattern = all_pattern && buf[i] == static_cast<char>(0xAA);
    }
    EXPECT_EQ(reads, c.want_reads);
    EXPECT_TRUE(all_pattern);
    EXPECT_EQ(chunk->Read(buf.data(), buf.size()), 0u);
    EXPECT_EQ(m->GetTotalUpload(), c.size);
    EXPECT_EQ(m->GetTotalDownload(), 0);
    EXPECT_GE(chunk->GetDuration(), 0ns);
    EXPECT_GT(chunk->GetRate(), 0);
  }
}

TEST(DataChunkTest, SecondUploadHandlerIsRefused) {
  auto m = NewDataManager();
  auto chunk = std::make_shared<DataChunk>(m.get());
  char buf[40];
  chunk->UploadHandler(100);
  ASSERT_EQ(chunk->Read(buf, sizeof buf), 40u);
  EXPECT_EQ(&chunk->UploadHandler(5000), chunk.get());
  EXPECT_EQ(chunk->Err().Message(), "multiple calls to the same chunk handler are not allowed");
  // The first body goes on where it was.
  EXPECT_EQ(chunk->Read(buf, sizeof buf), 40u);
  EXPECT_EQ(chunk->Read(buf, sizeof buf), 20u);
  EXPECT_EQ(chunk->Read(buf, sizeof buf), 0u);
  EXPECT_EQ(m->GetTotalUpload(), 100);
}

TEST(DataChunkTest, EmptyChunkMovesNothing) {
  auto m = NewDataManager();
  auto chunk = m->NewChunk();
  char buf[16];
  EXPECT_EQ(chunk->Read(buf, sizeof buf), 0u);
  EXPECT_FALSE(chunk->DownloadPiece("abc"));
  EXPECT_EQ(chunk->GetRate(), 0);
  EXPECT_EQ(chunk->GetDuration(), 0ns);
  EXPECT_EQ(&chunk->GetParent(), m.get());
}

// Download pieces only count while a direction runs, so the chunks are driven
// from a routine; the first call does the work, later ones idle.
TEST(DataChunkTest, DownloadCountsPiecesAndRefusesSecondHandler) {
  auto m = FastManager(100ms, 1);
  const platform::Error read_failed = platform::Error::New("read failed");
  std::atomic<bool> done{false};
  struct Seen {
    bool first_piece = false, piece_after_refusal = true;
    platform::Error second_handler, refused_done, failed_done;
    double rate = 0;
  } seen;  // Written by the one worker, read after Start.
  auto dir = m->RegisterDownloadHandler([&] {
    if (done.exchange(true)) {
      std::this_thread::sleep_for(1ms);
      return;
    }
    auto refused = m->NewChunk();
    EXPECT_TRUE(refused->DownloadHandler().ok());
    seen.first_piece = refused->DownloadPiece(std::string(100, 'x'));
    seen.second_handler = refused->DownloadHandler();
    seen.piece_after_refusal = refused->DownloadPiece(std::string(100, 'x'));
    seen.refused_done = refused->DownloadDone({});

    auto failed = m->NewChunk();
    EXPECT_TRUE(failed->DownloadHandler().ok());
    failed->DownloadPiece(std::string(50, 'x'));
    std::this_thread::sleep_for(2ms);
    seen.failed_done = failed->DownloadDone(read_failed);
    seen.rate = failed->GetRate();
  });
  CancelCounter cancel;
  dir->Start(cancel.Fn(), 0);

  EXPECT_TRUE(seen.first_piece);
  EXPECT_EQ(seen.second_handler.Message(),
            "multiple calls to the same chunk handler are not allowed");
  EXPECT_TRUE(platform::Is(seen.second_handler, ErrMultipleHandlerCalls));
  EXPECT_FALSE(seen.piece_after_refusal);
  EXPECT_TRUE(platform::Is(seen.refused_done, ErrMultipleHandlerCalls));
  EXPECT_TRUE(platform::Is(seen.failed_done, read_failed));
  // 50 bytes over at least 2 ms.
  EXPECT_GT(seen.rate, 0);
  EXPECT_LE(seen.rate, 25'000);
  EXPECT_EQ(m->GetTotalDownload(), 150);
}

TEST(DataManagerTest, AverageRateIsMegabitsOverCaptureTime) {
  auto m = NewDataManager();
  m->AddTotalDownload(1'000'999);  // * 8 / 1000 = 8007 (integer division)
  m->AddTotalUpload(125'000);      // 1000 kbit
  EXPECT_DOUBLE_EQ(m->GetAvgDownloadRate(), 8007.0 / 15'000);
  m->SetCaptureTime(2s);
  EXPECT_DOUBLE_EQ(m->GetAvgDownloadRate(), 8007.0 / 2000);
  EXPECT_DOUBLE_EQ(m->GetAvgUploadRate(), 1000.0 / 2000);
  EXPECT_EQ(m->GetEWMADownloadRate().value, 0);  // never started
}

TEST(DataManagerTest, ResetKeepsTenSnapshotsAndFreshDirections) {
  auto m = NewDataManager();
  EXPECT_EQ(m->Snapshots().Latest(), nullptr);
  auto first_download = m->RegisterDownloadHandler([] {});
  m->AddTotalDownload(5);
  m->AddTotalUpload(7);
  auto a = m->NewChunk();
  auto b = m->NewChunk();
  EXPECT_EQ(*m->Snapshot, (Snapshot{a, b}));

  std::vector<std::shared_ptr<Snapshot>> moved;
  for (int i = 0; i < 12; ++i) {
    moved.push_back(m->Snapshot);
    m->Reset();
  }
  const auto& all = m->Snapshots().All();
  ASSERT_EQ(all.size(), 10u);
  // The two oldest were dropped.
  EXPECT_EQ(all, std::vector<std::shared_ptr<Snapshot>>(moved.begin() + 2, moved.end()));
  EXPECT_EQ(m->Snapshots().Latest(), moved.back());
  EXPECT_TRUE(m->Snapshot->empty());

  EXPECT_EQ(m->GetTotalDownload(), 0);
  EXPECT_EQ(m->GetTotalUpload(), 0);
  auto download = m->RegisterDownloadHandler([] {});
  EXPECT_NE(download, first_download);
  EXPECT_EQ(download->TestType, typeDownload);
  EXPECT_EQ(m->RegisterUploadHandler([] {})->TestType, typeUpload);
  EXPECT_EQ(first_download->GetTotalDataVolume(), 5);

  m->Snapshots().Clean();
  EXPECT_TRUE(m->Snapshots().All().empty());
  EXPECT_EQ(m->Snapshots().Latest(), nullptr);
}

// Wait returns only after a full sampling period without any change.
TEST(DataManagerTest, WaitOutlastsTraffic) {
  auto m = NewDataManager();
  m->SetRateCaptureFrequency(100ms);
  std::atomic<bool> finished{false};
  std::thread traffic([&] {
    const auto end = Clock::now() + 300ms;
    while (Clock::now() < end) {
      m->AddTotalUpload(1);
      std::this_thread::sleep_for(1ms);
    }
    finished = true;
  });
  m->Wait();
  EXPECT_TRUE(finished);
  traffic.join();
}

}  // namespace
}  // namespace speedtest
