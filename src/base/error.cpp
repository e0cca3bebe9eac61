/*
 * Walks chains of wrapped errors from the outermost inwards and builds errors from errno values. A
 * system failure given an operation becomes two links, the operation outside and the system's text
 * as its cause, which is where root() ends.
 */
#include "base/error.h"

#include <cstring>

namespace brimtrace {

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message();
  }
  return text;
}

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text;
}

Error system_error(int err) { return Error(errno_text(err)); }

Error system_error(std::string operation, int err) {
  return Error(std::move(operation), Error(errno_text(err)));
}

Error root_text_outermost(Error error) {
  // Copied before the move below, because root() returns a reference into `error` or its chain.
  std::string text = error.root().message();
  if (error.cause() == nullptr) return error;
  return Error(std::move(text), std::move(error));
}

}  // namespace brimtrace
