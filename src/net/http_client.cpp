#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

namespace brimtrace {

void ensure_curl_initialized() {
  static std::once_flag once;
  // curl_global_init is not thread-safe itself; every user of libcurl goes through here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// What one transfer collects while it runs.
struct Transfer {
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> headers_done;
  long status = 0;
  std::chrono::milliseconds timeout{};
  std::string body;
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first blank.
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      transfer.status = std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    }
  } else if ((line == "\r\n" || line == "\n") && transfer.status >= 200) {
    // End of the final header block: from here on the body's own bound applies.
    transfer.headers_done = Clock::now();
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer.body.size() + bytes > HttpClient::kMaxBodyBytes) {
    transfer.too_large = true;
    return 0;  // stops the transfer
  }
  transfer.body.append(data, bytes);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  Clock::time_point phase_start = transfer.headers_done.value_or(transfer.started);
  return Clock::now() - phase_start > transfer.timeout ? 1 : 0;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> owned(text);
  return owned.get();
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Result<void> require_secure_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return fail("curl_url failed");
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("not a usable URL");
  }
  std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  std::string host = url_part(parsed.get(), CURLUPART_HOST);
  if (scheme == "https" || (scheme == "http" && is_loopback_host(host))) return {};
  return fail("refused " + scheme + " to " + host + ": only https may leave this machine");
}

void HttpClient::CurlDeleter::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpClient> HttpClient::create(std::chrono::milliseconds timeout) {
  ensure_curl_initialized();
  Handle handle(curl_easy_init());
  if (!handle) return fail("curl_easy_init failed");
  return HttpClient(std::move(handle), timeout);
}

Result<HttpResponse> HttpClient::send_form(const std::string& url, const FormFields& fields,
                                           std::string_view failure) {
  auto client = create();
  if (!client) return fail("create HTTP client", client.error());
  auto sent = client->post_form(url, fields);
  if (!sent) return fail(std::string(failure), sent.error());
  return sent;
}

Result<HttpResponse> HttpClient::post_form(const std::string& url, const FormFields& fields) {
  CURL* curl = static_cast<CURL*>(handle_.get());
  std::string body;
  for (const auto& [name, value] : fields) {
    std::unique_ptr<char, CurlStringDeleter> key(
        curl_easy_escape(curl, name.data(), static_cast<int>(name.size())));
    std::unique_ptr<char, CurlStringDeleter> val(
        curl_easy_escape(curl, value.data(), static_cast<int>(value.size())));
    if (!key || !val) return fail("encode form field " + name);
    if (!body.empty()) body += '&';
    body += key.get();
    body += '=';
    body += val.get();
  }
  return post(url, body, {"Content-Type: application/x-www-form-urlencoded"});
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view json,
                                           const std::optional<std::string>& bearer) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
  return post(url, json, headers);
}

Result<HttpResponse> HttpClient::post(const std::string& url, std::string_view body,
                                      const std::vector<std::string>& headers) {
  if (auto secure = require_secure_url(url); !secure) return std::unexpected(secure.error());
  CURL* curl = static_cast<CURL*>(handle_.get());
  // Options do not carry over between requests; the connection cache does.
  curl_easy_reset(curl);

  HeaderList list;
  auto add_header = [&list](const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const std::string& header : headers) {
    if (!add_header(header.c_str())) return fail("build request headers");
  }
  // libcurl would add these on its own; the server needs neither.
  if (!add_header("Accept:") || !add_header("Expect:")) return fail("build request headers");

  Transfer transfer;
  transfer.timeout = timeout_;
  char error_text[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(timeout_.count());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Backstop for both phases together; the progress callback enforces each phase.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2 * timeout_ms + 1000);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(transfer.body)};
  }
  if (transfer.headers_done) {
    // The answer arrived but its body did not: an unreadable body counts as empty.
    return HttpResponse{transfer.status, std::string()};
  }
  std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return fail("HTTP request failed", Error(reason));
}

}  // namespace brimtrace
