#include "state/shared_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"

namespace brimtrace {

namespace fs = std::filesystem;

struct SharedState::Shared {
  explicit Shared(fs::path pending_path) : pending_path(std::move(pending_path)) {}

  // Writes pending.json unless it already holds every change up to `upto`; one writer at a
  // time, and whoever waits while a write is in progress is served by the next one.
  Result<void> commit_pending(uint64_t upto);
  // The version a fresh write must reach, so that it is not answered by an older failed one.
  uint64_t version_for_a_new_write();
  void retry_failed_writes(std::stop_token stop);

  const fs::path pending_path;

  mutable std::mutex config_mutex;
  AppConfig config;

  mutable std::mutex jobs_mutex;
  std::deque<JobSummary> jobs;
  // Guarded by jobs_mutex too: the bytes belong to the listed jobs and leave with them.
  std::unordered_map<std::string, KeptJobBytes> job_bytes;
  size_t job_bytes_total = 0;

  void drop_job_bytes(const std::string& id);

  mutable std::mutex pending_mutex;
  std::vector<ScanEvent> pending;
  // How many pending events carry each value, so that the duplicate rule needs no scan.
  std::unordered_map<std::string, size_t> pending_values;
  // Bumped by every change to the queue; the commit state below says how far the file has got.
  uint64_t pending_version = 0;

  mutable std::mutex auth_mutex;
  AuthState auth;

  // Serialises writers of config.json so that the last snapshot taken is also the last written.
  mutable std::mutex config_file_mutex;

  // Group commit of pending.json.
  std::mutex commit_mutex;
  std::condition_variable commit_done;
  bool writing = false;
  uint64_t durable_version = 0;       // the file holds every change up to this one
  uint64_t attempted_version = 0;     // the newest snapshot a write was tried with
  std::optional<Error> last_failure;  // why that write failed, while it is the newest
  std::chrono::milliseconds retry_interval{5000};
  std::condition_variable_any retry_wake;
  // Declared last so that it stops (and is joined) before anything it uses is destroyed.
  std::jthread retrier;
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

// The settings and the scan queue are the user's alone. Files an earlier version wrote readable by
// everyone (and temporary or set-aside copies of them) are made private; links and anything
// other than a regular file are left as they are.
void make_records_private(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    const bool record = name == "config.json" || name == "pending.json" || name == "config.tmp" ||
                        name == "pending.tmp" || name.starts_with("config.json.unreadable-") ||
                        name.starts_with("pending.json.unreadable-");
    struct stat st {};
    if (!record || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 07777) == 0600) continue;
    if (auto made = set_mode(it->path(), 0600); !made) {
      log_warning("keep " + name + " private", made.error());
    }
  }
  if (ec) {
    log_warning("keep the data directory's files private",
                Error("list folder " + path_text(data_dir), Error(ec.message())));
  }
}

}  // namespace

SharedState::SharedState(fs::path data_dir, std::shared_ptr<Shared> shared)
    : data_dir_(std::move(data_dir)), shared_(std::move(shared)) {}

Result<SharedState> SharedState::load(const fs::path& data_dir) {
  TRY_CONTEXT(make_directories(data_dir), kCreateDataDirError);
  // Private before anything is read or written in it; not fatal, the user still gets to work.
  if (auto made = set_mode(data_dir, 0700); !made) {
    log_warning("keep the data directory private", made.error());
  }
  // Before any of them is read or set aside: a copy set aside keeps its file's mode.
  make_records_private(data_dir);
  auto shared = std::make_shared<Shared>(data_dir / "pending.json");
  SharedState state(data_dir, shared);

  auto config = read_record_file<AppConfig>(state.config_path(), app_config_from_json);
  if (!config) TRY(set_aside_unusable(state.config_path(), config.error(), "the default settings"));
  shared->config = config && *config ? std::move(**config) : make_default_config();
  if (is_blank(shared->config.spoolDir)) {
    shared->config.spoolDir = path_text(data_dir / "spool");
  }
  // Not fatal here: the spool watcher reports a folder it cannot use when it starts. A relative
  // one (written into the file by hand) is never made relative to the working directory.
  if (fs::path(shared->config.spoolDir).is_absolute()) {
    if (auto made = make_directories(shared->config.spoolDir); !made) {
      log_warning("spool folder not created", made.error());
    }
  }

  auto pending =
      read_record_file<std::vector<ScanEvent>>(state.pending_path(), scan_events_from_json);
  if (!pending) TRY(set_aside_unusable(state.pending_path(), pending.error(), "an empty queue"));
  if (pending && *pending) shared->pending = std::move(**pending);
  for (const ScanEvent& e : shared->pending) ++shared->pending_values[e.rawValue];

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
  const DecodedBarcode barcode{std::move(format), std::move(raw_value)};
  QueuedScans queued = queue_scans({&barcode, 1}, source, job_id, label);
  if (!queued.saved) {
    log_error("scan queued in memory only, pending.json not written", queued.saved.error());
  }
  return std::move(queued.events.front());
}

SharedState::QueuedScans SharedState::queue_scans(std::span<const DecodedBarcode> barcodes,
                                                  std::string_view source, std::string_view job_id,
                                                  std::string_view label) {
  QueuedScans queued{{}, {}};
  if (barcodes.empty()) return queued;
  queued.events.reserve(barcodes.size());
  ordered_json metadata = ordered_json::object();
  metadata["jobId"] = std::string(job_id);
  metadata["label"] = std::string(label);
  for (const DecodedBarcode& barcode : barcodes) {
    ScanEvent& event = queued.events.emplace_back();
    event.id = new_uuid();
    event.rawValue = barcode.value;
    event.format = barcode.format;
    event.source = std::string(source);
    event.sourceMetadata = metadata;
  }
  uint64_t version = 0;
  {
    std::lock_guard lock(shared_->pending_mutex);
    const std::string now = rfc3339_now();
    for (ScanEvent& event : queued.events) {
      event.duplicate = shared_->pending_values[event.rawValue]++ > 0;
      event.capturedAt = now;
      shared_->pending.push_back(event);
    }
    version = ++shared_->pending_version;
  }
  queued.saved = shared_->commit_pending(version);
  return queued;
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
  const size_t removed = std::erase_if(shared_->pending, [&](const ScanEvent& e) {
    if (!gone.contains(e.id)) return false;
    auto value = shared_->pending_values.find(e.rawValue);
    if (--value->second == 0) shared_->pending_values.erase(value);
    return true;
  });
  if (removed > 0) ++shared_->pending_version;
  return shared_->pending.size();
}

void SharedState::move_pending_to_back(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string_view> moving(ids.begin(), ids.end());
  std::lock_guard lock(shared_->pending_mutex);
  auto back = std::stable_partition(shared_->pending.begin(), shared_->pending.end(),
                                    [&](const ScanEvent& e) { return !moving.contains(e.id); });
  if (back != shared_->pending.end()) ++shared_->pending_version;
}

Result<void> SharedState::persist_pending() const {
  return shared_->commit_pending(shared_->version_for_a_new_write());
}

void SharedState::set_pending_retry_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(shared_->commit_mutex);
  shared_->retry_interval = interval;
  shared_->retry_wake.notify_all();
}

uint64_t SharedState::Shared::version_for_a_new_write() {
  std::lock_guard lock(pending_mutex);
  return ++pending_version;
}

Result<void> SharedState::Shared::commit_pending(uint64_t upto) {
  std::unique_lock lock(commit_mutex);
  for (;;) {
    if (durable_version >= upto) return {};
    // The write that held these changes failed; they stay queued for the next one.
    if (attempted_version >= upto && last_failure) return std::unexpected(*last_failure);
    if (!writing) break;
    commit_done.wait(lock);
  }
  writing = true;
  lock.unlock();

  // This writer's snapshot holds every change made until now, including those of every job that
  // waited while the previous write was in progress.
  std::vector<ScanEvent> snapshot;
  uint64_t version = 0;
  {
    std::lock_guard pending_lock(pending_mutex);
    snapshot = pending;
    version = pending_version;
  }
  ordered_json array = ordered_json::array();
  for (const ScanEvent& e : snapshot) array.push_back(to_json(e));
  Result<void> written = replace_file(pending_path, pretty(array));
  if (!written) written = std::unexpected(root_text_outermost(std::move(written).error()));

  lock.lock();
  writing = false;
  attempted_version = std::max(attempted_version, version);
  if (written) {
    durable_version = std::max(durable_version, version);
    last_failure.reset();
  } else {
    last_failure = written.error();
    if (!retrier.joinable()) {
      retrier = std::jthread([this](std::stop_token stop) { retry_failed_writes(stop); });
    }
    retry_wake.notify_all();
  }
  commit_done.notify_all();
  return written;
}

// Without it, scans whose write failed would wait for the next job to reach the disk.
void SharedState::Shared::retry_failed_writes(std::stop_token stop) {
  std::unique_lock lock(commit_mutex);
  while (!stop.stop_requested()) {
    if (!retry_wake.wait(lock, stop, [&] { return last_failure.has_value(); })) break;
    const auto due = std::chrono::steady_clock::now() + retry_interval;
    // Wakes early only to stop.
    retry_wake.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) break;
    if (!last_failure) continue;  // another write got through meanwhile
    lock.unlock();
    if (auto written = commit_pending(version_for_a_new_write()); written) {
      log_info("pending.json written after an earlier failure");
    } else {
      log_error("pending.json still not written, scans kept in memory", written.error());
    }
    lock.lock();
  }
}

void SharedState::Shared::drop_job_bytes(const std::string& id) {
  auto kept = job_bytes.find(id);
  if (kept == job_bytes.end()) return;
  job_bytes_total -= kept->second.bytes->size();
  job_bytes.erase(kept);
}

void SharedState::push_job(EventSink& events, JobSummary job) {
  std::string payload = compact(to_json(job));
  {
    std::lock_guard lock(shared_->jobs_mutex);
    shared_->jobs.push_front(std::move(job));
    while (shared_->jobs.size() > kMaxRecentJobs) {
      shared_->drop_job_bytes(shared_->jobs.back().id);
      shared_->jobs.pop_back();
    }
  }
  events.emit("capture-job", payload);
}

void SharedState::push_job(EventSink& events, JobSummary job, std::string_view bytes) {
  KeptJobBytes kept;
  kept.cut = bytes.size() > kMaxKeptJobBytes;
  kept.bytes = std::make_shared<const std::string>(bytes.substr(0, kMaxKeptJobBytes));
  std::string payload = compact(to_json(job));
  {
    std::lock_guard lock(shared_->jobs_mutex);
    Shared& s = *shared_;
    s.drop_job_bytes(job.id);
    s.job_bytes_total += kept.bytes->size();
    s.job_bytes.insert_or_assign(job.id, std::move(kept));
    s.jobs.push_front(std::move(job));
    while (s.jobs.size() > kMaxRecentJobs) {
      s.drop_job_bytes(s.jobs.back().id);
      s.jobs.pop_back();
    }
    // Oldest first; the newest job's bytes always fit on their own.
    for (auto oldest = s.jobs.rbegin();
         s.job_bytes_total > kMaxKeptBytesTotal && oldest != s.jobs.rend(); ++oldest) {
      s.drop_job_bytes(oldest->id);
    }
  }
  events.emit("capture-job", payload);
}

std::optional<KeptJobBytes> SharedState::job_bytes(std::string_view id) const {
  std::lock_guard lock(shared_->jobs_mutex);
  auto kept = shared_->job_bytes.find(std::string(id));
  if (kept == shared_->job_bytes.end()) return std::nullopt;
  return kept->second;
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
