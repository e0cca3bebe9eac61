#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// The error of a failed system call: "{operation} {name}" over the system's text for `err`.
// Callers read errno into `err` before anything that could allocate (and so change it) runs.
inline std::unexpected<Error> call_failed(std::string_view operation, std::string_view name,
                                          int err) {
  std::string what(operation);
  what += ' ';
  what += name;
  return std::unexpected(system_error(std::move(what), err));
}

}  // namespace brimtrace
