#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace brimtrace {

bool log_debug_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("BRIMTRACE_LOG_DEBUG");
    return value != nullptr && *value != '\0';
  }();
  return enabled;
}

void log(LogLevel level, std::string_view message) {
  if (level == LogLevel::Debug && !log_debug_enabled()) return;
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
  // One line per message: a line break inside it would start a line without a priority.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  // One write for the whole line. If standard error is gone there is nowhere left to say so.
  if (auto written = write_all(STDERR_FILENO, line, "standard error"); !written) return;
}

void log(LogLevel level, std::string_view what, const Error& error) {
  std::string message(what);
  message += ": ";
  message += error.chain();
  log(level, message);
}

}  // namespace brimtrace
