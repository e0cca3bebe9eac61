#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "capture/capture_timings.h"
#include "capture/raw_connections.h"
#include "capture/raw_listener.h"
#include "capture/reading_pool.h"
#include "capture/stop_signal.h"
#include "model/records.h"
#include "model/system_paths.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kNoCaptureRouteError = "no capture route enabled";
// Where the label formats stored on a printer's non-volatile drives are kept, in the data folder.
inline constexpr const char* kStoredFormatsFolder = "stored-formats";

// The running capture: the RAW listener and the spool watchers the settings ask for, each on its
// own thread. Stopping waits for every thread, RAW connection threads included, so nothing it
// started touches the event sink or the state after stop returns. Every thread waits on its own
// sockets and one stop signal, so stop wakes them all at once.
class CaptureRuntime {
 public:
  // Opens the routes of `settings.mode` (plus the capture-spool watcher when that folder
  // exists) and starts their threads, which wait as long as `timings` say. On failure nothing
  // is left running or bound.
  static Result<std::unique_ptr<CaptureRuntime>> start(AppConfig settings, SharedState state,
                                                       EventSink& events, const SystemPaths& paths,
                                                       CaptureTimings timings = {});

  CaptureRuntime(const CaptureRuntime&) = delete;
  CaptureRuntime& operator=(const CaptureRuntime&) = delete;
  ~CaptureRuntime();

  // Raises the stop signal and joins the route threads in start order (the RAW port is free
  // once the listener has been joined), then waits for open RAW jobs to be recorded. Whatever
  // still waits on a peer when the stop grace is over (a RAW job, a printer that stopped
  // reading, lp) is cut off then, so stop never waits on a peer longer than the grace.
  void stop();

  // Route threads started (open RAW connections not counted).
  size_t thread_count() const { return handles_.size(); }
  // The port the RAW listener is bound to, 0 when the RAW route is off.
  uint16_t raw_port() const { return raw_port_; }

 private:
  CaptureRuntime(std::shared_ptr<StopSignal> stop, CaptureTimings timings)
      : stop_(std::move(stop)), timings_(timings) {}

  std::shared_ptr<StopSignal> stop_;
  CaptureTimings timings_;
  bool stopped_ = false;
  bool announced_ = false;  // its start was logged, so its stop is too
  std::vector<std::thread> handles_;
  std::shared_ptr<RawConnections> connections_;
  std::shared_ptr<ReadingPool> reading_;
  uint16_t raw_port_ = 0;
};

// Whether two folder texts name the same path component by component, without resolving links:
// a trailing or doubled separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brimtrace
