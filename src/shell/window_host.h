#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimtrace {

struct WindowOptions {
  // Lets WebKit's WebDriver drive the window (for the end-to-end tests); off unless asked for.
  bool automation = false;
  // Updater settings that replace the deployment's, for the end-to-end tests; taken only with
  // `automation` (see apply_update_settings_file).
  std::optional<std::filesystem::path> update_settings;
  // The process's own arguments, program name first, for a restart.
  std::vector<std::string> arguments;
};

// Starts the core and runs the window "main" until it is closed. Returns the exit status.
// A failed start-up ends with its message on standard error and in a dialog.
int run_window(const WindowOptions& options);

}  // namespace brimtrace
