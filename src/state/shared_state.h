#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "state/event_sink.h"
#include "state/job_history.h"
#include "state/job_list.h"
#include "state/lock_order.h"
#include "state/scan_queue.h"
#include "state/settings_store.h"

namespace brimtrace {

// The lock order the stores follow is written in state/lock_order.h.

// The one handle to the settings, the recent jobs, the pending scan queue and the login state.
// Copies share the same data.
class SharedState {
 public:
  // Creates the data directory if needed, reads config.json, pending.json and jobs.json (a file
  // that cannot be parsed is moved aside, see below, and replaced by defaults, an empty queue or
  // an empty job list), and writes config.json back.
  static Result<SharedState> load(const std::filesystem::path& data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path config_path() const { return data_dir_ / "config.json"; }
  std::filesystem::path pending_path() const { return data_dir_ / "pending.json"; }
  std::filesystem::path jobs_path() const { return data_dir_ / "jobs.json"; }

  // Settings.
  AppConfig config() const;
  void set_config(AppConfig config);
  // Changes the settings in one step under the config lock (no I/O inside `change`).
  void update_config(const std::function<void(AppConfig&)>& change);
  Result<void> persist_config() const;
  // The settings and the generation of their service, read in one step.
  ServiceSettings service_settings() const;
  bool service_current(uint64_t generation) const;
  // Changes the settings only while the service is still that of `generation`.
  bool update_config_for(uint64_t generation, const std::function<void(AppConfig&)>& change);

  // Pending scan queue.
  // Queues one scan and waits until it is written; a failed write is logged, and the scan stays
  // queued in memory for the next write.
  ScanEvent queue_scan(std::string raw_value, std::string format, std::string source,
                       std::string_view job_id, std::string_view label);

  using QueuedScans = brimtrace::QueuedScans;
  // Queues all of a job's scans in one step and returns once one write of pending.json holds
  // them (or that write failed). Jobs that arrive while a write is in progress share the next
  // write. A value already pending (or earlier in the same list) is marked a duplicate.
  // `events` says whether the scans' events are wanted back (see ScanQueue::queue).
  QueuedScans queue_scans(std::span<const DecodedBarcode> barcodes, std::string_view source,
                          std::string_view job_id, std::string_view label,
                          ScanQueue::Events events = ScanQueue::Events::Returned);
  size_t pending_count() const;
  std::vector<ScanEvent> pending() const;
  // The first `limit` pending events, oldest first.
  std::vector<ScanEvent> pending(size_t limit) const;
  // Removes the events whose ids are listed; returns how many are left.
  size_t remove_pending(const std::vector<std::string>& ids);
  // Moves the events whose ids are listed behind all the others, keeping the order within each
  // part, so that they are sent again only after everything else.
  void move_pending_to_back(const std::vector<std::string>& ids);
  // Writes pending.json with everything queued (or shares a write that starts after the call).
  Result<void> persist_pending() const;
  // How long after a failed write of pending.json it is tried again with no new job.
  void set_pending_retry_interval(std::chrono::milliseconds interval);

  // Recent jobs, newest first.
  void push_job(EventSink& events, JobSummary job);
  // The same, keeping the job's bytes (up to kMaxKeptJobBytes) while it is listed and the total
  // allows. The bytes are copied before any lock is taken.
  void push_job(EventSink& events, JobSummary job, std::string_view bytes);
  // A listed job's kept bytes; nothing when the id is unknown or its bytes were dropped.
  // A job sent again, recorded like the others (with the bytes sent) but counting no barcodes
  // and no missed label: the job it repeats did.
  void push_resent_job(EventSink& events, JobSummary job, std::string_view bytes);
  // A listed job's summary.
  std::optional<JobSummary> job(std::string_view id) const;
  std::optional<KeptJobBytes> job_bytes(std::string_view id) const;
  std::vector<JobSummary> jobs() const;
  size_t jobs_count() const;
  // The barcodes of every job since start, and the jobs the printer missed since it last took one.
  JobCounters job_counters() const;
  // Whether the settings name a printer to forward to (an address or a CUPS queue).
  bool forward_target() const;
  // The listed summaries (never their bytes) are written to jobs.json at most once a second
  // after a change, and when the last copy of this handle goes; this writes them now.
  Result<void> persist_jobs() const;

  // Login state (memory only).
  AuthState auth() const;
  void set_auth(AuthState auth);
  // Changes the login state in one step under its lock (no I/O inside `change`).
  void update_auth(const std::function<void(AuthState&)>& change);
  // The login state, only while the service is still that of `generation`.
  std::optional<AuthState> auth_for(uint64_t generation) const;
  // Changes the login state only while the service is still that of `generation` and `change`
  // accepts it (returns true); false when nothing changed. What was begun under another service,
  // or for a login that has been replaced since, so stores nothing.
  bool update_auth_for(uint64_t generation, const std::function<bool(AuthState&)>& change);

  // The mode and counts under the lock order, for the status command.
  CaptureStatus status(bool running) const;

 private:
  struct Shared;
  SharedState(std::filesystem::path data_dir, std::shared_ptr<Shared> shared);

  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> shared_;
};

// The text that `load` uses when the data directory cannot be created.
inline constexpr const char* kCreateDataDirError = "create BrimTrace Print data directory";

}  // namespace brimtrace
