#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

struct HttpGetLimits {
  std::chrono::milliseconds connect_timeout{15000};
  // Ends a transfer that moves no byte for this long; a large file may take longer in total.
  std::chrono::milliseconds stall_timeout{15000};
  // Bound on the whole request; zero for none.
  std::chrono::milliseconds total_timeout{0};
  uint64_t max_body_bytes = 0;
  // When set and true, the transfer ends within about a second, also while no byte arrives.
  const std::atomic<bool>* cancel = nullptr;
};

// Called once before the first byte of a successful (2xx) answer's body, with its declared
// length when the server sent one, then for every piece of the body as it arrives.
struct HttpBodyHandlers {
  std::function<void(std::optional<uint64_t> content_length)> on_start{};
  std::function<void(std::string_view chunk)> on_chunk{};
};

// Whether updates may be fetched from `url`: https anywhere, plain http only to this machine
// (127.0.0.1, [::1], localhost), where no network path can tamper with it.
bool is_update_url_allowed(std::string_view url);

// Blocking GET of an address that `is_update_url_allowed` accepts (redirects followed, to https
// only), bypassing caches on the way. Answers the final status; the body of a non-success answer
// is not passed on. A transfer that ends before the declared length, or exceeds
// `max_body_bytes`, fails.
Result<long> http_get(const std::string& url, const HttpGetLimits& limits,
                      const HttpBodyHandlers& handlers);

}  // namespace brimtrace
