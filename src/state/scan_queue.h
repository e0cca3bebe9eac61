#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/guarded.h"
#include "model/records.h"
#include "state/lock_order.h"

namespace brimtrace {

struct QueuedScans {
  std::vector<ScanEvent> events;
  // How the write that held them went. On failure the scans stay queued in memory; the next
  // write (another job's, or the retry) holds them.
  Result<void> saved;
};

// What the scans of one job share: where and when they were captured, and the job's metadata,
// also in the form pending.json writes it.
struct ScanOrigin {
  std::string source;
  std::string captured_at;
  nlohmann::ordered_json metadata;
  std::string metadata_text;
};

// One waiting scan as the queue keeps it: a few hundred bytes, its job's part shared.
struct QueuedScan {
  std::string id;
  std::string value;
  std::string format;
  std::shared_ptr<const ScanOrigin> origin;
  bool duplicate = false;

  ScanEvent event() const;
};

// The scans waiting for upload, in memory and in their file, pending.json. Every change is
// written at once; writes are grouped: one writer at a time, and whoever waits while a write is
// in progress is served by the next one. A failed write is retried in the background.
class ScanQueue {
 public:
  // The queue `file` holds: empty when there is none, and when it cannot be used (it is set
  // aside first).
  static Result<std::vector<QueuedScan>> read(const std::filesystem::path& file);

  ScanQueue(std::filesystem::path file, std::vector<QueuedScan> scans);
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  // Queues all of a job's scans in one step and returns once one write of the file holds them
  // (or that write failed). A value already pending (or earlier in the same list) is marked a
  // duplicate. The events are handed back only when `events` says so: a large job's copies cost
  // more than its write.
  enum class Events { Returned, NotReturned };
  QueuedScans queue(std::span<const DecodedBarcode> barcodes, std::string_view source,
                    std::string_view job_id, std::string_view label,
                    Events events = Events::Returned);
  size_t count() const;
  std::vector<ScanEvent> events() const;
  // The first `limit` events, oldest first: an upload copies only what it sends.
  std::vector<ScanEvent> events(size_t limit) const;
  // Removes the events whose ids are listed; returns how many are left.
  size_t remove(const std::vector<std::string>& ids);
  // Moves the events whose ids are listed behind all the others, keeping the order within each
  // part.
  void move_to_back(const std::vector<std::string>& ids);
  // Writes the file with everything queued (or shares a write that starts after the call).
  Result<void> persist();
  // How long after a failed write the file is tried again with no new job.
  void set_retry_interval(std::chrono::milliseconds interval);

 private:
  struct Pending {
    std::vector<QueuedScan> scans;
    // How many pending events carry each value, so that the duplicate rule needs no scan.
    std::unordered_map<std::string, size_t> values;
    // Bumped by every change to the queue; the commit state says how far the file has got.
    uint64_t version = 0;
  };
  struct Commit {
    bool writing = false;
    uint64_t durable_version = 0;       // the file holds every change up to this one
    uint64_t attempted_version = 0;     // the newest snapshot a write was tried with
    std::optional<Error> last_failure;  // why that write failed, while it is the newest
    std::chrono::milliseconds retry_interval{5000};
  };

  // Writes the file unless it already holds every change up to `upto`.
  Result<void> commit(uint64_t upto);
  // Writes the file with the queue as it is now; `version` is the change it holds.
  Result<void> write_file(uint64_t& version);
  // The version a fresh write must reach, so that it is not answered by an older failed one.
  uint64_t version_for_a_new_write();
  void retry_failed_writes(std::stop_token stop);

  const std::filesystem::path file_;
  Guarded<Pending> pending_{kPendingLock};
  Guarded<Commit> commit_{kPendingFileLock};
  std::condition_variable_any commit_done_;
  std::condition_variable_any retry_wake_;
  std::once_flag retrier_started_;
  // Declared last so that it stops (and is joined) before anything it uses is destroyed.
  std::jthread retrier_;
};

}  // namespace brimtrace
