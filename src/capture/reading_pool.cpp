#include "capture/reading_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "capture/record_job.h"
#include "capture/unexpected_exception.h"
#include "imaging/picture_scan.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {

namespace {

// How long a reader past its budget is given to answer before it is killed.
constexpr std::chrono::seconds kReaderGrace{1};

}  // namespace

ReadingPool::ReadingPool(SharedState state, EventSink& events, CaptureTimings timings,
                         std::shared_ptr<const StopSignal> stop, ReadingLimits limits,
                         std::filesystem::path reader, std::shared_ptr<StoredFormats> formats)
    : state_(std::move(state)),
      events_(events),
      timings_(timings),
      stop_(std::move(stop)),
      limits_(limits),
      reader_(std::move(reader)),
      formats_(std::move(formats)) {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  // On 4 processors, a limit of 0 gives 4 threads, 2 gives 2 and 8 gives 4.
  const unsigned wanted = limits_.threads == 0 ? machine : std::min(limits_.threads, machine);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([this] { read_jobs(); });
    } catch (const std::system_error& e) {
      // Fewer readers only slow reading down; with none, jobs are recorded unread.
      log_warning("start a picture reader",
                  system_error("start picture reading thread", e.code().value()));
      break;
    }
  }
}

ReadingPool::~ReadingPool() { stop(); }

void ReadingPool::record(std::string source, std::string label, JobBytes job, bool forwarded,
                         std::optional<std::string> error, std::optional<uint64_t> byte_count) {
  const std::string_view bytes = job.view;
  // Formats are stored and recalled now, in the order the jobs came, though jobs with pictures
  // are recorded later.
  std::optional<std::string> commands;
  std::vector<std::string> notes;
  if (formats_ && !is_pdf_job(bytes)) commands = formats_->resolve(bytes, &notes);
  if (!has_pictures(bytes)) {
    record_job_with(&extract_barcodes, state_, events_, std::move(source), std::move(label), bytes,
                    forwarded, std::move(error), byte_count, std::nullopt, std::move(notes),
                    std::move(commands));
    return;
  }
  {
    const size_t size = bytes.size() + (commands ? commands->size() : 0);
    std::lock_guard lock(mutex_);
    const bool room = !closing_ && !threads_.empty() && queue_.size() < limits_.max_jobs &&
                      queued_bytes_ + size <= limits_.max_bytes;
    if (room) {
      queued_bytes_ += size;
      queue_.push_back(Waiting{std::move(source), std::move(label), std::move(job), forwarded,
                               std::move(error), byte_count, std::move(commands),
                               std::move(notes)});
      // A warm thread woken for an earlier job may not have taken it yet: this job has one of
      // its own only while warm waiters outnumber the jobs waiting.
      (warm_waiting_ >= queue_.size() ? warm_changed_ : cold_changed_).notify_one();
      return;
    }
  }
  log_info("picture reading queue full: capture job from " + label + " recorded unread");
  notes.insert(notes.begin(), kReadingQueueFullNote);
  record_job_with(&extract_barcodes, state_, events_, std::move(source), std::move(label), bytes,
                  forwarded, std::move(error), byte_count, std::nullopt, std::move(notes),
                  std::move(commands));
}

PictureScan ReadingPool::read_in_reader(std::optional<ReaderProcess>& reader, const Waiting& job) {
  if (stop_->requested()) return PictureScan{{}, kReadingStoppedNote};
  if (!reader) {
    Result<ReaderProcess> started = ReaderProcess::start(reader_);
    if (!started) {
      log_error("picture reading", started.error());
      return PictureScan{{}, "picture reading failed: the reader could not be started"};
    }
    reader.emplace(std::move(*started));
  }
  ReaderOutcome outcome =
      reader->read(job.bytes.view, timings_.picture_budget, stop_->fd(), kReaderGrace, &known_);
  if (outcome.end == ReaderEnd::Answered) return std::move(outcome.scan);
  // The process is gone; the next job starts another.
  reader.reset();
  switch (outcome.end) {
    case ReaderEnd::Stopped:
      return PictureScan{{}, kReadingStoppedNote};
    case ReaderEnd::OverTime:
      log_warning("picture reading of a job from " + job.label,
                  Error("the reader ran past its budget and was killed"));
      return PictureScan{{},
                         "picture reading stopped after " + duration_text(timings_.picture_budget)};
    default:
      log_warning("picture reading of a job from " + job.label,
                  Error("the reader ended unexpectedly"));
      return PictureScan{{}, kReaderEndedNote};
  }
}

void ReadingPool::read_jobs() {
  std::optional<ReaderProcess> reader;
  // Whether this thread counts among the warm waiters. It does from the moment its reader has
  // answered, while it still records that job: a job that comes meanwhile waits a few
  // milliseconds for it rather than for another reader to start.
  bool counted_warm = false;
  const auto count_warm = [&](bool warm) {
    if (warm == counted_warm) return;
    warm ? ++warm_waiting_ : --warm_waiting_;
    counted_warm = warm;
  };
  for (;;) {
    Waiting job;
    {
      std::unique_lock lock(mutex_);
      const bool warm = reader.has_value();
      count_warm(warm);
      (warm ? warm_changed_ : cold_changed_).wait(lock, [&] {
        return !queue_.empty() || closing_;
      });
      count_warm(false);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const size_t size = job.bytes.view.size() + (job.commands ? job.commands->size() : 0);
    try {
      PictureScan scan = read_in_reader(reader, job);
      {
        std::lock_guard lock(mutex_);
        count_warm(reader.has_value());
      }
      record_read_job(state_, events_, std::move(job.source), std::move(job.label), job.bytes.view,
                      job.forwarded, std::move(job.error), job.byte_count, std::move(scan),
                      std::move(job.notes), std::move(job.commands));
    } catch (...) {
      log(LogLevel::Error, "recording a capture job after reading its pictures failed: " +
                               exception_text(std::current_exception()));
    }
    {
      std::lock_guard lock(mutex_);
      queued_bytes_ -= size;
    }
    // Done while nothing waits, rather than by the next job.
    if (reader) reader->prepare_for_next_job();
  }
}

void ReadingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  warm_changed_.notify_all();
  cold_changed_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace brimtrace
