#include "state/job_history.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"
#include "state/job_list.h"
#include "state/record_files.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

Result<std::vector<std::string>> text_list(const ordered_json& object, const char* key) {
  const ordered_json* list = find_member(object, key);
  if (list == nullptr || !list->is_array()) return fail(std::string(key) + " must be a list");
  std::vector<std::string> texts;
  for (const ordered_json& item : *list) {
    if (!item.is_string()) return fail(std::string(key) + " must hold texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Result<JobSummary> job_from_json(const ordered_json& value) {
  if (!value.is_object()) return fail("job must be a JSON object");
  JobSummary job;
  job.id = TRY(required_text(value, "id"));
  job.source = TRY(required_text(value, "source"));
  job.label = TRY(required_text(value, "label"));
  job.bytes = TRY(required_count(value, "bytes"));
  const ordered_json* barcodes = find_member(value, "barcodes");
  if (barcodes == nullptr || !barcodes->is_array()) return fail("barcodes must be a list");
  for (const ordered_json& barcode : *barcodes) {
    if (!barcode.is_object()) return fail("barcode must be a JSON object");
    job.barcodes.push_back(
        {TRY(required_text(barcode, "format")), TRY(required_text(barcode, "value"))});
  }
  job.capturedAt = TRY(required_text(value, "capturedAt"));
  job.forwarded = TRY(required_boolean(value, "forwarded"));
  job.error = TRY(optional_text(value, "error"));
  job.notes = TRY(text_list(value, "notes"));
  return job;
}

}  // namespace

std::string job_history_text(const std::vector<JobSummary>& jobs) {
  ordered_json list = ordered_json::array();
  for (const JobSummary& job : jobs) list.push_back(to_json(job));
  return compact(list);
}

Result<std::vector<JobSummary>> job_history_from_json(const ordered_json& value) {
  if (!value.is_array()) return fail("recent jobs must be a JSON array");
  std::vector<JobSummary> jobs;
  for (size_t i = 0; i < value.size() && jobs.size() < kMaxRecentJobs; ++i) {
    jobs.push_back(TRY_CONTEXT(job_from_json(value[i]), "job " + std::to_string(i)));
  }
  return jobs;
}

Result<std::vector<JobSummary>> JobHistory::read(const fs::path& path) {
  auto kept = read_record_file<std::vector<JobSummary>>(path, job_history_from_json);
  if (kept) return kept->value_or(std::vector<JobSummary>{});
  // The history is a convenience: an unreadable one never keeps the program from starting.
  TRY(set_aside_unusable(path, kept.error(), "an empty job list"));
  return std::vector<JobSummary>{};
}

JobHistory::JobHistory(fs::path path, Snapshot snapshot, std::chrono::milliseconds interval)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), interval_(interval) {
  writer_ = std::thread([this] { run(); });
}

JobHistory::~JobHistory() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  if (auto written = flush(); !written) log_error("recent jobs not saved at exit", written.error());
}

void JobHistory::changed() {
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
  wake_.notify_all();
}

Result<void> JobHistory::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
  }
  return write_now();
}

Result<void> JobHistory::write_now() {
  std::lock_guard writing(write_mutex_);
  {
    // Cleared before the snapshot: a job pushed from here on marks the list again.
    std::lock_guard lock(mutex_);
    dirty_ = false;
  }
  const std::string text = job_history_text(snapshot_());
  auto written = replace_file(path_, text, 0600);
  if (!written) {
    std::lock_guard lock(mutex_);
    dirty_ = true;  // tried again with the next write
  }
  return written;
}

void JobHistory::run() {
  // A write that keeps failing (a full disk) is retried every interval but reported once, and
  // again once it works.
  bool failing = false;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return dirty_ || stopping_; });
    // Written an interval after the first change, not at once: the jobs of a burst share one
    // write, and a large job's record is announced before its copy is made for the file.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
    if (stopping_) return;  // the destructor writes what is left
    lock.unlock();
    auto written = write_now();
    if (!written && !failing) log_error("recent jobs not saved (trying again)", written.error());
    if (written && failing) log_info("recent jobs saved again");
    failing = !written;
    lock.lock();
  }
}

}  // namespace brimtrace
