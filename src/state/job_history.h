#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "model/json_forms.h"
#include "model/records.h"

namespace brimtrace {

// The recent jobs' summaries as written to the data folder, newest first; never their bytes.
std::string job_history_text(const std::vector<JobSummary>& jobs);
Result<std::vector<JobSummary>> job_history_from_json(const ordered_json& value);

// Keeps jobs.json in step with the recent job list, so that the list outlives a restart. Writes
// run on a thread of their own, at most once per `interval`, so that recording a job never waits
// on the disk; each write replaces the whole file in one step (a crash leaves the old file or the
// new one, never a torn one) and a job recorded just before a crash may be missing from it.
// Destroying it writes what is still unwritten.
class JobHistory {
 public:
  using Snapshot = std::function<std::vector<JobSummary>()>;

  // The summaries kept in `path`: none when there is no file. A file that cannot be read is set
  // aside (logged) and the list starts empty.
  static Result<std::vector<JobSummary>> read(const std::filesystem::path& path);

  // `snapshot` gives the list to write; it is called on the writer thread with no lock held.
  JobHistory(std::filesystem::path path, Snapshot snapshot,
             std::chrono::milliseconds interval = std::chrono::seconds(1));
  JobHistory(const JobHistory&) = delete;
  JobHistory& operator=(const JobHistory&) = delete;
  ~JobHistory();

  // The list changed: the writer writes it soon.
  void changed();
  // Writes the list now, on the calling thread, unless nothing changed since the last write.
  Result<void> flush();

 private:
  void run();
  Result<void> write_now();

  std::filesystem::path path_;
  Snapshot snapshot_;
  std::chrono::milliseconds interval_;
  // Guards the flags below; held alone and never across the write.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool stopping_ = false;
  // One write at a time, so an older snapshot never lands after a newer one.
  std::mutex write_mutex_;
  std::thread writer_;
};

}  // namespace brimtrace
