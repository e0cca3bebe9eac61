#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/json_forms.h"
#include "model/records.h"
#include "net/http_client.h"
#include "state/shared_state.h"

namespace brimtrace {

// The identity server's device authorization answer.
struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 0;
  uint64_t interval = 5;
};

// The token endpoint's success answer (device-code and refresh grants alike).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
};

// Wire decoding: unknown keys are ignored; a required key that is missing or of the wrong JSON
// type fails. The errors never quote the body, which may hold secrets.
Result<DeviceCodeResponse> decode_device_code_response(std::string_view body);
Result<TokenResponse> decode_token_response(std::string_view body);
// The `error` member of an OAuth error answer, when the body is one.
std::optional<std::string> decode_oauth_error(std::string_view body);

// The setting with every trailing "/" removed; nothing else is touched.
std::string without_trailing_slashes(std::string_view url);
std::string device_authorization_url(const AppConfig& config);
std::string token_url(const AppConfig& config);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
uint64_t unix_now();
// now + lifetime, saturating instead of wrapping.
uint64_t expiry_after(uint64_t now, uint64_t lifetime);

// The most characters of a server's answer that an error text carries.
inline constexpr size_t kServerTextLimit = 300;

// A server's text made fit for an error shown on the page and written to the journal: ill-formed
// UTF-8 replaced, line breaks and tabs turned into spaces, other control characters and the
// bidirectional formatting characters (which can make a text read as something else) removed,
// and at most kServerTextLimit characters kept ("…" marks a cut).
std::string bounded_server_text(std::string_view bytes);

// Passes a 2xx answer on; anything else becomes "{context} failed with {status}{detail}", where
// detail is ": " and the body's bounded_server_text when there is one (a body that could not be
// read counts as empty, and why is kept as the cause).
Result<HttpResponse> ensure_success(HttpResponse response, std::string_view context);

// One form POST on a fresh client: "create HTTP client" when none can be built, `failure` when
// the request is not delivered.
Result<HttpResponse> send_form(const std::string& url, const FormFields& fields,
                               const HttpTimeouts& timeouts, std::string_view failure);

// The answer's body, or why it could not be read.
Result<std::string_view> answer_body(const HttpResponse& response);

// What a login, refresh, registration or upload says when the service settings changed while it
// waited for an answer: it stored nothing and sends nothing more.
inline constexpr const char* kServiceChangedError =
    "the BrimTrace service settings changed meanwhile; nothing was kept";
// What a poll says whose login was replaced by a newer one (or ended) while it waited.
inline constexpr const char* kLoginReplacedError = "this device login was replaced or ended";

// Starts a device login: asks for a device code and signs the device out at once.
Result<LoginStart> begin_login(SharedState& shared, const HttpTimeouts& timeouts = {});
// Asks the token endpoint once about the login in progress.
Result<LoginPoll> poll_login(SharedState& shared, const HttpTimeouts& timeouts = {});

}  // namespace brimtrace
