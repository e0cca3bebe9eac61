#include "state/settings_store.h"

#include <mutex>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"
#include "state/record_files.h"

namespace brimtrace {

namespace fs = std::filesystem;

Result<AppConfig> SettingsStore::read(const fs::path& file, const fs::path& data_dir) {
  auto stored = read_record_file<AppConfig>(file, app_config_from_json);
  if (!stored) TRY(set_aside_unusable(file, stored.error(), "the default settings"));
  AppConfig config = stored && *stored ? std::move(**stored) : make_default_config();
  if (is_blank(config.spoolDir)) config.spoolDir = path_text(data_dir / "spool");
  // Not fatal here: the spool watcher reports a folder it cannot use when it starts. A relative
  // one (written into the file by hand) is never made relative to the working directory.
  if (fs::path(config.spoolDir).is_absolute()) {
    if (auto made = make_directories(config.spoolDir); !made) {
      log_warning("spool folder not created", made.error());
    }
  }
  return config;
}

bool same_service(const AppConfig& a, const AppConfig& b) {
  return a.issuer == b.issuer && a.clientId == b.clientId && a.apiBaseUrl == b.apiBaseUrl;
}

namespace {

void change_settings(ServiceSettings& settings, const std::function<void(AppConfig&)>& change) {
  AppConfig before = settings.config;
  change(settings.config);
  if (!same_service(before, settings.config)) ++settings.generation;
}

}  // namespace

void SettingsStore::set(AppConfig config) {
  update([&](AppConfig& stored) { stored = std::move(config); });
}

void SettingsStore::update(const std::function<void(AppConfig&)>& change) {
  settings_.with([&](ServiceSettings& settings) { change_settings(settings, change); });
}

bool SettingsStore::update_if(uint64_t generation, const std::function<void(AppConfig&)>& change) {
  return settings_.with([&](ServiceSettings& settings) {
    if (settings.generation != generation) return false;
    change_settings(settings, change);
    return true;
  });
}

Result<void> SettingsStore::persist() const {
  std::lock_guard file_lock(file_lock_);
  std::string text = pretty(to_json(get()));
  // The caller shows the system's own text ("Permission denied"); the file and the step that
  // failed stay in the chain for the log.
  if (auto written = replace_file(file_, text); !written) {
    return std::unexpected(root_text_outermost(std::move(written).error()));
  }
  return {};
}

}  // namespace brimtrace
