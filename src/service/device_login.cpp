/*
 * Signs the device in through the OAuth device flow and holds the HTTP, decoding and error-text
 * helpers that the scan upload shares. A login begins by storing a device code in the shared auth
 * state; each later poll sends that code to the token endpoint once, and a success replaces it
 * with tokens. Both steps take one snapshot of the service settings and write back under its
 * generation, so an answer that arrives after a settings change is not stored. Polling therefore
 * needs a begun login first.
 */
#include "service/device_login.h"

#include <chrono>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace {

constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Every request and decoding step comes before the store, so a failure in any of them leaves the
// present sign-in untouched.
Result<LoginStart> begin_login_steps(SharedState& shared, const HttpTimeouts& timeouts) {
  const ServiceSettings service = shared.service_settings();
  const AppConfig& config = service.config;

  HttpResponse sent =
      TRY(send_form(device_authorization_url(config), {{"client_id", config.clientId}}, timeouts,
                    "request Keycloak device code"));
  HttpResponse answer = TRY(ensure_success(std::move(sent), "device authorization"));
  // The view points into `answer`, which must stay alive until decoding is done.
  std::string_view body = TRY_CONTEXT(answer_body(answer), "decode device authorization response");
  DeviceCodeResponse decoded =
      TRY_CONTEXT(decode_device_code_response(body), "decode device authorization response");

  // Starting a login signs the device out at once, whether or not this login completes.
  const bool stored = shared.update_auth_for(service.generation, [&](AuthState& auth) {
    auth = AuthState{};
    auth.device_code = std::move(decoded.device_code);
    return true;
  });
  if (!stored) return fail(kServiceChangedError);

  // The device code is left out of what the caller gets; it stays in the shared state for
  // poll_login_steps.
  LoginStart start;
  start.userCode = std::move(decoded.user_code);
  start.verificationUri = std::move(decoded.verification_uri);
  start.verificationUriComplete = std::move(decoded.verification_uri_complete);
  start.expiresIn = decoded.expires_in;
  start.interval = decoded.interval;
  return start;
}

Result<LoginPoll> poll_login_steps(SharedState& shared, const HttpTimeouts& timeouts) {
  const ServiceSettings service = shared.service_settings();
  const AppConfig& config = service.config;
  std::optional<AuthState> current = shared.auth_for(service.generation);
  if (!current) return fail(kServiceChangedError);
  // Kept as sent, so that the store below can tell whether the same login is still in progress.
  const std::optional<std::string> device_code = current->device_code;
  if (!device_code) return fail("no device login is active");

  HttpResponse sent = TRY(send_form(token_url(config),
                                    {{"client_id", config.clientId},
                                     {"grant_type", kDeviceCodeGrant},
                                     {"device_code", *device_code}},
                                    timeouts, "poll Keycloak device login"));

  if (sent.success()) {
    std::string_view body = TRY_CONTEXT(answer_body(sent), "decode token response");
    TokenResponse tokens = TRY_CONTEXT(decode_token_response(body), "decode token response");
    const uint64_t expires_at = expiry_after(unix_now(), tokens.expires_in);
    // Only the login this poll asked about, under the service it asked: a begin_login or a
    // settings change meanwhile must not be undone by a late answer.
    bool replaced = false;
    // A refused store has two causes: `replaced` is set only when the device code differs, and
    // otherwise the refusal is reported as a settings change.
    const bool stored = shared.update_auth_for(service.generation, [&](AuthState& auth) {
      if (auth.device_code != device_code) {
        replaced = true;
        return false;
      }
      // The reset also drops the used device code, so a further poll reports that no login is
      // active.
      auth = AuthState{};
      auth.access_token = std::move(tokens.access_token);
      auth.refresh_token = std::move(tokens.refresh_token);
      auth.expires_at = expires_at;
      return true;
    });
    if (!stored) return fail(replaced ? kLoginReplacedError : kServiceChangedError);
    return LoginPoll::Authorized;
  }

  // ensure_success is not used here, because a login still waiting for the user is also answered
  // with an error status. Without a readable error code the status stands in: a 502 with an HTML
  // body becomes "http_502" and ends in the failure below.
  std::optional<std::string> code = decode_oauth_error(sent.body);
  if (!code) code = "http_" + std::to_string(sent.status);
  // The device code stays set in every case below, so the next poll asks again.
  if (*code == "authorization_pending" || *code == "slow_down") return LoginPoll::Pending;
  if (*code == "expired_token") return LoginPoll::Expired;
  if (*code == "access_denied") return LoginPoll::Denied;
  return fail(bounded_server_text(*code));
}

}  // namespace

Result<DeviceCodeResponse> decode_device_code_response(std::string_view body) {
  ordered_json object = TRY(parse_json_object(body));
  DeviceCodeResponse decoded;
  decoded.device_code = TRY(required_text(object, "device_code"));
  decoded.user_code = TRY(required_text(object, "user_code"));
  decoded.verification_uri = TRY(required_text(object, "verification_uri"));
  decoded.verification_uri_complete = TRY(optional_text(object, "verification_uri_complete"));
  decoded.expires_in = TRY(required_count(object, "expires_in"));
  // The device flow prescribes 5 seconds between polls when the server names no interval.
  decoded.interval = TRY(optional_count(object, "interval")).value_or(5);
  return decoded;
}

// The refresh token may be absent; the upload's token refresh then keeps the one it already has.
Result<TokenResponse> decode_token_response(std::string_view body) {
  ordered_json object = TRY(parse_json_object(body));
  TokenResponse decoded;
  decoded.access_token = TRY(required_text(object, "access_token"));
  decoded.refresh_token = TRY(optional_text(object, "refresh_token"));
  decoded.expires_in = TRY(required_count(object, "expires_in"));
  return decoded;
}

std::optional<std::string> decode_oauth_error(std::string_view body) {
  auto object = parse_json_object(body);
  if (!object) return std::nullopt;
  auto code = required_text(*object, "error");
  if (!code) return std::nullopt;
  return *code;
}

// "a/b//" gives "a/b", so the paths appended by callers never follow a double slash; "//" gives an
// empty text.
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
  // A negative count must be caught before the cast, which would turn it into a huge time.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

uint64_t expiry_after(uint64_t now, uint64_t lifetime) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Comparing with the room left avoids the overflow itself: with `now` at kMax - 10, a lifetime
  // of 20 exceeds 10 and gives kMax.
  return lifetime > kMax - now ? kMax : now + lifetime;
}

namespace {

// Covers the Arabic letter mark, the two direction marks, the embeddings and overrides, and the
// isolates.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string bounded_server_text(std::string_view bytes) {
  std::string text;
  size_t characters = 0;
  bool line_break = false;  // shown as one space, and only between two kept characters
  while (!bytes.empty()) {
    const Utf8Char next = decode_utf8(bytes);
    const char32_t c = next.code_point.value_or(U'\uFFFD');
    if (c == '\n' || c == '\r' || c == '\t') {
      line_break = true;
    } else if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c))) {
      // A pending break costs one more character, paid only when a kept one follows: "a\r\n\tb"
      // becomes "a b", and breaks at either end vanish.
      const size_t needed = line_break && !text.empty() ? 2 : 1;
      // With 299 characters kept, a break plus a letter would make 301, so the text is cut there.
      // The "…" is not counted.
      if (characters + needed > kServerTextLimit) {
        text += "…";
        break;
      }
      if (needed == 2) text += ' ';
      append_utf8(c, text);
      characters += needed;
      line_break = false;
    }
    bytes.remove_prefix(next.length);
  }
  return text;
}

// A 2xx answer whose body could not be read passes here; answer_body reports that, so callers need
// both.
Result<HttpResponse> ensure_success(HttpResponse response, std::string_view context) {
  if (response.success()) return response;
  std::string text = bounded_server_text(response.body);
  std::string message = std::string(context) + " failed with " + std::to_string(response.status);
  if (!text.empty()) message += ": " + text;
  if (response.body_error) return fail(std::move(message), *response.body_error);
  return fail(std::move(message));
}

// An answer with an error status still counts as delivered and is returned; poll_login_steps
// relies on this.
Result<HttpResponse> send_form(const std::string& url, const FormFields& fields,
                               const HttpTimeouts& timeouts, std::string_view failure) {
  HttpClient client = TRY_CONTEXT(HttpClient::create({.timeouts = timeouts}), "create HTTP client");
  return TRY_CONTEXT(client.post_form(url, fields), std::string(failure));
}

// The result refers to the response's own body, so the response must outlive it.
Result<std::string_view> answer_body(const HttpResponse& response) {
  if (response.body_error) return std::unexpected(*response.body_error);
  return std::string_view(response.body);
}

Result<LoginStart> begin_login(SharedState& shared, const HttpTimeouts& timeouts) {
  auto start = begin_login_steps(shared, timeouts);
  if (start) {
    log_info("device login started; waiting for the user to confirm the code");
  } else {
    log_warning("device login could not start", start.error());
  }
  return start;
}

Result<LoginPoll> poll_login(SharedState& shared, const HttpTimeouts& timeouts) {
  auto poll = poll_login_steps(shared, timeouts);
  if (!poll) {
    log_warning("device login poll failed", poll.error());
  } else if (*poll != LoginPoll::Pending) {
    log_info(std::string("device login ") + to_wire(*poll));
  }
  return poll;
}

}  // namespace brimtrace
