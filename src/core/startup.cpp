#include "core/startup.h"

#include <fcntl.h>

#include <cstdlib>

#include "base/app_identity.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace brimtrace {

namespace fs = std::filesystem;

Result<fs::path> resolve_data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return fail("resolve the data directory: neither XDG_DATA_HOME nor HOME is set");
    }
    base = fs::path(home) / ".local" / "share";
  }
  return base / kApplicationId;
}

Result<DataDirLock> DataDirLock::acquire(const fs::path& data_dir) {
  const std::string name = path_text(data_dir);
  UniqueFd fd =
      TRY_CONTEXT(open_file(data_dir, O_RDONLY | O_DIRECTORY), "open data directory " + name);
  if (!TRY_CONTEXT(try_lock_exclusive(fd.get(), name), "lock data directory " + name)) {
    return fail("BrimTrace Print is already running with the data directory " + name);
  }
  return DataDirLock(std::move(fd));
}

Result<Application> start_application(const fs::path& data_dir) {
  // The directory must exist before it can be claimed; load() creates it the same way.
  TRY_CONTEXT(make_directories(data_dir), kCreateDataDirError);
  DataDirLock lock = TRY(DataDirLock::acquire(data_dir));
  SharedState shared = TRY(SharedState::load(data_dir));
  // A failure is the host's to report: its message is the first thing the user sees.
  log_info("started with the data directory " + path_text(data_dir));
  return Application{std::move(lock), std::make_unique<AppState>(std::move(shared))};
}

}  // namespace brimtrace
