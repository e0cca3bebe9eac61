#include "service/scan_upload.h"

#include <algorithm>
#include <unordered_set>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "service/device_login.h"

namespace brimtrace {

namespace {

// An access token is not used in its last seconds: it could expire on the way.
constexpr uint64_t kExpiryMargin = 30;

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

// A token of the service of `service`, good for more than the margin, refreshed first when
// needed.
Result<std::string> access_token(SharedState& shared, const ServiceSettings& service,
                                 const HttpTimeouts& timeouts) {
  std::optional<AuthState> auth = shared.auth_for(service.generation);
  if (!auth) return fail(kServiceChangedError);
  uint64_t now = unix_now();
  if (auth->access_token && auth->expires_at.value_or(0) > now + kExpiryMargin) {
    return *auth->access_token;
  }

  const AppConfig& config = service.config;
  const std::optional<std::string> refresh_token = auth->refresh_token;
  if (!refresh_token) return fail("not signed in to BrimTrace");

  HttpResponse sent = TRY(send_form(token_url(config),
                                    {{"client_id", config.clientId},
                                     {"grant_type", "refresh_token"},
                                     {"refresh_token", *refresh_token}},
                                    timeouts, "refresh BrimTrace token"));
  HttpResponse answer = TRY(ensure_success(std::move(sent), "token refresh"));
  std::string_view body = TRY_CONTEXT(answer_body(answer), "decode refresh response");
  TokenResponse tokens = TRY_CONTEXT(decode_token_response(body), "decode refresh response");

  // Only the token fields change, in one step; a login begun meanwhile keeps its device code.
  // A sign-out or a new login since (the refresh token is no longer the one used) or another
  // service is not undone by this answer.
  const uint64_t expires_at = expiry_after(unix_now(), tokens.expires_in);
  const bool stored = shared.update_auth_for(service.generation, [&](AuthState& auth) {
    if (auth.refresh_token != refresh_token) return false;
    auth.access_token = tokens.access_token;
    if (tokens.refresh_token) auth.refresh_token = std::move(tokens.refresh_token);
    auth.expires_at = expires_at;
    return true;
  });
  if (!stored) return fail(kServiceChangedError);
  log_info("BrimTrace access token refreshed");
  return std::move(tokens.access_token);
}

// Nothing more goes out once the settings name another service.
Result<void> still_current(const SharedState& shared, const ServiceSettings& service) {
  if (!shared.service_current(service.generation)) return fail(kServiceChangedError);
  return {};
}

// The service's answers may be any JSON; read as strictly as everything else.
Result<ordered_json> answer_json(const HttpResponse& answer) {
  std::string_view body = TRY(answer_body(answer));
  return parse_json_strict(body);
}

Result<std::string> register_device(SharedState& shared, HttpClient& client,
                                    const ServiceSettings& service, const std::string& token) {
  const AppConfig& config = service.config;
  TRY(still_current(shared, service));
  std::string url = without_trailing_slashes(config.apiBaseUrl) + "/api/v1/devices/register";
  HttpResponse sent = TRY_CONTEXT(client.post_json(url, compact(registration_body(config)), token),
                                  "register BrimTrace Print device");
  HttpResponse answer = TRY(ensure_success(std::move(sent), "BrimTrace device registration"));
  // Only its "id" matters.
  ordered_json value = TRY_CONTEXT(answer_json(answer), "decode device registration");
  std::string device_id =
      TRY_CONTEXT(required_text(value, "id"), "BrimTrace device registration returned no id");

  // The id belongs to the service that gave it.
  if (!shared.update_config_for(service.generation,
                                [&](AppConfig& current) { current.deviceId = device_id; })) {
    return fail(kServiceChangedError);
  }
  log_info("registered with BrimTrace as device " + device_id);
  TRY(shared.persist_config());
  return device_id;
}

struct Acknowledgements {
  // The events the service took, as "accepted" or as a "duplicate" it already had.
  std::unordered_set<std::string> taken;
  // The events it refused. They stay queued, but behind everything else: left at the head, a
  // full batch of them would be all that any later sync ever sent.
  std::unordered_set<std::string> rejected;
};

// Entries of any other form leave their event where it is.
Acknowledgements read_acknowledgements(const ordered_json& response) {
  Acknowledgements acks;
  const ordered_json* list = find_member(response, "acknowledgements");
  if (list == nullptr || !list->is_array()) {
    log_debug("BrimTrace sync response has no list of acknowledgements");
    return acks;
  }
  for (const ordered_json& ack : *list) {
    auto id = required_text(ack, "eventId");
    auto status = required_text(ack, "status");
    if (!id || !status) {
      log_debug("ignored an acknowledgement: " + (id ? status : id).error().chain());
      continue;
    }
    if (*status == "accepted" || *status == "duplicate") {
      acks.taken.insert(std::move(*id));
    } else if (*status == "rejected") {
      acks.rejected.insert(std::move(*id));
    }
  }
  return acks;
}

Result<SyncResult> sync_steps(SharedState& shared, const HttpTimeouts& timeouts,
                              const std::atomic<bool>* cancel) {
  std::vector<ScanEvent> snapshot = shared.pending(kSyncBatchSize);
  if (snapshot.empty()) return SyncResult{0, 0};

  // One snapshot of the settings for the whole upload: the token, the device id and the address
  // all belong to the same service, and a change of service ends the upload.
  const ServiceSettings service = shared.service_settings();
  const AppConfig& config = service.config;
  std::string token = TRY(access_token(shared, service, timeouts));
  HttpClient client = TRY_CONTEXT(HttpClient::create({.timeouts = timeouts, .cancel = cancel}),
                                  "create HTTP client");

  std::string device_id;
  if (config.deviceId && !is_blank(*config.deviceId)) {
    device_id = *config.deviceId;
  } else {
    device_id = TRY(register_device(shared, client, service, token));
  }

  std::span<const ScanEvent> batch(snapshot.data(), std::min(snapshot.size(), kSyncBatchSize));
  std::string body = compact(sync_body(device_id, batch));

  TRY(still_current(shared, service));
  std::string url = without_trailing_slashes(config.apiBaseUrl) + "/api/v1/sync";
  HttpResponse sent = TRY_CONTEXT(client.post_json(url, body, token), "sync print scans");
  HttpResponse answer = TRY(ensure_success(std::move(sent), "BrimTrace sync"));
  ordered_json response = TRY_CONTEXT(answer_json(answer), "decode BrimTrace sync response");

  Acknowledgements acks = read_acknowledgements(response);
  // Both work on the live queue by id: scans queued during the upload stay. Only events of this
  // batch move, and one also taken (acknowledged twice) is simply removed.
  std::vector<std::string> refused;
  for (const ScanEvent& event : batch) {
    if (acks.rejected.contains(event.id) && !acks.taken.contains(event.id)) {
      refused.push_back(event.id);
    }
  }
  shared.remove_pending({acks.taken.begin(), acks.taken.end()});
  shared.move_pending_to_back(refused);
  if (!refused.empty()) {
    log_info("BrimTrace rejected " + std::to_string(refused.size()) +
             " scans; they wait behind the rest of the queue");
  }
  TRY(shared.persist_pending());
  return SyncResult{acks.taken.size(), shared.pending_count()};
}

}  // namespace

ordered_json registration_body(const AppConfig& config) {
  ordered_json body = ordered_json::object();
  body["appVersion"] = kAppVersion;
  body["installationId"] = config.installationId;
  body["label"] = "BrimTrace Print";
  body["schemaVersion"] = 1;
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

Result<SyncResult> sync_pending(SharedState& shared, const HttpTimeouts& timeouts,
                                const std::atomic<bool>* cancel) {
  auto result = sync_steps(shared, timeouts, cancel);
  if (result) {
    log_info("synced " + std::to_string(result->synced) + " scans with BrimTrace; " +
             std::to_string(result->pending) + " still pending");
  } else {
    log_warning("BrimTrace sync failed", result.error());
  }
  return result;
}

AutoUploader::AutoUploader(SharedState shared, std::mutex& sync_lock, EventSink& events,
                           AutoUploadTiming timing)
    : shared_(std::move(shared)),
      sync_lock_(sync_lock),
      events_(events),
      timing_(timing),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

AutoUploader::~AutoUploader() { stop(); }

void AutoUploader::job_captured() {
  {
    std::lock_guard lock(wake_mutex_);
    job_waiting_ = true;
  }
  wake_.notify_one();
}

void AutoUploader::stop() {
  cancel_ = true;
  thread_.request_stop();  // wakes the wait through its stop token
  if (thread_.joinable()) thread_.join();
}

// Only the uploader's thread reports, and stop() joins it: no lock is needed (nor held while the
// host takes the event) for nothing to follow stop().
void AutoUploader::report(std::string_view event, const std::string& payload) {
  if (!cancel_) events_.emit(event, payload);
}

void AutoUploader::observe(AutoUploadStep step) const {
  if (timing_.observer) timing_.observer(step);
}

AutoUploader::Outcome AutoUploader::drain(const std::stop_token& stop) {
  Outcome outcome = Outcome::Idle;
  while (!stop.stop_requested()) {
    // Checked before each batch: the user may turn it off, or sign out, in the middle.
    if (!shared_.config().autoUpload) break;
    AuthState auth = shared_.auth();
    if (!auth.access_token && !auth.refresh_token) break;
    if (shared_.pending_count() == 0) break;

    Result<SyncResult> batch;
    {
      std::unique_lock upload(sync_lock_, std::try_to_lock);
      if (!upload.owns_lock()) {
        observe(AutoUploadStep::SyncLockBusy);
        upload.lock();
      }
      if (stop.stop_requested()) break;
      batch = sync_pending(shared_, timing_.timeouts, &cancel_);
    }
    if (!batch) {
      if (stop.stop_requested()) break;  // cancelled by stop(): nothing to report
      ordered_json failure = ordered_json::object();
      failure["error"] = batch.error().message();
      report("upload-failed", compact(failure));
      return Outcome::Failed;
    }
    outcome = Outcome::Uploaded;
    report("upload", compact(to_json(*batch)));
    // A batch that takes nothing (every scan rejected) would be sent again at once.
    if (batch->pending == 0 || batch->synced == 0) break;
  }
  return outcome;
}

void AutoUploader::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_start = Clock::now() - timing_.after_job;
  Clock::time_point next_timer = Clock::now() + timing_.while_pending;
  Clock::time_point backoff_until = Clock::now();
  std::chrono::milliseconds backoff{0};

  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    bool job = false;
    {
      std::unique_lock lock(wake_mutex_);
      job = job_waiting_;
    }
    const Clock::time_point job_due = std::max(last_start + timing_.after_job, backoff_until);
    const bool due = (job && now >= job_due) || (now >= next_timer && now >= backoff_until);
    if (due) {
      {
        std::lock_guard lock(wake_mutex_);
        job_waiting_ = false;
      }
      const Outcome outcome = drain(stop);
      // Only an upload counts towards the pause after jobs; a job seen while turned off or
      // signed out leaves the next one free to start at once.
      if (outcome != Outcome::Idle) last_start = now;
      if (outcome == Outcome::Failed) {
        backoff = backoff.count() == 0 ? timing_.first_backoff
                                       : std::min(backoff * 2, timing_.longest_backoff);
        backoff_until = Clock::now() + backoff;
        log_info("automatic upload failed; next try in " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()) +
                 " s");
      } else {
        backoff = std::chrono::milliseconds{0};
      }
      next_timer = std::max(Clock::now() + timing_.while_pending, backoff_until);
      observe(AutoUploadStep::RoundDone);
      continue;
    }

    // Sleep until the next moment something may be due, a job arrives, or stop().
    Clock::time_point until = std::max(next_timer, backoff_until);
    if (job) until = job_due;
    std::unique_lock lock(wake_mutex_);
    wake_.wait_until(lock, stop, until, [&] { return job_waiting_ && !job; });
  }
}

}  // namespace brimtrace
