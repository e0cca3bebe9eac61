#include <mutex>

#include "core/commands.h"
#include "core/wire.h"
#include "service/device_login.h"
#include "service/scan_upload.h"

namespace brimtrace {

void register_service_commands(Dispatcher& dispatcher, CommandContext context) {
  SharedState& shared = context.app.shared;

  // Each waits on the identity server or the service: a window runs them apart from the quick
  // commands. Their failures name the step and what lay beneath it (a refused connection, an
  // unknown host), which the step alone would hide.
  dispatcher.add(
      "begin_login",
      [&shared](const ordered_json&) -> Result<ordered_json> {
        return to_json(TRY(with_root_cause(begin_login(shared))));
      },
      CommandLane::slow);

  dispatcher.add(
      "poll_login",
      [&shared](const ordered_json&) -> Result<ordered_json> {
        return to_json(TRY(with_root_cause(poll_login(shared))));
      },
      CommandLane::slow);

  dispatcher.add(
      "sync_pending",
      [&app = context.app](const ordered_json&) -> Result<ordered_json> {
        std::lock_guard upload(app.sync_mutex);
        return to_json(TRY(with_root_cause(sync_pending(app.shared, {}, &app.stopping))));
      },
      CommandLane::slow);
}

}  // namespace brimtrace
