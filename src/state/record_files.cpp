#include "state/record_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/ids.h"
#include "base/log.h"

namespace brimtrace {

Result<void> set_aside_unusable(const std::filesystem::path& path, const Error& why,
                                std::string_view instead) {
  std::filesystem::path aside = path;
  aside += ".unreadable-" + compact_timestamp(std::chrono::system_clock::now());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    log_error("cannot use " + path_text(path), why);
    return fail(
        "keep unreadable " + path_text(path.filename()) + " as " + path_text(aside.filename()),
        system_error("rename " + path_text(path) + " to " + path_text(aside), err));
  }
  log_warning(path_text(path) + " cannot be used; kept as " + path_text(aside.filename()) +
                  ", starting with " + std::string(instead),
              why);
  return {};
}

}  // namespace brimtrace
