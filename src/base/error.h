#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brimtrace {

// One short message, optionally wrapping the failure underneath it. Only the outermost message
// reaches the user; the chain below it is kept for the log and for whoever debugs.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string context, Error cause)
      : message_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error: for a system failure, the system's own text ("Connection refused").
  const Error& root() const;

  // The message with every cause appended ("a: b: c"), for logs and test failure output.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or the Error that prevented it. Ignoring one is a warning: a failure must be returned,
// handled or logged.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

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
// A failed system call, named with what it was doing and on what: "open /x/config.tmp" wrapping
// "Permission denied".
Error system_error(std::string operation, int err);

// `error` under its own root's text: for where the caller must see only the system's text
// ("Is a directory") but the log keeps the whole story
// ("Is a directory: open /x/config.tmp: Is a directory").
Error root_text_outermost(Error error);

}  // namespace brimtrace

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// Like TRY, but the error returned is wrapped in the context phrase `context`.
#define TRY_CONTEXT(expr, context)                                                           \
  ({                                                                                         \
    auto&& try_result_ = (expr);                                                             \
    if (!try_result_)                                                                        \
      return std::unexpected(::brimtrace::Error((context), std::move(try_result_).error())); \
    std::move(try_result_).value();                                                          \
  })
