#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// Memory that two processes share through a memory file (memfd), mapped here. The side that
// creates it writes; the side it is handed to can only read it, and can neither shrink nor grow
// it, so that the writer never faults on memory the other side took away.
class SharedMemory {
 public:
  // A new memory file of `size` bytes, mapped for reading and writing here and sealed against
  // any other writable mapping and any change of size. `name` names it in errors and in
  // /proc/<pid>/maps.
  static Result<SharedMemory> create_sealed(size_t size, std::string_view name);
  // Maps a memory file that another process created and handed over, for reading only.
  static Result<SharedMemory> map_for_reading(UniqueFd file, std::string_view name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // Writable only on the side that created it.
  std::span<char> bytes() const { return {data_, size_}; }
  // Makes the first `bytes` present in this mapping, in one call where they are not yet: a page
  // faulted in on its first touch costs several times more, on virtual machines most of all.
  // Only a hint: a kernel without the call faults them in as before.
  void make_present(size_t bytes);

  // The memory file, to hand to the other process; invalid once the mapping was made from a
  // received file (it is closed then: the mapping keeps the memory).
  int file() const { return file_.get(); }

 private:
  SharedMemory(UniqueFd file, char* data, size_t size, bool writable)
      : file_(std::move(file)), data_(data), size_(size), writable_(writable) {}
  void unmap();

  UniqueFd file_;
  char* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
  size_t present_ = 0;
};

}  // namespace brimtrace
