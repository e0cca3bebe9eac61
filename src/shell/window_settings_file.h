#pragma once

#include <filesystem>

#include "base/error.h"
#include "model/json_forms.h"

namespace brimtrace {

// What the window remembers for itself, apart from the core's settings (config.json): the
// headless host has no window and never reads it.
struct WindowSettings {
  // Closing the window hides it and capture goes on, until the page's "Quit".
  bool keepCapturingWhenClosed = false;
};

ordered_json to_json(const WindowSettings& settings);

// Reads the settings as the page sends them: `keepCapturingWhenClosed` must be there, as a
// boolean, and nothing else may be, so a misspelt key never saves the default unnoticed.
Result<WindowSettings> window_settings_from_page(const ordered_json& json);

// The window's settings file in the data directory, kept by the window alone. A missing file
// gives the defaults. Keys it does not know are passed over, so that a file written by a newer
// version still opens in this one.
class WindowSettingsFile {
 public:
  static constexpr const char* kFileName = "window.json";

  // Reads `data_dir`'s file.
  static Result<WindowSettingsFile> open(const std::filesystem::path& data_dir);
  // The defaults, saved to `data_dir`'s file: for a file that could not be read.
  static WindowSettingsFile defaults(const std::filesystem::path& data_dir) {
    return WindowSettingsFile(data_dir / kFileName, WindowSettings{});
  }

  const WindowSettings& settings() const { return settings_; }

  // Writes `settings` (crash-safe, private to the user) and keeps them; on failure nothing
  // changes.
  Result<void> save(const WindowSettings& settings);

 private:
  WindowSettingsFile(std::filesystem::path path, WindowSettings settings)
      : path_(std::move(path)), settings_(settings) {}

  std::filesystem::path path_;
  WindowSettings settings_;
};

}  // namespace brimtrace
