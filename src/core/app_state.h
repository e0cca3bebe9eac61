#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/unique_fd.h"
#include "model/system_paths.h"
#include "state/event_sink.h"
#include "state/lock_order.h"
#include "state/shared_state.h"

namespace brimtrace {

class CaptureRuntime;

// What every command works on: the shared state and the capture slot.
struct AppState {
  explicit AppState(SharedState shared_state, SystemPaths system_paths = {});

  SharedState shared;
  const SystemPaths paths;

  // The capture slot: holds the running capture, empty while capture is stopped. It is the only
  // record of whether capture runs. First in the lock order (see state/lock_order.h).
  // (A shared_ptr only so that this header needs none of the capture types.)
  RankedMutex capture_mutex{kCaptureSlotLock};
  std::shared_ptr<CaptureRuntime> capture;

  // Held for a whole upload of one batch, by "Sync now" and by the automatic upload alike, so
  // that two uploads never run at once. It guards no data: it is taken before any other lock
  // and, unlike them, held across the requests (sync_pending takes the others only briefly).
  std::mutex sync_mutex;

  // Set when the program ends: a request to the service under way gives up within about a
  // second, and an administrative program or prompt under way is killed, instead of holding
  // the close. `stopping_fd` is readable from then on (-1 if no eventfd could be made).
  std::atomic<bool> stopping{false};
  void begin_stopping();
  int stopping_fd() const { return stopping_event_.get(); }

 private:
  UniqueFd stopping_event_;
};

// What a command needs besides its arguments.
struct CommandContext {
  AppState& app;
  EventSink& events;
};

}  // namespace brimtrace
