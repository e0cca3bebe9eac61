#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "state/event_sink.h"

namespace brimtrace {

// Lock order. Where one thread holds more than one of these locks it takes them in this order:
//
//   1. capture slot        (AppState)
//   2. config              (SharedState)
//   3. pending  or  jobs   (SharedState; never both at once)
//   4. auth                (SharedState; taken alone by the service client)
//
// The file-writer locks below each guard one file only; they are taken before the data lock
// whose snapshot they write, and never while another lock of this list is held. No lock is held
// across a child program, a network request or an event emission.

inline constexpr size_t kMaxRecentJobs = 200;

// The one handle to the settings, the recent jobs, the pending scan queue and the login state.
// Copies share the same data.
class SharedState {
 public:
  // Creates the data directory if needed, reads config.json and pending.json (a file that cannot
  // be parsed is moved aside, see below, and replaced by defaults or an empty queue), and writes
  // config.json back.
  static Result<SharedState> load(const std::filesystem::path& data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path config_path() const { return data_dir_ / "config.json"; }
  std::filesystem::path pending_path() const { return data_dir_ / "pending.json"; }

  // Settings.
  AppConfig config() const;
  void set_config(AppConfig config);
  // Changes the settings in one step under the config lock (no I/O inside `change`).
  void update_config(const std::function<void(AppConfig&)>& change);
  Result<void> persist_config() const;

  // Pending scan queue.
  ScanEvent queue_scan(std::string raw_value, std::string format, std::string source,
                       std::string_view job_id, std::string_view label);
  size_t pending_count() const;
  std::vector<ScanEvent> pending() const;
  // Removes the events whose ids are listed; returns how many are left.
  size_t remove_pending(const std::vector<std::string>& ids);
  Result<void> persist_pending() const;

  // Recent jobs, newest first.
  void push_job(EventSink& events, JobSummary job);
  std::vector<JobSummary> jobs() const;
  size_t jobs_count() const;

  // Login state (memory only).
  AuthState auth() const;
  void set_auth(AuthState auth);
  // Changes the login state in one step under its lock (no I/O inside `change`).
  void update_auth(const std::function<void(AuthState&)>& change);

  // The mode and counts under the documented lock order, for the status command.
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
