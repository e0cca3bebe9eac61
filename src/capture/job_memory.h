#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"

namespace brimtrace {

// What every job may keep whatever the others hold: a few jobs holding their full size must not
// leave an ordinary label nothing to read.
inline constexpr size_t kJobFairShare = size_t{16} * 1024 * 1024;

// The bytes all jobs of one capture may keep in memory together (for reading their barcodes).
// Relaying never waits for it: a job that finds it spent keeps nothing more and relays the rest.
// Each job may still keep up to its fair share, so the limit is exceeded by at most one fair
// share per open job (and open jobs are bounded by the connection cap).
class JobMemory {
 public:
  explicit JobMemory(size_t limit, size_t fair_share = kJobFairShare)
      : limit_(limit), fair_share_(fair_share) {}
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // Takes up to `bytes` for a job that already holds `held`: from what is left, and where that
  // is not enough, as far as the job's fair share reaches. A part of what was asked is given in
  // whole MiB, so that a job cut short says plainly how much it kept. Returns what was taken.
  size_t take(size_t bytes, size_t held = 0) {
    const size_t share_left = held >= fair_share_ ? 0 : fair_share_ - held;
    const size_t fair = std::min(bytes, share_left);
    size_t used = used_.load();
    for (;;) {
      size_t granted = used >= limit_ ? 0 : std::min(bytes, limit_ - used);
      if (granted < bytes) granted = std::max(granted - granted % kMiB, fair);
      if (granted == 0) return 0;
      if (used_.compare_exchange_weak(used, used + granted)) return granted;
    }
  }
  void give_back(size_t bytes) { used_.fetch_sub(bytes); }
  size_t used() const { return used_.load(); }

  // A finished job's mapping, kept for a later job's buffer: fresh memory costs a page fault and
  // the zeroing of every page, more than relaying or reading the bytes does. A few ordinary ones
  // and one large one are kept, the large one's pages marked free, so the system may take them
  // back whenever it needs them. Returns false if the caller keeps the mapping (enough are kept).
  bool keep_mapping(void* data, size_t size);
  // The largest kept mapping for a new job's buffer, if there is one.
  std::optional<std::pair<void*, size_t>> take_mapping();
  ~JobMemory();

 private:
  static constexpr size_t kMiB = 1024 * 1024;
  const size_t limit_;
  const size_t fair_share_;
  std::atomic<size_t> used_{0};
  // Taken with no other lock held, nothing done under it but choosing among a few mappings.
  static constexpr LockRank kKeptMappingLock{100, "kept job mapping"};
  Guarded<std::vector<std::pair<void*, size_t>>> kept_{kKeptMappingLock};
};

// What a job that kept only its first `kept` bytes says: "job larger than 256 MiB: barcodes read
// from the first 256 MiB" when it reached its own `job_limit`, "job bytes memory in use by other
// jobs: barcodes read from the first N MiB" when the memory of all jobs was spent before.
std::string job_cut_error(size_t job_limit, size_t kept);

// `error` followed by `more`, joined with "; " when both are there.
std::string joined_job_error(const std::optional<std::string>& error, const std::string& more);

}  // namespace brimtrace
