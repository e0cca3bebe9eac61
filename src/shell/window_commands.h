#pragma once

#include <functional>

#include "core/dispatcher.h"
#include "shell/window_settings_file.h"
#include "updater/updater.h"

namespace brimtrace {

// What the window's own commands work with.
struct WindowServices {
  Updater& updater;
  // Main thread. Ends the window so that the program starts again.
  std::function<void()> request_restart;
  // Main thread, like every command that reaches these: the window's own settings.
  WindowSettingsFile& window_settings;
  // Main thread. Asks the window to close, as its close button does.
  std::function<void()> request_close;
  // Main thread. The page's answer to "close while capturing?": the window stays.
  std::function<void()> keep_open;
  // Main thread. Stops capture and ends the program, hidden window or not.
  std::function<void()> request_quit;
};

// The commands only the window offers its page, beside the core's (register_all_commands):
//   open_url {url}   app_version   restart   window_settings
//   save_window_settings {keepCapturingWhenClosed}   close_window   keep_window_open   quit
//                                (immediate: quick, on the main thread)
//   bundle_type   update_check   update_install (reports download progress)   release_feed
//                                (background: network work that must not hold the core's up)
// The headless host never registers them.
void register_window_commands(Dispatcher& dispatcher, WindowServices services);

}  // namespace brimtrace
