#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "capture/raw_proxy.h"
#include "base/error.h"
#include "state/event_sink.h"
#include "model/system_paths.h"
#include "model/records.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kNoCaptureRouteError = "no capture route enabled";

// How long stop lets open RAW jobs finish on their own before it cuts them off.
inline constexpr std::chrono::milliseconds kRawStopGrace{5000};

// The running capture: the RAW listener and the spool watchers the settings ask for, each on its
// own thread. Stopping waits for every thread, RAW connection threads included, so nothing it
// started touches the event sink or the state after stop returns.
class CaptureRuntime {
 public:
  // Opens the routes of `settings.mode` (plus the capture-spool watcher when that folder
  // exists) and starts their threads. On failure nothing is left running or bound.
  static Result<std::unique_ptr<CaptureRuntime>> start(AppConfig settings, SharedState state,
                                                       EventSink& events, const SystemPaths& paths);

  CaptureRuntime(const CaptureRuntime&) = delete;
  CaptureRuntime& operator=(const CaptureRuntime&) = delete;
  ~CaptureRuntime();

  // Sets the stop flag and joins the route threads in start order (the RAW port is free once
  // the listener has been joined), then waits for open RAW jobs to be recorded.
  void stop();

  // Route threads started (open RAW connections not counted).
  size_t thread_count() const { return handles_.size(); }
  // The port the RAW listener is bound to, 0 when the RAW route is off.
  uint16_t raw_port() const { return raw_port_; }

 private:
  CaptureRuntime() = default;

  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::vector<std::thread> handles_;
  std::shared_ptr<RawConnections> connections_;
  uint16_t raw_port_ = 0;
};

// Opens the RAW listening socket: `listen_addr` is host:port ("[v6]:port" for a literal v6
// address); names are resolved and every address is tried in order. Non-blocking, and with
// SO_REUSEADDR so that a restarted capture can bind again at once.
Result<UniqueFd> bind_raw_listener(const std::string& listen_addr);

// Whether two folder texts name the same path component by component, without resolving links:
// a trailing or doubled separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brimtrace
