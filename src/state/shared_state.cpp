#include "state/shared_state.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "base/ids.h"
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

enum class FileState { Missing, Loaded, Unreadable };

template <class T>
struct LoadedFile {
  FileState state = FileState::Missing;
  T value{};
};

// Keeps an unusable file's bytes for recovery under a name that says what happened, so that the
// defaults written next can never destroy them.
Result<void> move_aside(const fs::path& path) {
  fs::path aside = path;
  aside += ".unreadable-" + compact_timestamp(std::chrono::system_clock::now());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return fail("keep unreadable " + path_text(path.filename()) + " as " +
                    path_text(aside.filename()),
                system_error(errno));
  }
  return {};
}

template <class T, class Decode>
LoadedFile<T> read_record_file(const fs::path& path, Decode decode) {
  LoadedFile<T> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  auto text = read_file(path);
  if (!text) {
    out.state = FileState::Unreadable;
    return out;
  }
  auto json = parse_json_strict(*text);
  if (!json) {
    out.state = FileState::Unreadable;
    return out;
  }
  auto value = decode(*json);
  if (!value) {
    out.state = FileState::Unreadable;
    return out;
  }
  out.state = FileState::Loaded;
  out.value = std::move(*value);
  return out;
}

}  // namespace

SharedState::SharedState(fs::path data_dir, std::shared_ptr<Shared> shared)
    : data_dir_(std::move(data_dir)), shared_(std::move(shared)) {}

Result<SharedState> SharedState::load(const fs::path& data_dir) {
  if (auto made = make_directories(data_dir); !made) {
    return fail(kCreateDataDirError, made.error());
  }
  auto shared = std::make_shared<Shared>();
  SharedState state(data_dir, shared);

  auto config = read_record_file<AppConfig>(state.config_path(), app_config_from_json);
  if (config.state == FileState::Unreadable) {
    if (auto kept = move_aside(state.config_path()); !kept) return std::unexpected(kept.error());
  }
  shared->config = config.state == FileState::Loaded ? std::move(config.value)
                                                      : make_default_config();
  if (is_blank(shared->config.spoolDir)) {
    shared->config.spoolDir = path_text(data_dir / "spool");
  }
  // The spool watcher reports a folder it cannot use; nothing to say here.
  (void)make_directories(shared->config.spoolDir);

  auto pending = read_record_file<std::vector<ScanEvent>>(state.pending_path(),
                                                          scan_events_from_json);
  if (pending.state == FileState::Unreadable) {
    if (auto kept = move_aside(state.pending_path()); !kept) return std::unexpected(kept.error());
  }
  shared->pending = std::move(pending.value);

  if (auto written = state.persist_config(); !written) return std::unexpected(written.error());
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
  return replace_file(config_path(), text);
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
  (void)persist_pending();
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
  return replace_file(pending_path(), pretty(array));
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
