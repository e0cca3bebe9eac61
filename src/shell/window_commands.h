#pragma once

#include <functional>

#include "core/dispatcher.h"
#include "updater/updater.h"

namespace brimtrace {

// What the window's own commands work with.
struct WindowServices {
  Updater& updater;
  // Main thread. Ends the window so that the program starts again.
  std::function<void()> request_restart;
};

// The commands only the window offers its page, beside the core's (register_all_commands):
//   open_url {url}   app_version   restart   (immediate: quick, on the main thread)
//   bundle_type   update_check   update_install (reports download progress)   release_feed
//                                (background: network work that must not hold the core's up)
// The headless host never registers them.
void register_window_commands(Dispatcher& dispatcher, WindowServices services);

}  // namespace brimtrace
