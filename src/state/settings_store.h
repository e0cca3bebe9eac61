#pragma once

#include <filesystem>
#include <functional>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"
#include "model/records.h"
#include "state/lock_order.h"

namespace brimtrace {

// The settings in memory and their file, config.json.
class SettingsStore {
 public:
  // The settings `file` holds, for a program whose data directory is `data_dir`: a file that
  // cannot be used is set aside and replaced by defaults, a blank spool folder becomes the one in
  // `data_dir`, and an absolute spool folder is created (a failure there is only logged).
  static Result<AppConfig> read(const std::filesystem::path& file,
                                const std::filesystem::path& data_dir);

  SettingsStore(std::filesystem::path file, AppConfig config)
      : file_(std::move(file)), config_(kSettingsLock, std::move(config)) {}

  AppConfig get() const { return config_.copy(); }
  void set(AppConfig config) { *config_.lock() = std::move(config); }
  // Changes the settings in one step under the settings lock (no I/O inside `change`).
  void update(const std::function<void(AppConfig&)>& change) { config_.with(change); }
  // Held while more is read under the same settings lock (the status command).
  auto lock() const { return config_.lock(); }

  // Writes what is in memory now; concurrent writers leave the last snapshot taken on disk.
  Result<void> persist() const;

 private:
  const std::filesystem::path file_;
  Guarded<AppConfig> config_;
  // Serialises writers so that the last snapshot taken is also the last written.
  mutable RankedMutex file_lock_{kConfigFileLock};
};

}  // namespace brimtrace
