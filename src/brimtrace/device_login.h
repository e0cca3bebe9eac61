#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "base/error.h"
#include "model/records.h"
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

// Passes a 2xx answer on; anything else becomes "{context} failed with {status}{detail}", where
// detail is ": " and the body text when there is one.
Result<HttpResponse> ensure_success(HttpResponse response, std::string_view context);

// Starts a device login: asks for a device code and signs the device out at once.
Result<LoginStart> begin_login(SharedState& shared);
// Asks the token endpoint once about the login in progress.
Result<LoginPoll> poll_login(SharedState& shared);

}  // namespace brimtrace
