#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/capture_timings.h"
#include "capture/stop_signal.h"
#include "imaging/known_pictures.h"
#include "imaging/reader_process.h"
#include "state/event_sink.h"
#include "state/shared_state.h"
#include "zpl/stored_formats.h"

namespace brimtrace {

inline constexpr const char* kReadingQueueFullNote = "pictures not read: reading queue full";

// A finished job's bytes and what holds them. Handed to the pool, they stay where the route put
// them while the job waits for a reader: a large job is never copied to wait.
struct JobBytes {
  std::string_view view;
  std::shared_ptr<const void> owner;

  static JobBytes of(std::string bytes) {
    auto owned = std::make_shared<const std::string>(std::move(bytes));
    const std::string_view view = *owned;
    return JobBytes{view, std::move(owned)};
  }
};

// How much picture reading one capture does at once, and how much may wait for it.
struct ReadingLimits {
  // Threads that read; 0 means one per processor.
  unsigned threads = 0;
  // Jobs waiting for a reader, and the bytes they hold together.
  size_t max_jobs = 64;
  size_t max_bytes = size_t{256} * 1024 * 1024;
};

// One capture-wide set of picture readers: threads, each with its own reader process (started
// on first use, started again after one was killed or died). What any reader read from a picture
// is handed to every reader, so a picture is read once per capture (within the store's bounds). A
// route hands a finished job over and goes straight on to its next job: the job is recorded once
// its pictures are read, so jobs with pictures may be recorded after later jobs without. Jobs
// without pictures are recorded at once, in the route's own thread. When the queue is full the job
// is recorded at once with its command barcodes and a note saying its pictures were not read.
class ReadingPool {
 public:
  // `stop` kills the readers at once (capture is stopping); `state` and `events` must outlive
  // the pool's stop(). `reader` is the reader program. `formats`, when given, are the stored
  // formats that jobs are read with, in the order they are handed over.
  ReadingPool(SharedState state, EventSink& events, CaptureTimings timings,
              std::shared_ptr<const StopSignal> stop, ReadingLimits limits = {},
              std::filesystem::path reader = reader_program_path(),
              std::shared_ptr<StoredFormats> formats = nullptr);
  ReadingPool(const ReadingPool&) = delete;
  ReadingPool& operator=(const ReadingPool&) = delete;
  // Waits as stop() does.
  ~ReadingPool();

  // Records a finished job (see record_job for the arguments), now or once its pictures are read.
  void record(std::string source, std::string label, JobBytes bytes, bool forwarded,
              std::optional<std::string> error, std::optional<uint64_t> byte_count);

  // Once the stop signal is raised: waits until every queued job has been recorded (the ones
  // not read yet with a note) and the readers have ended.
  void stop();

  size_t thread_count() const { return threads_.size(); }

 private:
  struct Waiting {
    std::string source;
    std::string label;
    JobBytes bytes;
    bool forwarded = false;
    std::optional<std::string> error;
    std::optional<uint64_t> byte_count;
    std::optional<std::string> commands;
    std::vector<std::string> notes;
  };

  void read_jobs();
  PictureScan read_in_reader(std::optional<ReaderProcess>& reader, const Waiting& job);

  SharedState state_;
  EventSink& events_;
  CaptureTimings timings_;
  std::shared_ptr<const StopSignal> stop_;
  ReadingLimits limits_;
  std::filesystem::path reader_;
  std::shared_ptr<StoredFormats> formats_;
  KnownPictures known_;

  std::mutex mutex_;
  // Threads whose reader runs wait apart from those that would have to start one, and take a
  // job first: starting a reader costs more than reading most jobs.
  std::condition_variable warm_changed_;
  std::condition_variable cold_changed_;
  // Threads with a reader that wait, or that take the next job once they have recorded theirs.
  size_t warm_waiting_ = 0;
  std::deque<Waiting> queue_;
  size_t queued_bytes_ = 0;
  bool closing_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace brimtrace
