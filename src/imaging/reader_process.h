#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/shared_memory.h"
#include "base/unique_fd.h"
#include "imaging/known_pictures.h"
#include "imaging/picture_scan.h"

namespace brimtrace {

inline constexpr const char* kReaderProgramName = "brimtrace-print-reader";
inline constexpr const char* kReaderEndedNote =
    "picture reading failed: the reader ended unexpectedly";
inline constexpr const char* kReadingStoppedNote = "picture reading was stopped";
// Jobs up to this size reach the reader through memory the two share, read there in place.
inline constexpr size_t kSharedJobMemory = size_t{4} * 1024 * 1024;

// Where the picture reader is: beside the running program, else where the build put it (tests
// and benchmarks run from the build tree).
std::filesystem::path reader_program_path();

// How one job's reading ended.
enum class ReaderEnd {
  Answered,  // the reader answered (its scan may carry a note of its own)
  Stopped,   // the stop descriptor became readable: the reader was killed
  OverTime,  // the reader did not answer within the budget and its grace: killed
  Failed,    // it ended, or said something that is no answer: it is gone
};

struct ReaderOutcome {
  ReaderEnd end = ReaderEnd::Failed;
  PictureScan scan;
};

// One picture reader process, reused job after job. Untrusted bytes that need large parsers
// (PDF, compressed graphics, zxing) are read there, under a memory and CPU limit, without
// network, with a private temp folder, so that a crash, an abort or a runaway picture costs
// only the job being read. The destructor kills the process (SIGKILL) and reaps it: it never
// waits on the reader.
class ReaderProcess {
 public:
  static Result<ReaderProcess> start(const std::filesystem::path& program);

  ReaderProcess(ReaderProcess&& other) noexcept;
  ReaderProcess& operator=(ReaderProcess&&) = delete;
  ReaderProcess(const ReaderProcess&) = delete;
  ~ReaderProcess();

  // Reads `job` within `budget`: the reader itself stops between pictures when the budget is
  // spent and answers with what it found; one that has not answered `grace` later is killed,
  // as it is at once when `stop_fd` becomes readable. After any end but Answered the process
  // is gone and this object must not be used again.
  // With `known`, the reader is handed what other readers read that it has not been handed yet,
  // and what it reads is kept there.
  ReaderOutcome read(std::string_view job, std::chrono::milliseconds budget, int stop_fd,
                     std::chrono::milliseconds grace = std::chrono::seconds(1),
                     KnownPictures* known = nullptr);

  // Between jobs: makes the memory shared with the reader present in full, so that the next job
  // that goes through it is not slowed by faulting its pages in (a job of 1 MiB took as long
  // to fault in as to read). Costs the shared memory's size once per reader.
  void prepare_for_next_job();

  pid_t pid() const { return pid_; }

 private:
  ReaderProcess(pid_t pid, UniqueFd socket, std::filesystem::path temp)
      : pid_(pid), socket_(std::move(socket)), temp_(std::move(temp)) {}
  void kill_and_reap();
  // The memory shared with the reader, made on first use; nothing if it cannot be made (jobs
  // then go through the socket).
  SharedMemory* shared_memory();

  pid_t pid_ = -1;
  UniqueFd socket_;
  std::filesystem::path temp_;  // the reader's private temp folder, removed with it
  KnownPictures::Cursor known_;
  std::optional<SharedMemory> shared_;
  bool shared_failed_ = false;
  // The reader has the shared memory (it came with an earlier request).
  bool shared_handed_ = false;
};

}  // namespace brimtrace
