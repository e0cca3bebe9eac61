/*
 * Signs a device in through the OAuth device flow and holds the token helpers that the scan upload
 * also uses. begin_login requests a device code and stores it in the shared auth state, and
 * poll_login later reads it from there and trades it for tokens, so a poll without an earlier
 * begin_login fails. Answers pass through the decode functions, which check fields one by one and
 * report the first that is wrong. A failed request or an answer that cannot be decoded returns
 * before set_auth, so the stored auth state stays as it was.
 */
#include "brimtrace/device_login.h"

#include <chrono>
#include <limits>

#include "base/text.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Requires an object at the top level, so the field readers below can call find and compare with
// end() without checking the type again.
Result<ordered_json> parse_object(std::string_view body) {
  auto value = parse_json_strict(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return fail("not a JSON object");
  return value;
}

// The error names the key and leaves out the value, since these fields include tokens and device
// codes.
Result<std::string> required_string(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing ") + key);
  if (!it->is_string()) return fail(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// Absent and null both mean "none".
Result<std::optional<std::string>> optional_string(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  // Two layers are returned: the outer Result fails on a wrong type, while an empty inner optional
  // is a success that means the field was not given.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(key) + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<uint64_t>> optional_count(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<uint64_t>();
  // The JSON library stores 5 as unsigned, but -1 as signed and 5.0 as floating point, so both of
  // those are refused instead of being converted.
  if (!it->is_number_unsigned()) return fail(std::string(key) + " is not an unsigned integer");
  return std::optional<uint64_t>(it->get<uint64_t>());
}

Result<uint64_t> required_count(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing ") + key);
  if (!it->is_number_unsigned()) return fail(std::string(key) + " is not an unsigned integer");
  return it->get<uint64_t>();
}

}  // namespace

Result<DeviceCodeResponse> decode_device_code_response(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto device_code = required_string(*object, "device_code");
  if (!device_code) return std::unexpected(device_code.error());
  auto user_code = required_string(*object, "user_code");
  if (!user_code) return std::unexpected(user_code.error());
  auto verification_uri = required_string(*object, "verification_uri");
  if (!verification_uri) return std::unexpected(verification_uri.error());
  auto complete = optional_string(*object, "verification_uri_complete");
  if (!complete) return std::unexpected(complete.error());
  auto expires_in = required_count(*object, "expires_in");
  if (!expires_in) return std::unexpected(expires_in.error());
  auto interval = optional_count(*object, "interval");
  if (!interval) return std::unexpected(interval.error());
  // Polling every 5 seconds is assumed when the server names no interval. The moves come after all
  // checks, so no field is taken from a half-valid answer.
  return DeviceCodeResponse{
      std::move(*device_code), std::move(*user_code), std::move(*verification_uri),
      std::move(*complete),    *expires_in,           interval->value_or(5)};
}

Result<TokenResponse> decode_token_response(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::unexpected(object.error());
  auto access_token = required_string(*object, "access_token");
  if (!access_token) return std::unexpected(access_token.error());
  auto refresh_token = optional_string(*object, "refresh_token");
  if (!refresh_token) return std::unexpected(refresh_token.error());
  auto expires_in = required_count(*object, "expires_in");
  if (!expires_in) return std::unexpected(expires_in.error());
  return TokenResponse{std::move(*access_token), std::move(*refresh_token), *expires_in};
}

// Every failure collapses to nullopt, because an error answer may come from something other than
// the token endpoint, such as a proxy with an HTML page. poll_login then falls back to the HTTP
// status.
std::optional<std::string> decode_oauth_error(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::nullopt;
  auto code = required_string(*object, "error");
  if (!code) return std::nullopt;
  return *code;
}

// Lets callers append a path that starts with "/" without doubling it: "host/realm//" becomes
// "host/realm". Text made of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string device_authorization_url(const AppConfig& config) {
  return without_trailing_slashes(config.issuer) + "/protocol/openid-connect/auth/device";
}

std::string token_url(const AppConfig& config) {
  return without_trailing_slashes(config.issuer) + "/protocol/openid-connect/token";
}

uint64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

uint64_t expiry_after(uint64_t now, uint64_t lifetime) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The comparison is arranged so that it cannot overflow itself: kMax - now is never negative.
  // With now = 1000 and lifetime = 300 the result is 1300, but with now ten below kMax and a
  // lifetime of 60 it is kMax.
  return lifetime > kMax - now ? kMax : now + lifetime;
}

// Takes the response by value, so a success is handed back without copying the body. With an empty
// body the message ends at the status, as in "token refresh failed with 503".
Result<HttpResponse> ensure_success(HttpResponse response, std::string_view context) {
  if (response.success()) return response;
  // Bytes that are not UTF-8 are shown replaced.
  std::string text = utf8_lossy(response.body);
  std::string message = std::string(context) + " failed with " + std::to_string(response.status);
  if (!text.empty()) message += ": " + text;
  return fail(std::move(message));
}

Result<LoginStart> begin_login(SharedState& shared) {
  // A copy of the settings, so the URL and the client id come from the same state even if the
  // settings change during the request.
  AppConfig config = shared.config();

  auto sent =
      HttpClient::send_form(device_authorization_url(config), {{"client_id", config.clientId}},
                            "request Keycloak device code");
  if (!sent) return std::unexpected(sent.error());
  auto answer = ensure_success(std::move(*sent), "device authorization");
  if (!answer) return std::unexpected(answer.error());

  auto decoded = decode_device_code_response(answer->body);
  if (!decoded) return fail("decode device authorization response", decoded.error());

  // Starting a login signs the device out at once, whether or not this login completes.
  AuthState auth;
  auth.device_code = std::move(decoded->device_code);
  // The new state holds nothing but the device code, which is what drops the old tokens. It is set
  // after decoding, so a failed request leaves an existing sign-in alone.
  shared.set_auth(std::move(auth));

  // The device code is left out of the result: the caller gets what the user needs to see, and
  // poll_login takes the code from the shared state.
  LoginStart start;
  start.userCode = std::move(decoded->user_code);
  start.verificationUri = std::move(decoded->verification_uri);
  start.verificationUriComplete = std::move(decoded->verification_uri_complete);
  start.expiresIn = decoded->expires_in;
  start.interval = decoded->interval;
  return start;
}

Result<LoginPoll> poll_login(SharedState& shared) {
  AppConfig config = shared.config();
  std::optional<std::string> device_code = shared.auth().device_code;
  if (!device_code) return fail("no device login is active");

  auto sent = HttpClient::send_form(token_url(config),
                                    {{"client_id", config.clientId},
                                     {"grant_type", kDeviceCodeGrant},
                                     {"device_code", *device_code}},
                                    "poll Keycloak device login");
  if (!sent) return std::unexpected(sent.error());

  if (sent->success()) {
    auto tokens = decode_token_response(sent->body);
    // The device code is still stored at this point, so a success answer that cannot be read does
    // not end the login by itself.
    if (!tokens) return fail("decode token response", tokens.error());
    AuthState auth;
    auth.access_token = std::move(tokens->access_token);
    auth.refresh_token = std::move(tokens->refresh_token);
    // The server sends a lifetime, which is turned into an absolute time so that later checks can
    // compare it with the clock.
    auth.expires_at = expiry_after(unix_now(), tokens->expires_in);
    // This state has no device code, so the login is over and another poll reports that none is
    // active.
    shared.set_auth(std::move(auth));
    return LoginPoll::Authorized;
  }

  std::optional<std::string> code = decode_oauth_error(sent->body);
  // Gives answers without an OAuth error code a name of their own, for example "http_502", which
  // matches none of the known codes and so ends as a failure.
  if (!code) code = "http_" + std::to_string(sent->status);
  // The device code stays set in every case below, so the next poll asks again.
  if (*code == "authorization_pending" || *code == "slow_down") return LoginPoll::Pending;
  if (*code == "expired_token") return LoginPoll::Expired;
  if (*code == "access_denied") return LoginPoll::Denied;
  return fail(std::move(*code));
}

}  // namespace brimtrace
