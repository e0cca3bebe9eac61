#pragma once

#include "core/app_state.h"
#include "core/dispatcher.h"

namespace brimtrace {

// What `job_payload` answers for a job that was never listed or whose bytes were dropped.
inline constexpr const char* kJobBytesGoneError = "job bytes are no longer kept";

// Registers every command of the program. Each group lives beside the others in this folder.
void register_all_commands(Dispatcher& dispatcher, CommandContext context);

void register_core_commands(Dispatcher& dispatcher, CommandContext context);
void register_capture_commands(Dispatcher& dispatcher, CommandContext context);
void register_service_commands(Dispatcher& dispatcher, CommandContext context);
void register_printer_commands(Dispatcher& dispatcher, CommandContext context);

}  // namespace brimtrace
