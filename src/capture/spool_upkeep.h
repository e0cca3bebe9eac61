#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimtrace {

// How much the capture spool may keep. The pre-filter's copies would otherwise fill /var for good:
// a cancelled job leaves its unfinished copy behind, and handled copies pile up in "processed".
struct SpoolUpkeepLimits {
  // An unfinished copy untouched this long belongs to a job that ended without finishing it.
  std::chrono::seconds part_age = std::chrono::hours(1);
  // Handled copies are kept this long (by their modification time) ...
  std::chrono::seconds processed_age = std::chrono::hours(7 * 24);
  // ... and together at most this many bytes; the oldest go first.
  uint64_t processed_bytes = uint64_t{1} << 30;
  // How often the spool is tidied after the first time.
  std::chrono::seconds interval = std::chrono::hours(1);
};

// What one tidying pass removed, and what is left in "processed".
struct UpkeepReport {
  size_t parts = 0;
  uint64_t part_bytes = 0;
  size_t expired = 0;    // handled copies past their age
  size_t oversized = 0;  // handled copies over the size limit
  uint64_t processed_removed_bytes = 0;
  uint64_t processed_left_bytes = 0;
  size_t failures = 0;
  std::string first_failure;  // what went wrong first, for the log
};

// Tidies the open spool folder `spool` (named `spool_name` in the log), whose entries are
// `names`: removes unfinished copies ("*.part") older than the limit, then prunes its "processed"
// subfolder by age and size. Only regular files directly in the spool or in "processed" are
// removed; links are never followed and nothing else is looked at. A spool or "processed" of
// another account is left as it is.
UpkeepReport tidy_spool(int spool, std::string_view spool_name, std::span<const std::string> names,
                        const SpoolUpkeepLimits& limits, std::chrono::system_clock::time_point now);

// One log line for a pass that removed something or failed to; nothing for a pass that did not.
void log_upkeep(std::string_view spool_name, const UpkeepReport& report);

}  // namespace brimtrace
