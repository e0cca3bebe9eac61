#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// Time limits of one request. Production keeps the defaults; tests shorten them.
struct HttpTimeouts {
  // From the start until the status line and headers of the answer have arrived, connecting
  // and the TLS handshake included.
  std::chrono::milliseconds answer{15000};
  // From the headers until the last byte of the body. Zero leaves the total unbounded (a large
  // download), where `stall` still ends a body that stops moving.
  std::chrono::milliseconds body{15000};
  // Ends a body that moves no byte for this long.
  std::chrono::milliseconds stall{15000};
};

// One answer from a server.
struct HttpResponse {
  long status = 0;
  // Empty when the body went to an HttpBodySink, or could not be read (see `body_error`).
  std::string body;
  // Set when the status line and headers arrived but the body did not (larger than the limit,
  // cut off, too slow): why. `body` is then empty.
  std::optional<Error> body_error{};

  bool success() const { return status >= 200 && status <= 299; }
};

// Receives the body of a successful (2xx) answer as it arrives, instead of the response
// collecting it: `on_start` once, with the declared length when the server sent one (also for
// an empty body), then `on_chunk` for every piece.
struct HttpBodySink {
  std::function<void(std::optional<uint64_t> content_length)> on_start{};
  std::function<void(std::string_view chunk)> on_chunk{};
};

// What every request of one client keeps to.
struct HttpOptions {
  HttpTimeouts timeouts{};
  // Bodies larger than this are not read: every answer the service client expects is far
  // smaller. Counts bytes passed to a sink too.
  uint64_t max_body_bytes = 4 * 1024 * 1024;
  // Follows up to 5 redirects, each only to https. Off, a 3xx answer is the answer.
  bool follow_redirects = false;
  // Asks caches on the way for a fresh answer ("Cache-Control: no-cache").
  bool bypass_caches = false;
  // When set and true, a request ends soon (within about a second, also while no byte
  // arrives) with the error "cancelled". Any thread may set it.
  const std::atomic<bool>* cancel = nullptr;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// The one rule for where requests may go. Tokens and update files travel in them, so plain http
// is allowed only to this machine (a host in 127.0.0.0/8, [::1], or "localhost"), where no
// network path can read or change them; everything else must be https. A URL that does not
// parse is refused too. The error names the refused scheme and host.
Result<void> require_secure_url(std::string_view url);

// Blocking HTTP(S) requests over one libcurl handle, which keeps its connections between
// requests. Certificates are checked the platform's usual way and nothing here can turn that
// off; plain http to this machine never goes through a proxy. The only headers added are those
// the body needs (and the bearer header when one is given). One thread at a time.
//
// A request that gets no answer fails with an error naming the method and the address
// ("POST https://host/path") and, beneath it, the reason. An answer whose body cannot be read
// is still an answer: see HttpResponse::body_error.
class HttpClient {
 public:
  static Result<HttpClient> create(HttpOptions options = {});

  // The success body goes to `sink` when it has an on_chunk handler.
  Result<HttpResponse> get(const std::string& url, const HttpBodySink& sink = {});
  // Fields go in the given order, URL-encoded, as application/x-www-form-urlencoded.
  Result<HttpResponse> post_form(const std::string& url, const FormFields& fields);
  // `bearer` becomes "Authorization: Bearer <token>" when given.
  Result<HttpResponse> post_json(const std::string& url, std::string_view json,
                                 const std::optional<std::string>& bearer);

 private:
  struct EasyDeleter {
    void operator()(void* handle) const;
  };
  using EasyHandle = std::unique_ptr<void, EasyDeleter>;
  struct Request;

  HttpClient(EasyHandle handle, HttpOptions options)
      : handle_(std::move(handle)), options_(options) {}

  Result<HttpResponse> perform(const Request& request);

  EasyHandle handle_;
  HttpOptions options_;
};

}  // namespace brimtrace
