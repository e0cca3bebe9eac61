/*
 * Registers four command groups in turn on one dispatcher, all working on the same state and event
 * sink.
 */
#include "core/commands.h"

namespace brimtrace {

void register_all_commands(Dispatcher& dispatcher, CommandContext context) {
  register_core_commands(dispatcher, context);
  register_capture_commands(dispatcher, context);
  register_service_commands(dispatcher, context);
  register_printer_commands(dispatcher, context);
}

}  // namespace brimtrace
