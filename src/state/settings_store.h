#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "base/error.h"
#include "base/guarded.h"
#include "model/records.h"
#include "state/lock_order.h"

namespace brimtrace {

// The settings with the generation of the service they name (issuer, clientId, apiBaseUrl). It
// grows each time one of those changes, so that a login, a refresh, a registration or an upload
// begun under one service can tell, before it stores or sends anything, that it is gone.
struct ServiceSettings {
  AppConfig config;
  uint64_t generation = 0;
};

// Whether both name the same service: the same identity server, client and API address.
bool same_service(const AppConfig& a, const AppConfig& b);

// The settings in memory and their file, config.json.
class SettingsStore {
 public:
  // The settings `file` holds, for a program whose data directory is `data_dir`: a file that
  // cannot be used is set aside and replaced by defaults, a blank spool folder becomes the one in
  // `data_dir`, and an absolute spool folder is created (a failure there is only logged).
  static Result<AppConfig> read(const std::filesystem::path& file,
                                const std::filesystem::path& data_dir);

  SettingsStore(std::filesystem::path file, AppConfig config)
      : file_(std::move(file)), settings_(kSettingsLock, ServiceSettings{std::move(config), 0}) {}

  AppConfig get() const { return settings_.lock()->config; }
  ServiceSettings snapshot() const { return settings_.copy(); }
  void set(AppConfig config);
  // Changes the settings in one step under the settings lock (no I/O inside `change`).
  void update(const std::function<void(AppConfig&)>& change);
  // The same, only while the service is still that of `generation`; false, with nothing
  // changed, when it is not.
  bool update_if(uint64_t generation, const std::function<void(AppConfig&)>& change);
  // Held while more is read under the same settings lock (the status command, and what must
  // stay bound to one service).
  auto lock() const { return settings_.lock(); }

  // Writes what is in memory now; concurrent writers leave the last snapshot taken on disk.
  Result<void> persist() const;

 private:
  const std::filesystem::path file_;
  Guarded<ServiceSettings> settings_;
  // Serialises writers so that the last snapshot taken is also the last written.
  mutable RankedMutex file_lock_{kConfigFileLock};
};

}  // namespace brimtrace
