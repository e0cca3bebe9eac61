#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "capture/job_memory.h"

namespace brimtrace {

// The bytes of one job that are kept for reading its barcodes, read straight into place. It grows
// by remapping, so the bytes already there are never copied again, and asks for huge pages once
// it is large, so a job of hundreds of megabytes costs few page faults: keeping the job must not
// slow its relay to the printer. A finished buffer's memory goes on to a later job (JobMemory keeps
// it), so a stream of jobs pays for fresh pages once. It keeps at most `limit` bytes, and
// grows past its first piece while the memory of all jobs has room or the job is within its fair
// share of it.
class JobBuffer {
 public:
  JobBuffer(JobMemory& memory, size_t limit) : memory_(memory), limit_(limit) {}
  // The moved-from buffer is empty. `memory` must outlive both.
  JobBuffer(JobBuffer&& other) noexcept;
  JobBuffer& operator=(JobBuffer&&) = delete;
  JobBuffer(const JobBuffer&) = delete;
  JobBuffer& operator=(const JobBuffer&) = delete;
  ~JobBuffer();

  // Room for up to `n` more bytes at the end, valid until the next call; empty once the job
  // keeps no more (its limit, the memory of all jobs, or the system's memory ran out).
  std::span<char> room(size_t n);
  // Counts `n` bytes written into the last room() as kept.
  void grow(size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }

 private:
  // Ends growth: the room left in what is mapped, then no more.
  std::span<char> stop_growing();

  static constexpr size_t kInitialCapacity = 64 * 1024;
  static constexpr size_t kHugePageThreshold = 4 * 1024 * 1024;

  JobMemory& memory_;
  size_t limit_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;
  size_t charged_ = 0;
};

}  // namespace brimtrace
