/*
 * Downloads one address over a fresh libcurl handle and hands the body to the caller's handlers
 * piece by piece, without collecting it. The address is checked first, then the options are set,
 * and curl_easy_perform blocks while it calls back into the functions here. A Transfer on the
 * stack carries the state between those callbacks and the waiting function, which reads it
 * afterwards to tell an exceeded limit or a short body from curl's own errors.
 */
#include "net/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "net/http_client.h"

namespace brimtrace {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpBodyHandlers* handlers = nullptr;
  uint64_t max_bytes = 0;
  bool started = false;
  bool success_status = false;
  std::optional<uint64_t> content_length{};
  uint64_t received = 0;
  bool too_large = false;
};

// Runs at most once per transfer: from on_body at the first piece, or from http_get after a 2xx
// answer whose body was empty.
void start(Transfer& transfer) {
  transfer.started = true;
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.success_status = status >= 200 && status <= 299;
  if (!transfer.success_status) return;
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    transfer.content_length = static_cast<uint64_t>(length);
  }
  if (transfer.handlers->on_start) transfer.handlers->on_start(transfer.content_length);
}

// curl ends the transfer unless the return value equals the bytes it offered, so a dropped error
// page still reports its full size.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!transfer.started) start(transfer);
  if (!transfer.success_status) return bytes;  // an error page: read and dropped
  transfer.received += bytes;
  // Checked before the handler runs, so it never sees bytes past the limit: with a limit of 10 and
  // two pieces of 6, the first is passed on and the second, reaching 12, is dropped whole. A limit
  // of zero means none.
  if (transfer.max_bytes != 0 && transfer.received > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;  // stops the transfer
  }
  if (transfer.handlers->on_chunk) transfer.handlers->on_chunk(std::string_view(data, bytes));
  return bytes;
}

// curl calls this about once a second even on an idle connection; non-zero ends the transfer.
int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_update_url_allowed(std::string_view url) {
  if (starts_with_lower(url, "https://")) return true;
  if (!starts_with_lower(url, "http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  std::string_view rest = authority.substr(host.size());
  if (!rest.empty() && !rest.starts_with(':')) return false;
  return host == "127.0.0.1" || host == "[::1]" ||
         (host.size() == 9 && starts_with_lower(host, "localhost"));
}

Result<long> http_get(const std::string& url, const HttpGetLimits& limits,
                      const HttpBodyHandlers& handlers) {
  ensure_curl_initialized();
  if (!is_update_url_allowed(url)) return fail("address is not https: " + url);
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("curl_easy_init failed");
  CURL* curl = handle.get();

  std::unique_ptr<curl_slist, CurlListDeleter> headers(
      curl_slist_append(nullptr, "Cache-Control: no-cache"));
  if (!headers) return fail("build request headers");

  Transfer transfer{.curl = curl, .handlers = &handlers, .max_bytes = limits.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // is_update_url_allowed sees only the first address. This covers the redirects, so one to plain
  // http fails even when it points to this machine.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl takes whole seconds here and zero would switch the check off: 2500 ms becomes 2, and
  // anything below a second becomes 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, limits.stall_timeout.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  if (limits.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, limits.cancel);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode code = curl_easy_perform(curl);
  // Asked before `code`, because curl reports a cancel or an exceeded limit only as a failed
  // callback. A flag set just as the transfer finishes also gives "cancelled".
  if (limits.cancel != nullptr && limits.cancel->load()) return fail("cancelled");
  if (transfer.too_large) {
    return fail("answer is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
  }
  if (code != CURLE_OK) return fail(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status <= 299;
  // An empty body never reached the write callback.
  if (success && !transfer.started) start(transfer);
  if (success && transfer.content_length && transfer.received != *transfer.content_length) {
    return fail("answer ended after " + std::to_string(transfer.received) + " of " +
                std::to_string(*transfer.content_length) + " bytes");
  }
  return status;
}

}  // namespace brimtrace
