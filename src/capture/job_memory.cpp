#include "capture/job_memory.h"

#include <sys/mman.h>

#include <utility>

namespace brimtrace {

namespace {

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Below this a mapping is cheap to make afresh.
constexpr size_t kKeptMappingMin = 4 * 1024 * 1024;

}  // namespace

JobMemory::~JobMemory() {
  kept_.with([](std::pair<void*, size_t>& kept) {
    if (kept.first != nullptr) ::munmap(kept.first, kept.second);
  });
}

bool JobMemory::keep_mapping(void* data, size_t size) {
  if (size < kKeptMappingMin) return false;
  const bool kept = kept_.with([&](std::pair<void*, size_t>& slot) {
    if (slot.first != nullptr) return false;
    slot = {data, size};
    return true;
  });
  // Written again, a freed page is the job's again with no fault; taken back meanwhile, it comes
  // back zeroed, as fresh memory would.
  if (kept) ::madvise(data, size, MADV_FREE);
  return kept;
}

std::optional<std::pair<void*, size_t>> JobMemory::take_mapping() {
  return kept_.with([](std::pair<void*, size_t>& slot) -> std::optional<std::pair<void*, size_t>> {
    if (slot.first == nullptr) return std::nullopt;
    return std::exchange(slot, {nullptr, 0});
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
