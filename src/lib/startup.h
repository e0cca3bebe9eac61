#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/app_state.h"
#include "lib/error.h"
#include "lib/unique_fd.h"

namespace brimtrace {

inline constexpr const char* kProductName = "BrimTrace Print";
inline constexpr const char* kPackageName = "brimtrace-print";
inline constexpr const char* kDescription = "BrimTrace print-stream barcode capture companion";
inline constexpr const char* kAuthors = "Quarrytide";
inline constexpr const char* kAppVersion = BRIMTRACE_VERSION;
// Names the per-user data directory.
inline constexpr const char* kApplicationId = "com.quarrytide.brimtrace-print";

// The XDG data home ($XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share)
// joined with the application identifier.
Result<std::filesystem::path> resolve_data_dir();

// Exclusive claim on a data directory for the life of the process, so that two instances never
// overwrite each other's scan queue. Released when destroyed (or when the process ends).
class DataDirLock {
 public:
  static Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

 private:
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A started core: the data directory claimed, the state loaded, nothing else running yet.
struct Application {
  DataDirLock lock;
  std::unique_ptr<AppState> state;
};

// The start-up step shared by both hosts: claim the data directory, then load the state.
Result<Application> start_application(const std::filesystem::path& data_dir);

}  // namespace brimtrace
