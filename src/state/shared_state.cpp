#include "state/shared_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace fs = std::filesystem;

struct SharedState::Shared {
  mutable std::mutex config_mutex;
  AppConfig config;

  mutable std::mutex jobs_mutex;
  std::deque<JobSummary> jobs;

  mutable std::mutex pending_mutex;
  std::vector<ScanEvent> pending;

  mutable std::mutex auth_mutex;
  AuthState auth;

  // Serialise writers of each file so that the last snapshot taken is also the last written.
  mutable std::mutex config_file_mutex;
  mutable std::mutex pending_file_mutex;
};

namespace {

// The record kept in `path`: nothing when there is no such file, an error when it cannot be read
// or does not hold a valid record.
template <class T, class Decode>
Result<std::optional<T>> read_record_file(const fs::path& path, Decode decode) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  const std::string text = TRY(read_file(path));
  const ordered_json json = TRY_CONTEXT(parse_json_strict(text), "parse " + path_text(path));
  return TRY_CONTEXT(decode(json), "read a record from " + path_text(path));
}

// Keeps an unusable file's bytes for recovery under a name that says what happened, so that what
// is written next (`instead`) can never destroy them.
Result<void> set_aside_unusable(const fs::path& path, const Error& why, std::string_view instead) {
  fs::path aside = path;
  aside += ".unreadable-" + compact_timestamp(std::chrono::system_clock::now());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    log_error("cannot use " + path_text(path), why);
    return fail(
        "keep unreadable " + path_text(path.filename()) + " as " + path_text(aside.filename()),
        system_error("rename " + path_text(path) + " to " + path_text(aside), err));
  }
  log_warning(path_text(path) + " cannot be used; kept as " + path_text(aside.filename()) +
                  ", starting with " + std::string(instead),
              why);
  return {};
}

}  // namespace

SharedState::SharedState(fs::path data_dir, std::shared_ptr<Shared> shared)
    : data_dir_(std::move(data_dir)), shared_(std::move(shared)) {}

Result<SharedState> SharedState::load(const fs::path& data_dir) {
  TRY_CONTEXT(make_directories(data_dir), kCreateDataDirError);
  auto shared = std::make_shared<Shared>();
  SharedState state(data_dir, shared);

  auto config = read_record_file<AppConfig>(state.config_path(), app_config_from_json);
  if (!config) TRY(set_aside_unusable(state.config_path(), config.error(), "the default settings"));
  shared->config = config && *config ? std::move(**config) : make_default_config();
  if (is_blank(shared->config.spoolDir)) {
    shared->config.spoolDir = path_text(data_dir / "spool");
  }
  // Not fatal here: the spool watcher reports a folder it cannot use when it starts.
  if (auto made = make_directories(shared->config.spoolDir); !made) {
    log_warning("spool folder not created", made.error());
  }

  auto pending =
      read_record_file<std::vector<ScanEvent>>(state.pending_path(), scan_events_from_json);
  if (!pending) TRY(set_aside_unusable(state.pending_path(), pending.error(), "an empty queue"));
  if (pending && *pending) shared->pending = std::move(**pending);

  TRY(state.persist_config());
  return state;
}

AppConfig SharedState::config() const {
  std::lock_guard lock(shared_->config_mutex);
  return shared_->config;
}

void SharedState::set_config(AppConfig config) {
  std::lock_guard lock(shared_->config_mutex);
  shared_->config = std::move(config);
}

void SharedState::update_config(const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(shared_->config_mutex);
  change(shared_->config);
}

Result<void> SharedState::persist_config() const {
  std::lock_guard file_lock(shared_->config_file_mutex);
  std::string text = pretty(to_json(config()));
  // The caller shows the system's own text ("Permission denied"); the file and the step that
  // failed stay in the chain for the log.
  if (auto written = replace_file(config_path(), text); !written) {
    return std::unexpected(root_text_outermost(std::move(written).error()));
  }
  return {};
}

ScanEvent SharedState::queue_scan(std::string raw_value, std::string format, std::string source,
                                  std::string_view job_id, std::string_view label) {
  ScanEvent event;
  event.id = new_uuid();
  event.format = std::move(format);
  event.source = std::move(source);
  event.sourceMetadata = ordered_json::object();
  event.sourceMetadata["jobId"] = std::string(job_id);
  event.sourceMetadata["label"] = std::string(label);
  {
    std::lock_guard lock(shared_->pending_mutex);
    event.duplicate = std::any_of(shared_->pending.begin(), shared_->pending.end(),
                                  [&](const ScanEvent& e) { return e.rawValue == raw_value; });
    event.rawValue = std::move(raw_value);
    event.capturedAt = rfc3339_now();
    shared_->pending.push_back(event);
  }
  // The event stays queued in memory if the write fails; the next successful write catches up.
  if (auto written = persist_pending(); !written) {
    log_error("scan queued in memory only, pending.json not written", written.error());
  }
  return event;
}

size_t SharedState::pending_count() const {
  std::lock_guard lock(shared_->pending_mutex);
  return shared_->pending.size();
}

std::vector<ScanEvent> SharedState::pending() const {
  std::lock_guard lock(shared_->pending_mutex);
  return shared_->pending;
}

size_t SharedState::remove_pending(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
  std::lock_guard lock(shared_->pending_mutex);
  std::erase_if(shared_->pending, [&](const ScanEvent& e) { return gone.contains(e.id); });
  return shared_->pending.size();
}

Result<void> SharedState::persist_pending() const {
  std::lock_guard file_lock(shared_->pending_file_mutex);
  ordered_json array = ordered_json::array();
  for (const ScanEvent& e : pending()) array.push_back(to_json(e));
  if (auto written = replace_file(pending_path(), pretty(array)); !written) {
    return std::unexpected(root_text_outermost(std::move(written).error()));
  }
  return {};
}

void SharedState::push_job(EventSink& events, JobSummary job) {
  std::string payload = compact(to_json(job));
  {
    std::lock_guard lock(shared_->jobs_mutex);
    shared_->jobs.push_front(std::move(job));
    while (shared_->jobs.size() > kMaxRecentJobs) shared_->jobs.pop_back();
  }
  events.emit("capture-job", payload);
}

std::vector<JobSummary> SharedState::jobs() const {
  std::lock_guard lock(shared_->jobs_mutex);
  return {shared_->jobs.begin(), shared_->jobs.end()};
}

size_t SharedState::jobs_count() const {
  std::lock_guard lock(shared_->jobs_mutex);
  return shared_->jobs.size();
}

AuthState SharedState::auth() const {
  std::lock_guard lock(shared_->auth_mutex);
  return shared_->auth;
}

void SharedState::set_auth(AuthState auth) {
  std::lock_guard lock(shared_->auth_mutex);
  shared_->auth = std::move(auth);
}

void SharedState::update_auth(const std::function<void(AuthState&)>& change) {
  std::lock_guard lock(shared_->auth_mutex);
  change(shared_->auth);
}

CaptureStatus SharedState::status(bool running) const {
  CaptureStatus status;
  status.running = running;
  std::lock_guard config_lock(shared_->config_mutex);
  status.mode = shared_->config.mode;
  {
    std::lock_guard pending_lock(shared_->pending_mutex);
    status.pending = shared_->pending.size();
  }
  std::lock_guard jobs_lock(shared_->jobs_mutex);
  status.jobs = shared_->jobs.size();
  return status;
}

}  // namespace brimtrace
