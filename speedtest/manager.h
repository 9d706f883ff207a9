#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "speedtest/byte_rate.h"

namespace speedtest {

class Manager;
class TestDirection;
class Snapshots;

// The accounting record of one request of a throughput test.
//
// A download body arrives from the HTTP client in pieces: the request
// routine calls DownloadHandler when the response's header has arrived,
// DownloadPiece for every piece of the body, and DownloadDone when the
// transfer has ended. An upload chunk is itself the byte source of the
// request body (UploadHandler, then Read until it returns 0).
//
// Threads: one request uses a chunk at a time; the counters it feeds are
// shared atomically with the sampler.
class Chunk {
 public:
  virtual ~Chunk() = default;

  // Attaches the download handler: the chunk becomes a download chunk and its
  // clock starts. A chunk that already has a handler refuses with "multiple
  // calls to the same chunk handler are not allowed" (also kept as its error)
  // and then counts nothing.
  virtual platform::Error DownloadHandler() = 0;
  // Counts one piece of the body: into this chunk and, atomically, into the
  // download total. Returns false once the direction has stopped running:
  // the caller then stops taking data. Nothing of the piece is kept.
  virtual bool DownloadPiece(std::string_view piece) = 0;
  // Ends the download: `read_err` is the error that ended the transfer, or
  // none when the body ended or the direction stopped. Returns the handler's
  // result: `read_err`, or the refusal of DownloadHandler.
  virtual platform::Error DownloadDone(platform::Error read_err) = 0;

  // endTime - startTime.
  virtual std::chrono::nanoseconds GetDuration() const = 0;
  virtual Manager& GetParent() const = 0;
  // Download: bytes received per second. Upload: megabits per second moved
  // from the body. 0 for a chunk without handler.
  virtual double GetRate() const = 0;

  // The upload body: fills `buf` with up to min(size, 1024) bytes of 0xAA
  // while 1024 or more remain, else with what remains; counts them into the
  // upload total; returns 0 once the body is exhausted (end of data).
  virtual size_t Read(char* buf, size_t size) = 0;
  // Makes this an upload chunk whose body has `size` bytes (> 0, else the
  // program stops with "the size of repeated bytes should be > 0").
  virtual Chunk& UploadHandler(int64_t size) = 0;
  // Upload: whether Read has handed out the whole body.
  virtual bool BodyExhausted() const = 0;
  // Takes every byte this chunk counted back out of its direction's total:
  // the request failed and its bytes did not reach the server. Once only.
  virtual void TakeBack() = 0;
  // Upload: the request was cut after `sent` bytes of its body went to the
  // socket; takes back what Read handed out beyond them (a piece the
  // transfer held and never wrote). Once only, and not after TakeBack.
  virtual void TakeBackUnsent(int64_t sent) = 0;
};

// A request routine of a throughput test: called over and over by the
// direction's workers while the direction runs.
using RequestRoutine = std::function<void()>;

// Every operation of the throughput engine. DataManager implements it; the
// measurement client forwards each call to its DataManager.
class Manager {
 public:
  virtual ~Manager() = default;

  virtual void AddTotalDownload(int64_t n) = 0;
  virtual void AddTotalUpload(int64_t n) = 0;
  // (total * 8 / 1000, integer division) / capture time in whole ms: Mbps
  // over the nominal capture time.
  virtual double GetAvgDownloadRate() = 0;
  virtual double GetAvgUploadRate() = 0;
  // The direction's smoothed rate (EWMA); 0 before its first Start.
  virtual ByteRate GetEWMADownloadRate() = 0;
  virtual ByteRate GetEWMAUploadRate() = 0;
  virtual int64_t GetTotalDownload() = 0;
  virtual int64_t GetTotalUpload() = 0;

  // A new empty chunk, kept in the current snapshot.
  virtual std::shared_ptr<Chunk> NewChunk() = 0;

  // Adds `routine` to the direction unless it already holds nThread
  // routines; returns the direction either way.
  virtual std::shared_ptr<TestDirection> RegisterDownloadHandler(RequestRoutine routine) = 0;
  virtual std::shared_ptr<TestDirection> RegisterUploadHandler(RequestRoutine routine) = 0;

  // Moves the current snapshot into the history and starts both directions
  // afresh.
  virtual void Reset() = 0;

  virtual void SetCallbackDownload(std::function<void(ByteRate)> callback) = 0;
  virtual void SetCallbackUpload(std::function<void(ByteRate)> callback) = 0;
  virtual Manager& SetCaptureTime(std::chrono::nanoseconds duration) = 0;
  // Workers per direction, fixed; 0 or less: the number of logical
  // processors to start with, more while the rate grows.
  virtual Manager& SetNThread(int64_t n) = 0;
  virtual Manager& SetRateCaptureFrequency(std::chrono::nanoseconds duration) = 0;

  // The history of earlier snapshots.
  virtual speedtest::Snapshots& Snapshots() = 0;

  // Returns once neither total changed over one sampling period.
  virtual void Wait() = 0;
};

}  // namespace speedtest
