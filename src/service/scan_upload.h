#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "model/json_forms.h"
#include "model/records.h"
#include "net/http_client.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

// Events per upload request; a call uploads one batch.
inline constexpr size_t kSyncBatchSize = 100;

// Request bodies, keys in ascending byte order, schemaVersion 1.
ordered_json registration_body(const AppConfig& config);
ordered_json sync_body(const std::string& device_id, std::span<const ScanEvent> events);

// Uploads the oldest pending scans (at most one batch) and drops those the service
// acknowledges; those it rejects move behind the rest. Refreshes the access token and registers
// the device first when needed. Setting `cancel` ends a request to the service within about a
// second.
Result<SyncResult> sync_pending(SharedState& shared, const HttpTimeouts& timeouts = {},
                                const std::atomic<bool>* cancel = nullptr);

// A step of the automatic upload's thread, told to the observer in AutoUploadTiming.
enum class AutoUploadStep {
  RoundDone,     // acted on a job or the timer, whether or not anything was sent
  SyncLockBusy,  // found a "Sync now" upload under way and waits for it to end
};

// When the automatic upload runs, and how it waits after failures. Tests shorten them, and
// observe the steps to know what the uploader did instead of waiting a while and looking.
struct AutoUploadTiming {
  // After a captured job: at most one start per this long.
  std::chrono::milliseconds after_job{std::chrono::seconds(10)};
  // While scans are pending and no job comes.
  std::chrono::milliseconds while_pending{std::chrono::seconds(60)};
  // The wait after a failed batch, doubled after each further failure up to `longest_backoff`.
  std::chrono::milliseconds first_backoff{std::chrono::seconds(30)};
  std::chrono::milliseconds longest_backoff{std::chrono::minutes(10)};
  HttpTimeouts timeouts{};
  // Called on the uploader's thread, with none of its locks held.
  std::function<void(AutoUploadStep)> observer{};
};

// The background upload: while `autoUpload` is on and the device is signed in, uploads batch after
// batch until nothing is pending (or a batch takes nothing), after captured jobs and on a timer
// while scans wait. Each batch holds `sync_lock`, the lock the "Sync now" command holds too, so
// that two uploads never run at once. Each batch is reported as the event "upload" with its
// SyncResult, a failed one as "upload-failed" with {"error": text}.
//
// Owns one thread. stop() (and the destructor) cancels a request under way and waits for the
// thread; afterwards no event is emitted.
class AutoUploader {
 public:
  AutoUploader(SharedState shared, std::mutex& sync_lock, EventSink& events,
               AutoUploadTiming timing = {});
  ~AutoUploader();
  AutoUploader(const AutoUploader&) = delete;
  AutoUploader& operator=(const AutoUploader&) = delete;

  // A job was captured (with or without new scans: the queue says whether there is work).
  void job_captured();
  void stop();

 private:
  void run(std::stop_token stop);
  enum class Outcome { Idle, Uploaded, Failed };
  // Uploads until done, failed or stopped. Idle: nothing was sent (turned off, signed out,
  // nothing pending).
  Outcome drain(const std::stop_token& stop);
  void report(std::string_view event, const std::string& payload);
  void observe(AutoUploadStep step) const;

  SharedState shared_;
  std::mutex& sync_lock_;
  EventSink& events_;
  const AutoUploadTiming timing_;
  std::atomic<bool> cancel_{false};

  std::mutex wake_mutex_;  // guards job_waiting_; held alone, never across an upload
  std::condition_variable_any wake_;
  bool job_waiting_ = false;

  std::jthread thread_;  // last: starts after everything it uses exists
};

}  // namespace brimtrace
