#include "state/scan_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/heap.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "model/json_forms.h"
#include "model/pending_file.h"
#include "state/record_files.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// Removing this many scans at once is worth handing freed memory back to the system.
constexpr size_t kReleaseAfter = 1000;

// The origin for a scan read back: the one before it when they match (the scans of one job are
// stored one after another), a new one otherwise.
std::shared_ptr<const ScanOrigin> origin_for(const std::shared_ptr<const ScanOrigin>& previous,
                                             ScanEvent& event) {
  if (previous && previous->source == event.source && previous->captured_at == event.capturedAt &&
      previous->metadata == event.sourceMetadata) {
    return previous;
  }
  auto origin = std::make_shared<ScanOrigin>();
  origin->source = std::move(event.source);
  origin->captured_at = std::move(event.capturedAt);
  origin->metadata_text = pretty_pending_metadata(event.sourceMetadata);
  origin->metadata = std::move(event.sourceMetadata);
  return origin;
}

// The queue kept in `file`, built event by event straight from its text: no parsed copy of the
// file is held beside the records.
Result<std::optional<std::vector<QueuedScan>>> read_scans(const fs::path& file) {
  const std::optional<std::string> text = TRY(read_record_text(file));
  if (!text) return std::nullopt;
  std::vector<QueuedScan> scans;
  std::shared_ptr<const ScanOrigin> origin;
  auto take = [&](ScanEvent& event) {
    origin = origin_for(origin, event);
    scans.push_back({std::move(event.id), std::move(event.rawValue), std::move(event.format),
                     origin, event.duplicate});
  };
  TRY_CONTEXT(read_pending_events(*text, take), "read " + path_text(file));
  return scans;
}

}  // namespace

ScanEvent QueuedScan::event() const {
  return {id, value, format, duplicate, origin->captured_at, origin->source, origin->metadata};
}

Result<std::vector<QueuedScan>> ScanQueue::read(const fs::path& file) {
  auto stored = read_scans(file);
  if (!stored) TRY(set_aside_unusable(file, stored.error(), "an empty queue"));
  if (stored && *stored) return std::move(**stored);
  return std::vector<QueuedScan>{};
}

ScanQueue::ScanQueue(fs::path file, std::vector<QueuedScan> scans) : file_(std::move(file)) {
  size_t read = 0;
  {
    auto pending = pending_.lock();
    pending->scans = std::move(scans);
    for (const QueuedScan& scan : pending->scans) ++pending->values[scan.value];
    read = pending->scans.size();
  }
  // Reading a large queue freed the parsed text and value, many times the queue's own size. A
  // small one is not worth it: trimming would hand back pages the first jobs then fault in again.
  if (read >= kReleaseAfter) release_free_memory();
}

QueuedScans ScanQueue::queue(std::span<const DecodedBarcode> barcodes, std::string_view source,
                             std::string_view job_id, std::string_view label, Events events) {
  QueuedScans queued{{}, {}};
  if (barcodes.empty()) return queued;
  const bool returned = events == Events::Returned;
  auto origin = std::make_shared<ScanOrigin>();
  origin->source = std::string(source);
  origin->metadata = ordered_json::object();
  origin->metadata["jobId"] = std::string(job_id);
  origin->metadata["label"] = std::string(label);
  origin->metadata_text = pretty_pending_metadata(origin->metadata);
  // The records (and events) are made before the lock is taken; the lock then only moves them
  // in and settles the duplicate flags and the time.
  std::vector<QueuedScan> scans;
  scans.reserve(barcodes.size());
  if (returned) queued.events.reserve(barcodes.size());
  for (const DecodedBarcode& barcode : barcodes) {
    scans.push_back({new_uuid(), barcode.value, barcode.format, nullptr, false});
    if (!returned) continue;
    queued.events.push_back({scans.back().id,
                             barcode.value,
                             barcode.format,
                             false,
                             {},
                             origin->source,
                             origin->metadata});
  }
  uint64_t version = 0;
  std::shared_ptr<const ScanOrigin> shared;
  {
    auto pending = pending_.lock();
    // The time is taken under the lock so that the file's order is the order of the times.
    origin->captured_at = rfc3339_now();
    shared = std::move(origin);
    // Grown by doubling, not by the job: a job at a time onto a long queue must not copy the
    // whole queue each time, nor a large job grow it step by step.
    const size_t needed = pending->scans.size() + scans.size();
    if (needed > pending->scans.capacity()) {
      pending->scans.reserve(std::max(needed, 2 * pending->scans.capacity()));
    }
    for (size_t i = 0; i < scans.size(); ++i) {
      QueuedScan& scan = scans[i];
      scan.duplicate = pending->values[scan.value]++ > 0;
      if (returned) queued.events[i].duplicate = scan.duplicate;
      scan.origin = shared;
      pending->scans.push_back(std::move(scan));
    }
    version = ++pending->version;
  }
  for (ScanEvent& event : queued.events) event.capturedAt = shared->captured_at;
  queued.saved = commit(version);
  return queued;
}

size_t ScanQueue::count() const { return pending_.lock()->scans.size(); }

std::vector<ScanEvent> ScanQueue::events() const { return events(SIZE_MAX); }

std::vector<ScanEvent> ScanQueue::events(size_t limit) const {
  std::vector<ScanEvent> events;
  auto pending = pending_.lock();
  const size_t count = std::min(limit, pending->scans.size());
  events.reserve(count);
  for (size_t i = 0; i < count; ++i) events.push_back(pending->scans[i].event());
  return events;
}

size_t ScanQueue::remove(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> gone(ids.begin(), ids.end());
  size_t removed = 0;
  size_t left = 0;
  {
    auto pending = pending_.lock();
    removed = std::erase_if(pending->scans, [&](const QueuedScan& scan) {
      if (!gone.contains(scan.id)) return false;
      auto value = pending->values.find(scan.value);
      if (--value->second == 0) pending->values.erase(value);
      return true;
    });
    if (removed > 0) ++pending->version;
    left = pending->scans.size();
    // A queue that was once large keeps no room for it once mostly uploaded.
    if (removed >= kReleaseAfter && pending->scans.capacity() > 4 * (left + 16)) {
      pending->scans.shrink_to_fit();
    }
  }
  if (removed >= kReleaseAfter) release_free_memory();
  return left;
}

void ScanQueue::move_to_back(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string_view> moving(ids.begin(), ids.end());
  auto pending = pending_.lock();
  auto back = std::stable_partition(pending->scans.begin(), pending->scans.end(),
                                    [&](const QueuedScan& s) { return !moving.contains(s.id); });
  if (back != pending->scans.end()) ++pending->version;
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

// The text is made from the queue piece by piece under the pending lock (the snapshot), so that
// neither a copy of the list nor the whole text is ever held; the flush, which is the slow part,
// runs after the lock is released.
Result<void> ScanQueue::write_file(uint64_t& version) {
  return replace_file_with(file_, [&](int fd, std::string_view name) -> Result<void> {
    constexpr size_t kPiece = 256 * 1024;
    std::string piece;
    piece.reserve(kPiece + 4096);
    auto pending = pending_.lock();
    version = pending->version;
    size_t written = 0;
    for (const QueuedScan& s : pending->scans) {
      append_pending_event(piece, written++, s.id, s.value, s.format, s.duplicate,
                           s.origin->captured_at, s.origin->source, s.origin->metadata_text);
      if (piece.size() >= kPiece) {
        TRY(write_all(fd, piece, name));
        piece.clear();
      }
    }
    append_pending_end(piece, written);
    return write_all(fd, piece, name);
  });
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
