/*
 * Connects command names to the shared state: reading and saving the settings, the current status
 * and the recent jobs. Each handler replies with JSON, and saving can also fail with an error.
 */
#include "lib/commands.h"
#include "base/files.h"

namespace brimtrace {

void register_core_commands(Dispatcher& dispatcher, CommandContext context) {
  // The handlers keep these references after this function returns, so the application state must
  // outlive the dispatcher.
  SharedState& shared = context.app.shared;
  AppState& app = context.app;

  dispatcher.add("get_config", [&shared](const ordered_json&) -> Result<ordered_json> {
    return to_json(shared.config());
  });

  dispatcher.add("save_config", [&shared](const ordered_json& args) -> Result<ordered_json> {
    auto config = config_argument(args, "config");
    if (!config) return std::unexpected(config.error());
    // The spool watcher reports a folder it cannot use; a failure here changes nothing.
    if (!config->spoolDir.empty()) (void)make_directories(config->spoolDir);
    shared.set_config(*config);
    if (auto written = shared.persist_config(); !written) return std::unexpected(written.error());
    return to_json(*config);
  });

  dispatcher.add("get_status", [&app](const ordered_json&) -> Result<ordered_json> {
    std::lock_guard slot(app.capture_mutex);
    return to_json(app.shared.status(app.capture != nullptr));
  });

  dispatcher.add("recent_jobs", [&shared](const ordered_json&) -> Result<ordered_json> {
    // Starts as an array because a default JSON value is null, which an empty job list would
    // otherwise send.
    ordered_json list = ordered_json::array();
    for (const JobSummary& job : shared.jobs()) list.push_back(to_json(job));
    return list;
  });
}

}  // namespace brimtrace
