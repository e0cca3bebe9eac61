#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "capture/stop_signal.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

// What an exception says about itself, for the log.
std::string exception_text(const std::exception_ptr& exception);

// Logs at error level that the capture thread `what` ended by `exception`, and records a failure
// job under `source` and `label` so that the window shows it. Never throws.
void report_capture_thread_failure(std::string_view what, SharedState& state, EventSink& events,
                                   std::string_view source, std::string_view label,
                                   const std::exception_ptr& exception) noexcept;

// Runs the body of a capture thread. An exception that escapes it ends this thread alone (never
// the process) and is reported as above: a route that died must not vanish silently while
// capture still reads as running.
template <class Body>
void run_capture_thread(std::string_view what, SharedState& state, EventSink& events,
                        std::string_view source, std::string_view label, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    report_capture_thread_failure(what, state, events, source, label, std::current_exception());
  }
}

// Runs the body of a route thread (a listener, a watcher) as above, and starts it again after
// `pause` should it end by an exception before `stop`: a route that died is recorded and comes
// back rather than leaving capture running without it.
template <class Body>
void run_route_thread(std::string_view what, SharedState& state, EventSink& events,
                      std::string_view source, std::string_view label, const StopSignal& stop,
                      std::chrono::milliseconds pause, Body&& body) noexcept {
  for (;;) {
    bool failed = false;
    run_capture_thread(what, state, events, source, label, [&] {
      failed = true;
      body();
      failed = false;
    });
    if (!failed || stop.wait_for(pause)) return;
    log(LogLevel::Warning, std::string(what) + " started again");
  }
}

}  // namespace brimtrace
