#include "state/shared_state.h"

#include <sys/stat.h>

#include <utility>

#include "base/files.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"
#include "state/settings_store.h"

namespace brimtrace {

namespace fs = std::filesystem;

struct SharedState::Shared {
  Shared(const fs::path& data_dir, AppConfig config, std::vector<QueuedScan> pending,
         std::vector<JobSummary> restored_jobs)
      : settings(data_dir / "config.json", std::move(config)),
        jobs(std::move(restored_jobs)),
        history(data_dir / "jobs.json", [this] { return jobs.list(); }),
        queue(data_dir / "pending.json", std::move(pending)) {}

  SettingsStore settings;
  JobList jobs;
  // After the list it writes, so that it goes first and writes the list one last time.
  JobHistory history;
  ScanQueue queue;
  // Memory only: a restart signs out.
  Guarded<AuthState> sign_in{kSignInLock};
};

namespace {

// The settings and the scan queue are the user's alone. Files an earlier version wrote readable by
// everyone (and temporary or set-aside copies of them) are made private; links and anything
// other than a regular file are left as they are.
void make_records_private(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    const bool record = name == "config.json" || name == "pending.json" || name == "jobs.json" ||
                        name == "config.tmp" || name == "pending.tmp" || name == "jobs.tmp" ||
                        name.starts_with("config.json.unreadable-") ||
                        name.starts_with("pending.json.unreadable-") ||
                        name.starts_with("jobs.json.unreadable-");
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
  AppConfig config = TRY(SettingsStore::read(data_dir / "config.json", data_dir));
  std::vector<QueuedScan> pending = TRY(ScanQueue::read(data_dir / "pending.json"));
  std::vector<JobSummary> jobs = TRY(JobHistory::read(data_dir / "jobs.json"));
  SharedState state(data_dir, std::make_shared<Shared>(data_dir, std::move(config),
                                                       std::move(pending), std::move(jobs)));
  TRY(state.persist_config());
  return state;
}

AppConfig SharedState::config() const { return shared_->settings.get(); }

void SharedState::set_config(AppConfig config) { shared_->settings.set(std::move(config)); }

void SharedState::update_config(const std::function<void(AppConfig&)>& change) {
  shared_->settings.update(change);
}

Result<void> SharedState::persist_config() const { return shared_->settings.persist(); }

ServiceSettings SharedState::service_settings() const { return shared_->settings.snapshot(); }

bool SharedState::service_current(uint64_t generation) const {
  return shared_->settings.lock()->generation == generation;
}

bool SharedState::update_config_for(uint64_t generation,
                                    const std::function<void(AppConfig&)>& change) {
  return shared_->settings.update_if(generation, change);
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

QueuedScans SharedState::queue_scans(std::span<const DecodedBarcode> barcodes,
                                     std::string_view source, std::string_view job_id,
                                     std::string_view label, ScanQueue::Events events) {
  return shared_->queue.queue(barcodes, source, job_id, label, events);
}

size_t SharedState::pending_count() const { return shared_->queue.count(); }

std::vector<ScanEvent> SharedState::pending() const { return shared_->queue.events(); }

std::vector<ScanEvent> SharedState::pending(size_t limit) const {
  return shared_->queue.events(limit);
}

size_t SharedState::remove_pending(const std::vector<std::string>& ids) {
  return shared_->queue.remove(ids);
}

void SharedState::move_pending_to_back(const std::vector<std::string>& ids) {
  shared_->queue.move_to_back(ids);
}

Result<void> SharedState::persist_pending() const { return shared_->queue.persist(); }

void SharedState::set_pending_retry_interval(std::chrono::milliseconds interval) {
  shared_->queue.set_retry_interval(interval);
}

void SharedState::push_job(EventSink& events, JobSummary job) {
  std::string payload = compact_job_text(job);
  shared_->jobs.push(std::move(job));
  shared_->history.changed();
  events.emit("capture-job", payload);
}

void SharedState::push_job(EventSink& events, JobSummary job, std::string_view bytes) {
  // A job with bytes is a printed job: not forwarded while a printer is chosen, it is one the
  // printer missed.
  const JobTally tally{.new_barcodes = true, .forward_failed = !job.forwarded && forward_target()};
  std::string payload = compact_job_text(job);
  shared_->jobs.push(std::move(job), bytes, tally);
  shared_->history.changed();
  events.emit("capture-job", payload);
}

void SharedState::push_resent_job(EventSink& events, JobSummary job, std::string_view bytes) {
  // Its barcodes are those of the job it repeats, counted then; a failed resend is the same
  // missed label again, not another one.
  const JobTally tally{.new_barcodes = false, .forward_failed = false};
  std::string payload = compact_job_text(job);
  shared_->jobs.push(std::move(job), bytes, tally);
  shared_->history.changed();
  events.emit("capture-job", payload);
}

std::optional<JobSummary> SharedState::job(std::string_view id) const {
  return shared_->jobs.find(id);
}

Result<void> SharedState::persist_jobs() const { return shared_->history.flush(); }

bool SharedState::forward_target() const {
  auto settings = shared_->settings.lock();
  return !is_blank(settings->config.forwardAddr) || !is_blank(settings->config.forwardPrinter);
}

JobCounters SharedState::job_counters() const { return shared_->jobs.counters(); }

std::optional<KeptJobBytes> SharedState::job_bytes(std::string_view id) const {
  return shared_->jobs.bytes(id);
}

std::vector<JobSummary> SharedState::jobs() const { return shared_->jobs.list(); }

size_t SharedState::jobs_count() const { return shared_->jobs.count(); }

AuthState SharedState::auth() const { return shared_->sign_in.copy(); }

void SharedState::set_auth(AuthState auth) { *shared_->sign_in.lock() = std::move(auth); }

void SharedState::update_auth(const std::function<void(AuthState&)>& change) {
  shared_->sign_in.with(change);
}

// The settings lock is held while the sign-in lock is taken (as the lock order allows), so that
// no settings change slips between the check and the change.
std::optional<AuthState> SharedState::auth_for(uint64_t generation) const {
  auto settings = shared_->settings.lock();
  if (settings->generation != generation) return std::nullopt;
  return shared_->sign_in.copy();
}

bool SharedState::update_auth_for(uint64_t generation,
                                  const std::function<bool(AuthState&)>& change) {
  auto settings = shared_->settings.lock();
  if (settings->generation != generation) return false;
  return shared_->sign_in.with(change);
}

CaptureStatus SharedState::status(bool running) const {
  CaptureStatus status;
  status.running = running;
  // The settings lock stays held while the counts are read, as the lock order allows.
  auto settings = shared_->settings.lock();
  status.mode = settings->config.mode;
  status.pending = shared_->queue.count();
  status.jobs = shared_->jobs.count();
  return status;
}

}  // namespace brimtrace
