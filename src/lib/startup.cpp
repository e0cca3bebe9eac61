/*
 * Finds the data directory, claims it and loads the state from it. The claim is an advisory lock
 * on the directory's own descriptor, so it needs no lock file, and it is held for as long as the
 * returned application lives. A second instance gets an error at once instead of waiting.
 */
#include "lib/startup.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

#include "base/app_identity.h"
#include "base/files.h"
#include "base/text.h"

namespace brimtrace {

namespace fs = std::filesystem;

Result<fs::path> resolve_data_dir() {
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored and HOME is used instead.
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
  UniqueFd fd(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("open data directory " + path_text(data_dir), system_error(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since building the message may change errno.
    int err = errno;
    if (err == EWOULDBLOCK) {
      return fail("BrimTrace Print is already running with the data directory " +
                  path_text(data_dir));
    }
    return fail("lock data directory " + path_text(data_dir), system_error(err));
  }
  return DataDirLock(std::move(fd));
}

Result<Application> start_application(const fs::path& data_dir) {
  // The directory must exist before it can be claimed; load() creates it the same way.
  if (auto made = make_directories(data_dir); !made) return fail(kCreateDataDirError, made.error());
  // The claim comes before the load, so a second instance fails before it reads any state.
  auto lock = DataDirLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  auto shared = SharedState::load(data_dir);
  if (!shared) return std::unexpected(shared.error());
  // The state lives on the heap, so references to it stay good when the Application is moved. It
  // is destroyed before the lock, which is declared first.
  return Application{std::move(*lock), std::make_unique<AppState>(std::move(*shared))};
}

}  // namespace brimtrace
