#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_runtime.h"
#include "model/json_forms.h"
#include "support/test_support.h"

namespace brimtrace::testing {

// A capture runtime on its own data directory, with every event recorded.
class CaptureHarness {
 public:
  // Starts capture with `settings`; a RAW listenAddr left at the default becomes 127.0.0.1:0.
  // `capture_spool` names the capture-spool folder (absent by default).
  explicit CaptureHarness(AppConfig settings, std::filesystem::path capture_spool = {},
                          CaptureTimings timings = {});

  CaptureRuntime& runtime() { return *runtime_; }
  uint16_t port() const { return runtime_->raw_port(); }
  SharedState& state() { return state_; }

  // The capture-job payloads so far, after waiting up to `timeout_ms` for `count` of them.
  std::vector<ordered_json> jobs(size_t count = 0, int timeout_ms = 20000) const;
  // Stops capture (which waits until open RAW jobs are recorded) and returns every job.
  std::vector<ordered_json> stop_and_jobs();

 private:
  TempDir tmp_;
  SharedState state_;
  RecordingEvents events_;
  std::unique_ptr<CaptureRuntime> runtime_;
};

// Writes a spool file that has settled already: it appears whole, under its name, at once, with
// a modification time a minute ago.
void write_settled(const std::filesystem::path& path, const std::string& bytes);

// Checks `done` every few milliseconds until it holds or `timeout` has passed; true when it held.
// For what the code under test does on its own time; assert on the result.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Collects what the program logs to standard error while it lives, for tests that check the
// log. Standard error is restored when it ends.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string text() const;

 private:
  TempDir tmp_;
  UniqueFd saved_stderr_;
};

}  // namespace brimtrace::testing
