#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// One answer from a server. When the status line and headers arrived but the body did not (too
// large, cut off, or too slow), `body` is empty: callers treat an unreadable body as an empty one.
struct HttpResponse {
  long status = 0;
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// libcurl's one-time global set-up, shared by every part of the program that uses libcurl.
void ensure_curl_initialized();

// Tokens travel in these requests, so plain http is allowed only to this machine (127.0.0.0/8,
// ::1, localhost); everything else must be https. A URL that does not parse fails too.
Result<void> require_secure_url(const std::string& url);

// Blocking HTTP(S) POSTs over one libcurl handle. Certificates are checked the platform's usual
// way; nothing here can turn that off. The only headers added are those the body type needs
// (and the bearer header when one is given).
class HttpClient {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  // Answers larger than this are not read: every answer the program expects is far smaller.
  static constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

  // Waiting for an answer is bounded by `timeout`, and reading its body is bounded again by
  // `timeout`.
  static Result<HttpClient> create(std::chrono::milliseconds timeout = kTimeout);
  // One form POST on a fresh client: "create HTTP client" when none can be built, `failure`
  // when the request is not delivered.
  static Result<HttpResponse> send_form(const std::string& url, const FormFields& fields,
                                        std::string_view failure);

  // Fields go in the given order, URL-encoded, as application/x-www-form-urlencoded.
  Result<HttpResponse> post_form(const std::string& url, const FormFields& fields);
  // `bearer` becomes "Authorization: Bearer <token>" when given.
  Result<HttpResponse> post_json(const std::string& url, std::string_view json,
                                 const std::optional<std::string>& bearer);

 private:
  struct CurlDeleter {
    void operator()(void* handle) const;
  };
  using Handle = std::unique_ptr<void, CurlDeleter>;

  HttpClient(Handle handle, std::chrono::milliseconds timeout)
      : handle_(std::move(handle)), timeout_(timeout) {}

  Result<HttpResponse> post(const std::string& url, std::string_view body,
                            const std::vector<std::string>& headers);

  Handle handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace brimtrace
