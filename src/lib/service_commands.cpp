/*
 * Offers login and the sync of pending work as commands. Each handler ignores its arguments, calls
 * one function on the shared state and replies with its result as JSON or its error unchanged; it
 * returns only when that function does.
 */
#include "brimtrace/device_login.h"
#include "brimtrace/scan_upload.h"
#include "lib/commands.h"

namespace brimtrace {

void register_service_commands(Dispatcher& dispatcher, CommandContext context) {
  // Captured by reference in the handlers, so the state must outlive the dispatcher.
  SharedState& shared = context.app.shared;

  dispatcher.add("begin_login", [&shared](const ordered_json&) -> Result<ordered_json> {
    auto start = begin_login(shared);
    if (!start) return std::unexpected(start.error());
    return to_json(*start);
  });

  dispatcher.add("poll_login", [&shared](const ordered_json&) -> Result<ordered_json> {
    auto poll = poll_login(shared);
    if (!poll) return std::unexpected(poll.error());
    return to_json(*poll);
  });

  dispatcher.add("sync_pending", [&shared](const ordered_json&) -> Result<ordered_json> {
    auto result = sync_pending(shared);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
  });
}

}  // namespace brimtrace
