#include "base/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/call_failed.h"

namespace brimtrace {

Result<SharedMemory> SharedMemory::create_sealed(size_t size, std::string_view name) {
  const std::string label(name);
  UniqueFd file(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) {
    const int err = errno;
    return call_failed("create", name, err);
  }
  if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0) {
    const int err = errno;
    return call_failed("size", name, err);
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    return call_failed("map", name, err);
  }
  SharedMemory memory(std::move(file), static_cast<char*>(data), size, true);
  // This mapping stays writable; every later one, here or in the other process, can only read.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  if (::fcntl(memory.file(), F_ADD_SEALS, kSeals) != 0) {
    const int err = errno;
    return call_failed("seal", name, err);
  }
  return memory;
}

Result<SharedMemory> SharedMemory::map_for_reading(UniqueFd file, std::string_view name) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    const int err = errno;
    return call_failed("look at", name, err);
  }
  const auto size = static_cast<size_t>(status.st_size);
  if (size == 0) return SharedMemory(UniqueFd(), nullptr, 0, false);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (data == MAP_FAILED) {
    const int err = errno;
    return call_failed("map", name, err);
  }
  return SharedMemory(UniqueFd(), static_cast<char*>(data), size, false);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(other.writable_),
      present_(std::exchange(other.present_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    unmap();
    file_ = std::move(other.file_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = other.writable_;
    present_ = std::exchange(other.present_, 0);
  }
  return *this;
}

void SharedMemory::make_present(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t end = std::min(size_, (bytes + page - 1) / page * page);
  if (end <= present_) return;
#ifdef MADV_POPULATE_WRITE
  ::madvise(data_ + present_, end - present_, writable_ ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
#endif
  present_ = end;
}

SharedMemory::~SharedMemory() { unmap(); }

void SharedMemory::unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace brimtrace
