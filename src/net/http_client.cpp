#include "net/http_client.h"

#include <curl/curl.h>

#include <exception>

#include "base/host_address.h"
#include "base/text.h"

namespace brimtrace {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up, done once for the whole program before the first handle. A static
// local is initialised exactly once even when threads race to it.
CURLcode curl_global_status() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  return status;
}

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  return CurlText(text).get();
}

// A URL as libcurl parsed it. The same parse decides the rule and drives the request, so the
// host that was checked is the host that is reached.
struct Target {
  UrlHandle url;
  std::string scheme{};
  std::string host{};
  // For messages and the log: no user name, password, query or fragment.
  std::string address{};
};

Result<Target> parse_target(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail("curl_url failed");
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return fail("not a usable URL");
  }
  Target target{.url = std::move(url)};
  target.scheme = ascii_lower(url_part(target.url.get(), CURLUPART_SCHEME));
  target.host = url_part(target.url.get(), CURLUPART_HOST);
  UrlHandle shown(curl_url_dup(target.url.get()));
  if (shown) {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT}) {
      curl_url_set(shown.get(), part, nullptr, 0);  // clearing a part cannot fail
    }
    target.address = url_part(shown.get(), CURLUPART_URL);
  }
  return target;
}

Result<void> check_rule(const Target& target) {
  if (is_https_or_local_http(target.scheme, target.host)) return {};
  return fail("refused " + target.scheme + " to " + target.host +
              ": only https may leave this machine");
}

// Why a transfer was ended from this side.
enum class Stop { None, Cancelled, TooLarge, NoAnswer, SlowBody, Stalled, SinkFailed };

// What one transfer collects while it runs. Callbacks run on the calling thread.
struct Transfer {
  CURL* curl = nullptr;
  const HttpOptions* options = nullptr;
  const HttpBodySink* sink = nullptr;
  Clock::time_point started = Clock::now();
  // End of the final answer's headers; reset by each new status line (redirects).
  std::optional<Clock::time_point> headers_done{};
  Clock::time_point last_byte{};
  long status = 0;
  bool body_started = false;
  bool streaming = false;
  uint64_t received = 0;
  std::string body{};
  Stop stop = Stop::None;
  std::string sink_failure{};
};

void start_body(Transfer& transfer) {
  transfer.body_started = true;
  const bool success = transfer.status >= 200 && transfer.status <= 299;
  transfer.streaming = success && transfer.sink->on_chunk != nullptr;
  if (!success || !transfer.sink->on_start) return;
  std::optional<uint64_t> length;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
      declared >= 0) {
    length = static_cast<uint64_t>(declared);
  }
  transfer.sink->on_start(length);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the code follows the first blank. A new answer starts (after a
    // redirect or an interim 1xx): nothing of the previous one counts.
    size_t blank = line.find(' ');
    transfer.status =
        blank == std::string_view::npos
            ? 0
            : std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
    transfer.headers_done.reset();
    transfer.body_started = false;
    transfer.received = 0;
    transfer.body.clear();
  } else if ((line == "\r\n" || line == "\n") && transfer.status >= 200) {
    // From here on the body's bounds apply.
    transfer.headers_done = Clock::now();
    transfer.last_byte = *transfer.headers_done;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer.last_byte = Clock::now();
  try {
    if (!transfer.body_started) start_body(transfer);
    transfer.received += bytes;
    if (transfer.received > transfer.options->max_body_bytes) {
      transfer.stop = Stop::TooLarge;
      return 0;  // ends the transfer
    }
    if (transfer.streaming) {
      transfer.sink->on_chunk(std::string_view(data, bytes));
    } else {
      transfer.body.append(data, bytes);
    }
  } catch (const std::exception& error) {
    // An exception must not unwind through libcurl's C frames: end the transfer instead.
    transfer.stop = Stop::SinkFailed;
    transfer.sink_failure = error.what();
    return 0;
  }
  return bytes;
}

// libcurl calls this often while bytes move and about once a second while none do; non-zero
// ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const HttpOptions& options = *transfer.options;
  const Clock::time_point now = Clock::now();
  if (options.cancel != nullptr && options.cancel->load()) {
    transfer.stop = Stop::Cancelled;
  } else if (!transfer.headers_done) {
    if (now - transfer.started > options.timeouts.answer) transfer.stop = Stop::NoAnswer;
  } else if (options.timeouts.body.count() > 0 &&
             now - *transfer.headers_done > options.timeouts.body) {
    transfer.stop = Stop::SlowBody;
  } else if (now - transfer.last_byte > options.timeouts.stall) {
    transfer.stop = Stop::Stalled;
  }
  return transfer.stop == Stop::None ? 0 : 1;
}

std::string stop_reason(const Transfer& transfer, CURLcode code, const char* error_text) {
  const HttpOptions& options = *transfer.options;
  switch (transfer.stop) {
    case Stop::Cancelled:
      return "cancelled";
    case Stop::TooLarge:
      return "answer is larger than " + std::to_string(options.max_body_bytes) + " bytes";
    case Stop::NoAnswer:
      return "no answer within " + duration_text(options.timeouts.answer);
    case Stop::SlowBody:
      return "answer body not complete within " + duration_text(options.timeouts.body);
    case Stop::Stalled:
      return "answer body stalled for " + duration_text(options.timeouts.stall);
    case Stop::SinkFailed:
      return "receiving the answer failed: " + transfer.sink_failure;
    case Stop::None:
      break;
  }
  return error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
}

}  // namespace

Result<void> require_secure_url(std::string_view url) {
  Target target = TRY(parse_target(url));
  return check_rule(target);
}

struct HttpClient::Request {
  const char* method;
  const std::string& url;
  std::string_view body;
  std::vector<std::string> headers;
  const HttpBodySink& sink;
};

void HttpClient::EasyDeleter::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpClient> HttpClient::create(HttpOptions options) {
  if (CURLcode status = curl_global_status(); status != CURLE_OK) {
    return fail("initialise libcurl", Error(curl_easy_strerror(status)));
  }
  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("curl_easy_init failed");
  return HttpClient(std::move(handle), options);
}

Result<HttpResponse> HttpClient::get(const std::string& url, const HttpBodySink& sink) {
  std::vector<std::string> headers;
  if (options_.bypass_caches) headers.push_back("Cache-Control: no-cache");
  return perform({"GET", url, {}, std::move(headers), sink});
}

Result<HttpResponse> HttpClient::post_form(const std::string& url, const FormFields& fields) {
  CURL* curl = static_cast<CURL*>(handle_.get());
  std::string body;
  for (const auto& [name, value] : fields) {
    CurlText key(curl_easy_escape(curl, name.data(), static_cast<int>(name.size())));
    CurlText val(curl_easy_escape(curl, value.data(), static_cast<int>(value.size())));
    if (!key || !val) return fail("encode form field " + name);
    if (!body.empty()) body += '&';
    body += key.get();
    body += '=';
    body += val.get();
  }
  return perform({"POST", url, body, {"Content-Type: application/x-www-form-urlencoded"}, {}});
}

Result<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view json,
                                           const std::optional<std::string>& bearer) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (bearer) headers.push_back("Authorization: Bearer " + *bearer);
  return perform({"POST", url, json, std::move(headers), {}});
}

Result<HttpResponse> HttpClient::perform(const Request& request) {
  auto target = parse_target(request.url);
  // Names what was asked of whom in every error below.
  const std::string what =
      std::string(request.method) + " " + (target ? target->address : "\"" + request.url + "\"");
  if (!target) return fail(what, target.error());
  TRY_CONTEXT(check_rule(*target), what);
  if (options_.cancel != nullptr && options_.cancel->load()) {
    return fail(what, Error("cancelled"));
  }

  CURL* curl = static_cast<CURL*>(handle_.get());
  // Options do not carry over between requests; the connection cache does.
  curl_easy_reset(curl);

  HeaderList headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    // The first entry starts the list; later ones join it behind the same head.
    if (!headers) headers.reset(grown);
    return true;
  };
  // libcurl would add "Accept" and "Expect" on its own; no server here needs either.
  std::vector<std::string> lines = request.headers;
  lines.insert(lines.end(), {"Accept:", "Expect:"});
  for (const std::string& line : lines) {
    if (!add_header(line)) return fail(what, Error("build request headers"));
  }

  HttpBodySink no_sink;
  Transfer transfer{
      .curl = curl,
      .options = &options_,
      .sink = request.sink.on_chunk || request.sink.on_start ? &request.sink : &no_sink};
  char error_text[CURL_ERROR_SIZE] = {};
  const HttpTimeouts& timeouts = options_.timeouts;

  curl_easy_setopt(curl, CURLOPT_CURLU, target->url.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  // A proxy would carry plain http off this machine.
  if (is_loopback_host(target->host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (std::string_view(request.method) == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.answer.count()));
  // libcurl's own bound on the whole request, exact where the progress checks are coarse.
  if (timeouts.body.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>((timeouts.answer + timeouts.body).count()));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.stop == Stop::Cancelled || (options_.cancel != nullptr && options_.cancel->load())) {
    return fail(what, Error("cancelled"));
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.status = status;
    // An empty body never reached the write callback.
    if (!transfer.body_started) start_body(transfer);
    return HttpResponse{status, std::move(transfer.body)};
  }

  std::string reason = stop_reason(transfer, code, error_text);
  // A redirect that could not be followed leaves no answer to give.
  const bool redirected =
      options_.follow_redirects && transfer.status >= 300 && transfer.status <= 399;
  if (transfer.headers_done && !redirected) {
    return HttpResponse{transfer.status, std::string(),
                        Error("read the answer body of " + what, Error(std::move(reason)))};
  }
  return fail(what, Error(std::move(reason)));
}

}  // namespace brimtrace
