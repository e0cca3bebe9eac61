#include "capture/job_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace brimtrace {

JobBuffer::JobBuffer(JobBuffer&& other) noexcept
    : memory_(other.memory_),
      limit_(other.limit_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      charged_(std::exchange(other.charged_, 0)) {}

JobBuffer::~JobBuffer() {
  if (data_ != nullptr && !memory_.keep_mapping(data_, mapped_)) ::munmap(data_, mapped_);
  memory_.give_back(charged_);
}

std::span<char> JobBuffer::room(size_t n) {
  if (size_ >= limit_) return {};
  n = std::min(n, limit_ - size_);
  if (size_ + n > capacity_) {
    size_t capacity = std::max(kInitialCapacity, capacity_);
    while (capacity < size_ + n) capacity *= 2;
    capacity = std::min(capacity, limit_);
    // The first piece is every job's own; only growth beyond it counts against all jobs.
    const size_t charge =
        capacity > kInitialCapacity ? capacity - std::max(capacity_, kInitialCapacity) : 0;
    if (charge > 0) {
      const size_t taken = memory_.take(charge, std::max(capacity_, kInitialCapacity));
      if (taken < charge) {
        memory_.give_back(taken);
        return stop_growing();
      }
    }
    if (data_ == nullptr) {
      if (auto kept = memory_.take_mapping()) {
        data_ = static_cast<char*>(kept->first);
        mapped_ = kept->second;
      }
    }
    if (capacity > mapped_) {
      // A failed mapping is no error of the job: it keeps what it has and relays the rest.
      void* grown = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(data_, mapped_, capacity, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        memory_.give_back(charge);
        return stop_growing();
      }
      const size_t was = data_ == nullptr ? 0 : mapped_;
      data_ = static_cast<char*>(grown);
      mapped_ = capacity;
      // Only hints: without huge pages a large job costs more page faults, nothing else. Below
      // huge pages, the new part is made present in one call, far cheaper than a fault per page
      // as the socket fills it.
      if (mapped_ >= kHugePageThreshold) {
        ::madvise(data_, mapped_, MADV_HUGEPAGE);
      } else {
        ::madvise(data_ + was, mapped_ - was, MADV_POPULATE_WRITE);
      }
    }
    charged_ += charge;
    capacity_ = capacity;
  }
  return {data_ + size_, n};
}

std::span<char> JobBuffer::stop_growing() {
  // What is already mapped is still filled, so the job keeps a whole number of pieces.
  limit_ = capacity_;
  if (size_ >= limit_) return {};
  return {data_ + size_, capacity_ - size_};
}

}  // namespace brimtrace
