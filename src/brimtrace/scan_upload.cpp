/*
 * Uploads queued scans in batches and takes them off the queue once the service acknowledges them.
 * sync_pending runs the steps in a fixed order: get a usable token, register the device if it has
 * no id yet, send one batch, then remove the acknowledged events and save the queue. The token
 * comes first because registration and upload both send it. An error at any step ends the call,
 * and up to the removal the queue is untouched, so the same scans go out again next time. Tokens,
 * settings and queue live in SharedState, which may change during a request, so the code works on
 * copies and writes back single fields.
 */
#include "brimtrace/scan_upload.h"

#include <unordered_set>

#include "brimtrace/device_login.h"
#include "net/http_client.h"
#include "base/text.h"
#include "base/app_identity.h"

namespace brimtrace {

namespace {

// An access token is not used in its last seconds: it could expire on the way.
constexpr uint64_t kExpiryMargin = 30;

// The event's id and capture time each appear twice, in the envelope and in the payload. The
// service's acknowledgements are matched by this id.
ordered_json event_object(const ScanEvent& event) {
  // Members inserted in ascending key order; ordered_json keeps them that way.
  ordered_json payload = ordered_json::object();
  payload["capturedAt"] = event.capturedAt;
  payload["duplicate"] = event.duplicate;
  payload["format"] = event.format;
  payload["id"] = event.id;
  payload["rawValue"] = event.rawValue;
  payload["schemaVersion"] = 1;
  payload["source"] = event.source;
  payload["sourceMetadata"] = event.sourceMetadata;  // not ours: sent as stored

  ordered_json object = ordered_json::object();
  object["aggregateId"] = event.id;
  object["createdAt"] = event.capturedAt;
  object["eventType"] = "scan.captured";
  object["id"] = event.id;
  object["payload"] = std::move(payload);
  object["schemaVersion"] = 1;
  return object;
}

// A token good for more than the margin, refreshed first when needed.
Result<std::string> access_token(SharedState& shared) {
  AuthState auth = shared.auth();
  uint64_t now = unix_now();
  // An unknown expiry counts as 0 and so forces a refresh. With now = 1000, a token that expires
  // at 1031 is still used, while one that expires at 1030 is refreshed.
  if (auth.access_token && auth.expires_at.value_or(0) > now + kExpiryMargin) {
    return *auth.access_token;
  }

  AppConfig config = shared.config();
  std::optional<std::string> refresh_token = shared.auth().refresh_token;
  if (!refresh_token) return fail("not signed in to BrimTrace");

  auto sent = HttpClient::send_form(token_url(config),
                                    {{"client_id", config.clientId},
                                     {"grant_type", "refresh_token"},
                                     {"refresh_token", *refresh_token}},
                                    "refresh BrimTrace token");
  if (!sent) return std::unexpected(sent.error());
  auto answer = ensure_success(std::move(*sent), "token refresh");
  if (!answer) return std::unexpected(answer.error());
  auto tokens = decode_token_response(answer->body);
  if (!tokens) return fail("decode refresh response", tokens.error());

  // Only the token fields change, in one step; a login begun meanwhile keeps its device code.
  const uint64_t expires_at = expiry_after(unix_now(), tokens->expires_in);
  shared.update_auth([&](AuthState& auth) {
    // Copied and not moved, because the same string is returned below.
    auth.access_token = tokens->access_token;
    // A server may leave out the refresh token when the old one stays valid, so the stored one is
    // then kept. Clearing it would force a new login once this access token runs out.
    if (tokens->refresh_token) auth.refresh_token = std::move(tokens->refresh_token);
    auth.expires_at = expires_at;
  });
  return std::move(tokens->access_token);
}

Result<std::string> register_device(SharedState& shared, HttpClient& client,
                                    const AppConfig& config, const std::string& token) {
  std::string url = without_trailing_slashes(config.apiBaseUrl) + "/api/v1/devices/register";
  auto sent = client.post_json(url, compact(registration_body(config)), token);
  if (!sent) return fail("register BrimTrace Print device", sent.error());
  auto answer = ensure_success(std::move(*sent), "BrimTrace device registration");
  if (!answer) return std::unexpected(answer.error());

  // Any JSON will do here; only its "id" matters.
  ordered_json value = ordered_json::parse(answer->body, nullptr, false);
  // The parse call has exceptions turned off, so bad JSON comes back as a discarded value and has
  // to be tested for here.
  if (value.is_discarded()) return fail("decode device registration");
  // The order matters: contains guards the [] access, which would insert a null member if "id"
  // were missing.
  if (!value.is_object() || !value.contains("id") || !value["id"].is_string()) {
    return fail("BrimTrace device registration returned no id");
  }
  std::string device_id = value["id"].get<std::string>();

  // Changes one field of the live settings. Writing back the caller's copy would undo settings
  // changed during the request. The id is set before saving, so a failed save ends this call but
  // the id is already in the shared settings.
  shared.update_config([&](AppConfig& current) { current.deviceId = device_id; });
  if (auto written = shared.persist_config(); !written) return std::unexpected(written.error());
  return device_id;
}

// Ids of the events the service took, as "accepted" or as a "duplicate" it already had.
std::unordered_set<std::string> acknowledged_ids(const ordered_json& response) {
  // A set, so an id acknowledged twice is counted once in the result of sync_pending.
  std::unordered_set<std::string> ids;
  if (!response.is_object()) return ids;
  auto list = response.find("acknowledgements");
  if (list == response.end() || !list->is_array()) return ids;
  for (const ordered_json& ack : *list) {
    if (!ack.is_object()) continue;
    auto id = ack.find("eventId");
    auto status = ack.find("status");
    // A malformed entry is skipped without failing the rest. Its event stays queued and is sent
    // again by a later call.
    if (id == ack.end() || !id->is_string() || status == ack.end() || !status->is_string()) {
      continue;
    }
    const auto& text = status->get_ref<const std::string&>();
    // Counting "duplicate" as taken lets an event leave the queue when an earlier upload arrived
    // but its answer was lost. Any other status keeps the event queued.
    if (text == "accepted" || text == "duplicate") ids.insert(id->get<std::string>());
  }
  return ids;
}

}  // namespace

ordered_json registration_body(const AppConfig& config) {
  ordered_json body = ordered_json::object();
  body["appVersion"] = kAppVersion;
  body["installationId"] = config.installationId;
  body["label"] = "BrimTrace Print";
  body["schemaVersion"] = 1;
  // A blank station is left out instead of being sent as an empty string. "stationId" sorts after
  // "schemaVersion", so adding it last keeps the key order.
  if (!is_blank(config.stationId)) body["stationId"] = config.stationId;
  return body;
}

ordered_json sync_body(const std::string& device_id, std::span<const ScanEvent> events) {
  ordered_json list = ordered_json::array();
  for (const ScanEvent& event : events) list.push_back(event_object(event));
  ordered_json body = ordered_json::object();
  body["deviceId"] = device_id;
  body["events"] = std::move(list);
  body["schemaVersion"] = 1;
  return body;
}

Result<SyncResult> sync_pending(SharedState& shared) {
  std::vector<ScanEvent> snapshot = shared.pending();
  // With nothing to send, the call succeeds without a token, so an empty queue gives no error even
  // when signed out.
  if (snapshot.empty()) return SyncResult{0, 0};

  auto token = access_token(shared);
  if (!token) return std::unexpected(token.error());

  auto client = HttpClient::create();
  if (!client) return fail("create HTTP client", client.error());

  AppConfig config = shared.config();
  std::string device_id;
  // An id of nothing but white space counts as not registered, just like a missing one.
  if (config.deviceId && !is_blank(*config.deviceId)) {
    device_id = *config.deviceId;
  } else {
    auto registered = register_device(shared, *client, config, *token);
    if (!registered) return std::unexpected(registered.error());
    device_id = std::move(*registered);
  }

  // The span points into snapshot, which must stay alive and unchanged while it is used. With 250
  // scans waiting, the first 100 are sent and the rest wait for further calls.
  std::span<const ScanEvent> batch(snapshot.data(), std::min(snapshot.size(), kSyncBatchSize));
  std::string body = compact(sync_body(device_id, batch));

  // Read afresh: the settings may have changed while the device registered.
  config = shared.config();
  std::string url = without_trailing_slashes(config.apiBaseUrl) + "/api/v1/sync";
  auto sent = client->post_json(url, body, *token);
  if (!sent) return fail("sync print scans", sent.error());
  auto answer = ensure_success(std::move(*sent), "BrimTrace sync");
  if (!answer) return std::unexpected(answer.error());
  ordered_json response = ordered_json::parse(answer->body, nullptr, false);
  if (response.is_discarded()) return fail("decode BrimTrace sync response");

  // An answer without a usable acknowledgement list gives an empty set: nothing is removed and the
  // call still succeeds, with 0 as its first number.
  std::unordered_set<std::string> acknowledged = acknowledged_ids(response);
  // Removal works on the live queue by id: scans queued during the upload stay.
  shared.remove_pending({acknowledged.begin(), acknowledged.end()});
  if (auto written = shared.persist_pending(); !written) return std::unexpected(written.error());
  // The second number is read from the live queue after the removal, so it includes scans captured
  // during the upload.
  return SyncResult{acknowledged.size(), shared.pending_count()};
}

}  // namespace brimtrace
