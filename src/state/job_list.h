#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/guarded.h"
#include "model/records.h"
#include "state/lock_order.h"

namespace brimtrace {

inline constexpr size_t kMaxRecentJobs = 200;

// The bytes of the listed jobs stay in memory (never on disk) so that the window can show what
// was printed: at most this much of one job, and at most this much over all jobs, the oldest
// jobs' bytes going first.
inline constexpr size_t kMaxKeptJobBytes = size_t{4} << 20;
inline constexpr size_t kMaxKeptBytesTotal = size_t{64} << 20;

// A listed job's bytes as kept: the whole job, or its first kMaxKeptJobBytes when `cut`.
struct KeptJobBytes {
  std::shared_ptr<const std::string> bytes;
  bool cut = false;
};

// How a pushed job counts.
struct JobTally {
  // False for a job whose barcodes an earlier job already brought (a job sent again).
  bool new_barcodes = true;
  // Not forwarded though a printer was chosen.
  bool forward_failed = false;
};

// What the recent jobs add up to since the program started, listed or not.
struct JobCounters {
  uint64_t barcodes = 0;
  // Jobs not forwarded since the last one that was.
  uint64_t unforwarded = 0;
};

// The recent jobs, newest first, with the bytes kept for them. Announcing a job is the caller's
// part, after `push` has returned and the lock is released.
class JobList {
 public:
  JobList() = default;
  // Starts with jobs listed before (newest first, no bytes); they count towards no counter.
  explicit JobList(std::vector<JobSummary> restored);

  void push(JobSummary job, JobTally tally = {});
  // The same, keeping the first kMaxKeptJobBytes of `bytes` while the job is listed and the total
  // allows. The bytes are copied before the lock is taken.
  void push(JobSummary job, std::string_view bytes, JobTally tally = {});
  // A listed job's kept bytes; nothing when the id is unknown or its bytes were dropped.
  std::optional<KeptJobBytes> bytes(std::string_view id) const;
  // A listed job's summary.
  std::optional<JobSummary> find(std::string_view id) const;
  std::vector<JobSummary> list() const;
  size_t count() const;
  JobCounters counters() const;

 private:
  struct Jobs {
    std::deque<JobSummary> list;
    // The bytes belong to the listed jobs and leave with them.
    std::unordered_map<std::string, KeptJobBytes> bytes;
    size_t bytes_total = 0;
    JobCounters counters;

    void add(JobSummary job, JobTally tally);
    void drop_bytes(const std::string& id);
  };
  Guarded<Jobs> jobs_{kJobsLock};
};

}  // namespace brimtrace
