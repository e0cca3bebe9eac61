#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "core/app_state.h"

namespace brimtrace {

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
