#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace brimtrace {

// The bytes all jobs of one capture may keep in memory together (for reading their barcodes).
// Relaying never waits for it: a job that finds it spent keeps nothing more and relays the rest.
class JobMemory {
 public:
  explicit JobMemory(size_t limit) : limit_(limit) {}
  JobMemory(const JobMemory&) = delete;
  JobMemory& operator=(const JobMemory&) = delete;

  // Takes up to `bytes` from what is left; returns what was taken (0 when spent).
  size_t take(size_t bytes) {
    size_t used = used_.load();
    for (;;) {
      const size_t granted = used >= limit_ ? 0 : std::min(bytes, limit_ - used);
      if (granted == 0) return 0;
      if (used_.compare_exchange_weak(used, used + granted)) return granted;
    }
  }
  void give_back(size_t bytes) { used_.fetch_sub(bytes); }
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// What a job keeps when it comes to hold more than `job_limit` bytes (or finds the memory of all
// jobs spent): "job larger than 256 MiB: barcodes read from the first 256 MiB".
std::string job_too_large_error(size_t job_limit);

// `error` followed by `more`, joined with "; " when both are there.
std::string joined_job_error(const std::optional<std::string>& error, const std::string& more);

}  // namespace brimtrace
