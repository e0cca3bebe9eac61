#pragma once

#include <string_view>

#include "base/error.h"

namespace brimtrace {

// The program's log: one line per message on standard error, prefixed with the journal's
// priority ("<3>" error ... "<7>" debug) so that the systemd user unit files each line at its
// level. Lines are written whole, so threads never interleave within a line.
//
// Never log a token or a secret. Barcode values and the content of print jobs are logged only at
// debug level, which is written only when BRIMTRACE_LOG_DEBUG is set in the environment.
enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void log(LogLevel level, std::string_view message);
// "{what}: {the error's whole cause chain}".
void log(LogLevel level, std::string_view what, const Error& error);

inline void log_error(std::string_view what, const Error& error) {
  log(LogLevel::Error, what, error);
}
inline void log_warning(std::string_view what, const Error& error) {
  log(LogLevel::Warning, what, error);
}
inline void log_info(std::string_view message) { log(LogLevel::Info, message); }
inline void log_debug(std::string_view message) { log(LogLevel::Debug, message); }

bool log_debug_enabled();

}  // namespace brimtrace
