#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
  // One write for the whole line; nothing more can be done if standard error is gone.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void log(LogLevel level, std::string_view what, const Error& error) {
  std::string message(what);
  message += ": ";
  message += error.chain();
  log(level, message);
}

}  // namespace brimtrace
