#pragma once

#include <string>

#include "base/error.h"

namespace brimtrace {

// The error text a job shows for a failure: its phrase, then the system's own text
// ("forward connect failed: Connection refused"). The steps in between (which operation, on
// which address or path) stay in the log.
inline std::string job_error_text(const Error& error) {
  if (error.cause() == nullptr) return error.message();
  return error.message() + ": " + error.root().message();
}

}  // namespace brimtrace
