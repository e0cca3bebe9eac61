/*
 * Renames a record file that could not be used, so that its caller can start afresh without
 * overwriting it.
 */
#include "state/record_files.h"

#include <chrono>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"

namespace brimtrace {

Result<void> set_aside_unusable(const std::filesystem::path& path, const Error& why,
                                std::string_view instead) {
  std::filesystem::path aside = path;
  aside += ".unreadable-" + compact_timestamp(std::chrono::system_clock::now());
  // After a failed rename the file is still in place, so the caller gets an error; `why` is logged
  // here because that error carries only the rename's cause.
  if (auto moved = rename_file(path, aside); !moved) {
    log_error("cannot use " + path_text(path), why);
    return fail(
        "keep unreadable " + path_text(path.filename()) + " as " + path_text(aside.filename()),
        std::move(moved.error()));
  }
  log_warning(path_text(path) + " cannot be used; kept as " + path_text(aside.filename()) +
                  ", starting with " + std::string(instead),
              why);
  return {};
}

}  // namespace brimtrace
