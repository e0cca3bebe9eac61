#pragma once

#include "core/app_state.h"
#include "core/dispatcher.h"

namespace brimtrace {

// What `job_payload` answers for a job that was never listed or whose bytes were dropped.
inline constexpr const char* kJobBytesGoneError = "job bytes are no longer kept";
// What `resend_job` answers for a job of which only the first part was kept, and when the
// settings name no printer.
inline constexpr const char* kJobBytesCutError =
    "only the first part of this job was kept: send it again from the label software";
inline constexpr const char* kNoForwardTargetError = "no printer chosen to forward to";
// The end of a resent job's label, after the label of the job it repeats.
inline constexpr const char* kResentLabelSuffix = " (sent again)";

// Registers every command of the program. Each group lives beside the others in this folder.
void register_all_commands(Dispatcher& dispatcher, CommandContext context);

void register_core_commands(Dispatcher& dispatcher, CommandContext context);
void register_capture_commands(Dispatcher& dispatcher, CommandContext context);
void register_service_commands(Dispatcher& dispatcher, CommandContext context);
void register_printer_commands(Dispatcher& dispatcher, CommandContext context);

}  // namespace brimtrace
