#include "state/scan_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "model/json_forms.h"
#include "state/record_files.h"

namespace brimtrace {

namespace fs = std::filesystem;

Result<std::vector<ScanEvent>> ScanQueue::read(const fs::path& file) {
  auto stored = read_record_file<std::vector<ScanEvent>>(file, scan_events_from_json);
  if (!stored) TRY(set_aside_unusable(file, stored.error(), "an empty queue"));
  if (stored && *stored) return std::move(**stored);
  return std::vector<ScanEvent>{};
}

ScanQueue::ScanQueue(fs::path file, std::vector<ScanEvent> events) : file_(std::move(file)) {
  auto pending = pending_.lock();
  pending->events = std::move(events);
  for (const ScanEvent& e : pending->events) ++pending->values[e.rawValue];
}

QueuedScans ScanQueue::queue(std::span<const DecodedBarcode> barcodes, std::string_view source,
                             std::string_view job_id, std::string_view label) {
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
    auto pending = pending_.lock();
    const std::string now = rfc3339_now();
    for (ScanEvent& event : queued.events) {
      event.duplicate = pending->values[event.rawValue]++ > 0;
      event.capturedAt = now;
      pending->events.push_back(event);
    }
    version = ++pending->version;
  }
  queued.saved = commit(version);
  return queued;
}

size_t ScanQueue::count() const { return pending_.lock()->events.size(); }

std::vector<ScanEvent> ScanQueue::events() const { return pending_.lock()->events; }

size_t ScanQueue::remove(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
  auto pending = pending_.lock();
  const size_t removed = std::erase_if(pending->events, [&](const ScanEvent& e) {
    if (!gone.contains(e.id)) return false;
    auto value = pending->values.find(e.rawValue);
    if (--value->second == 0) pending->values.erase(value);
    return true;
  });
  if (removed > 0) ++pending->version;
  return pending->events.size();
}

void ScanQueue::move_to_back(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string_view> moving(ids.begin(), ids.end());
  auto pending = pending_.lock();
  auto back = std::stable_partition(pending->events.begin(), pending->events.end(),
                                    [&](const ScanEvent& e) { return !moving.contains(e.id); });
  if (back != pending->events.end()) ++pending->version;
}

Result<void> ScanQueue::persist() { return commit(version_for_a_new_write()); }

void ScanQueue::set_retry_interval(std::chrono::milliseconds interval) {
  commit_.lock()->retry_interval = interval;
  retry_wake_.notify_all();
}

uint64_t ScanQueue::version_for_a_new_write() { return ++pending_.lock()->version; }

Result<void> ScanQueue::commit(uint64_t upto) {
  {
    auto state = commit_.lock();
    for (;;) {
      if (state->durable_version >= upto) return {};
      // The write that held these changes failed; they stay queued for the next one.
      if (state->attempted_version >= upto && state->last_failure) {
        return std::unexpected(*state->last_failure);
      }
      if (!state->writing) break;
      commit_done_.wait(state.lock());
    }
    state->writing = true;
  }

  // This writer's snapshot holds every change made until now, including those of every job that
  // waited while the previous write was in progress.
  uint64_t version = 0;
  Result<void> written = write_file(version);
  if (!written) written = std::unexpected(root_text_outermost(std::move(written).error()));

  auto state = commit_.lock();
  state->writing = false;
  state->attempted_version = std::max(state->attempted_version, version);
  if (written) {
    state->durable_version = std::max(state->durable_version, version);
    state->last_failure.reset();
  } else {
    state->last_failure = written.error();
    std::call_once(retrier_started_, [this] {
      retrier_ = std::jthread([this](std::stop_token stop) { retry_failed_writes(stop); });
    });
    retry_wake_.notify_all();
  }
  commit_done_.notify_all();
  return written;
}

// Like replace_file, but the text is made from the queue piece by piece under the pending lock
// (the snapshot), so that neither a copy of the list nor the whole text is ever held; only the
// flush, which is the slow part, waits until the lock is released.
Result<void> ScanQueue::write_file(uint64_t& version) {
  fs::path tmp = file_;
  tmp.replace_extension("tmp");
  const std::string tmp_name = path_text(tmp);
  {
    UniqueFd fd = TRY(open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    TRY(set_mode(fd.get(), tmp_name, 0600));
    {
      constexpr size_t kPiece = 256 * 1024;
      std::string piece;
      piece.reserve(kPiece + 4096);
      auto pending = pending_.lock();
      version = pending->version;
      size_t written = 0;
      for (const ScanEvent& e : pending->events) {
        append_pending_event(piece, written++, e.id, e.rawValue, e.format, e.duplicate,
                             e.capturedAt, e.source, pretty_pending_metadata(e.sourceMetadata));
        if (piece.size() >= kPiece) {
          TRY(write_all(fd.get(), piece, tmp_name));
          piece.clear();
        }
      }
      append_pending_end(piece, written);
      TRY(write_all(fd.get(), piece, tmp_name));
    }
    TRY(sync_file(fd.get(), tmp_name));
  }
  TRY(rename_file(tmp, file_));
  // As replace_file: a failed flush of the folder still leaves a complete file either way.
  const fs::path dir = file_.parent_path().empty() ? fs::path(".") : file_.parent_path();
  if (auto synced = sync_directory(dir); !synced) {
    log_warning("replaced file may not survive a crash", synced.error());
  }
  return {};
}

// Without it, scans whose write failed would wait for the next job to reach the disk.
void ScanQueue::retry_failed_writes(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      auto state = commit_.lock();
      if (!retry_wake_.wait(state.lock(), stop, [&] { return state->last_failure.has_value(); })) {
        break;
      }
      const auto due = std::chrono::steady_clock::now() + state->retry_interval;
      // Wakes early only to stop.
      retry_wake_.wait_until(state.lock(), stop, due, [] { return false; });
      if (stop.stop_requested()) break;
      if (!state->last_failure) continue;  // another write got through meanwhile
    }
    if (auto written = commit(version_for_a_new_write()); written) {
      log_info("pending.json written after an earlier failure");
    } else {
      log_error("pending.json still not written, scans kept in memory", written.error());
    }
  }
}

}  // namespace brimtrace
