#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace brimtrace {

// One short message, optionally wrapping the failure underneath it. Only the outermost message
// reaches the user; the chain below it is kept for whoever debugs.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string context, Error cause)
      : message_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The message with every cause appended ("a: b: c"), for logs and test failure output.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string context, Error cause) {
  return std::unexpected(Error(std::move(context), std::move(cause)));
}

// The operating system's text for an errno value ("Connection refused").
std::string errno_text(int err);
// An Error carrying the system's text for errno value `err`.
Error system_error(int err);

}  // namespace brimtrace
