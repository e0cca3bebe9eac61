#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace brimtrace {

namespace {

// Linux 6.1's synchronous huge page collapse; the C library's headers here predate it.
constexpr int kMadviseCollapse = 25;
constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// Room the heap keeps above its top whenever it grows or is trimmed.
constexpr size_t kSpareRoom = size_t{16} << 20;
// Blocks from this size on get a mapping of their own.
constexpr size_t kOwnMapping = size_t{32} << 20;

// Grows the heap with its spare room (unless it has the room already) and advises all of it for
// huge pages. A heap grown later by more than its room is advised again by the next call; until
// then the new part works with 4 KiB pages.
void advise_heap_room() {
  // A block larger than any free one (the top included) can only come from a grown heap, which
  // grows by the block and the room. Volatile: the pair must not be optimised away.
  const struct mallinfo2 before = ::mallinfo2();
  const size_t probe_size =
      std::max(before.keepcost, before.fordblks - std::min(before.fordblks, before.keepcost)) + 64;
  if (probe_size < kOwnMapping) {
    void* volatile probe = std::malloc(probe_size);
    std::free(probe);
  }
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  const struct mallinfo2 info = ::mallinfo2();
  // With one arena, its top is the heap's free end.
  if (end == static_cast<uintptr_t>(-1) || info.keepcost > end) return;
  const uintptr_t top = end - info.keepcost;
  const uintptr_t first = (top + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = end & ~(kHugePage - 1);
  if (last <= first) return;
  // Only advice: a kernel without transparent huge pages refuses, and nothing changes.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The 2 MiB the top shares with what is in use already has small pages, which would fault one
  // by one: they are mapped now (at most 2 MiB), in one call.
  const uintptr_t top_page = top & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(top_page), first - top_page, MADV_POPULATE_WRITE);
  // Carving the probe from the grown top wrote the header of what was left right after it,
  // before the advice: the 2 MiB holding it got a small page and would fault page by page. It
  // becomes one large page now.
  const uintptr_t written = (top + probe_size + 32) & ~(kHugePage - 1);
  if (probe_size < kOwnMapping && written >= first && written + kHugePage <= last) {
    ::madvise(reinterpret_cast<void*>(written), kHugePage, kMadviseCollapse);
  }
}

}  // namespace

void prepare_heap() {
  // One arena: a thread of its own would fill a heap of its own, 4 KiB at a time.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMapping));
  ::mallopt(M_TOP_PAD, static_cast<int>(kSpareRoom));
  // Freeing alone keeps up to twice the room; larger releases are handed back explicitly.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kSpareRoom));
  advise_heap_room();
}

void release_free_memory() {
  ::malloc_trim(0);
  advise_heap_room();
}

}  // namespace brimtrace
