#include "capture/job_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace brimtrace {

namespace {

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Mappings from this size on are large: one of them is kept.
constexpr size_t kLargeMapping = 4 * 1024 * 1024;
// Ordinary ones kept at most: a buffer's capacity doubles, so each is 2 MiB at most.
constexpr size_t kKeptOrdinaryMappings = 4;

bool is_large(const std::pair<void*, size_t>& mapping) { return mapping.second >= kLargeMapping; }

}  // namespace

JobMemory::~JobMemory() {
  kept_.with([](std::vector<std::pair<void*, size_t>>& kept) {
    for (const auto& [data, size] : kept) ::munmap(data, size);
  });
}

bool JobMemory::keep_mapping(void* data, size_t size) {
  const std::pair<void*, size_t> mapping{data, size};
  // A large one's pages are marked free: written again, a freed page is a job's again with no
  // fault; taken back meanwhile, it comes back zeroed, as fresh memory would. Ordinary ones stay
  // as they are (a few MiB in all): a freed page costs its next job more to write and read, on
  // virtual machines that track every page table change. Marked before it is kept: once kept,
  // another job may take it and write at once, and marking it after that could let the system
  // drop that job's bytes.
  if (is_large(mapping)) ::madvise(data, size, MADV_FREE);
  return kept_.with([&](std::vector<std::pair<void*, size_t>>& kept) {
    const auto alike = std::ranges::count_if(
        kept, [&](const auto& other) { return is_large(other) == is_large(mapping); });
    if (static_cast<size_t>(alike) >= (is_large(mapping) ? 1 : kKeptOrdinaryMappings)) {
      return false;
    }
    kept.push_back(mapping);
    return true;
  });
}

std::optional<std::pair<void*, size_t>> JobMemory::take_mapping() {
  return kept_.with(
      [](std::vector<std::pair<void*, size_t>>& kept) -> std::optional<std::pair<void*, size_t>> {
        if (kept.empty()) return std::nullopt;
        const auto largest = std::ranges::max_element(
            kept, [](const auto& a, const auto& b) { return a.second < b.second; });
        const std::pair<void*, size_t> taken = *largest;
        kept.erase(largest);
        return taken;
      });
}

std::string job_cut_error(size_t job_limit, size_t kept) {
  if (kept >= job_limit) {
    const std::string limit = size_text(job_limit);
    return "job larger than " + limit + ": barcodes read from the first " + limit;
  }
  return "job bytes memory in use by other jobs: barcodes read from the first " + size_text(kept);
}

std::string joined_job_error(const std::optional<std::string>& error, const std::string& more) {
  if (!error || error->empty()) return more;
  return *error + "; " + more;
}

}  // namespace brimtrace
