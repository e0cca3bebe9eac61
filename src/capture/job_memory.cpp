#include "capture/job_memory.h"

namespace brimtrace {

namespace {

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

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
