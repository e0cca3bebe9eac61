#include <memory>
#include <mutex>

#include "capture/capture_runtime.h"
#include "core/commands.h"

namespace brimtrace {

void register_capture_commands(Dispatcher& dispatcher, CommandContext context) {
  AppState& app = context.app;
  EventSink& events = context.events;

  // Both hold the capture slot for the whole call, so a status request waits until capture has
  // fully started or stopped.
  dispatcher.add("start_capture", [&app, &events](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    if (app.capture) return nullptr;  // already running: settings are not re-read
    app.capture = TRY(CaptureRuntime::start(app.shared.config(), app.shared, events, app.paths));
    return nullptr;
  });

  dispatcher.add("stop_capture", [&app](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    if (std::shared_ptr<CaptureRuntime> runtime = std::move(app.capture)) runtime->stop();
    return nullptr;
  });
}

}  // namespace brimtrace
