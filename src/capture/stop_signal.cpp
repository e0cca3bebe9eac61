#include "capture/stop_signal.h"

#include <poll.h>

#include <span>
#include <string>
#include <thread>

#include "base/descriptors.h"
#include "base/log.h"
#include "base/sockets.h"

namespace brimtrace {

namespace {

constexpr std::string_view kStopEvent = "capture stop eventfd";
constexpr std::string_view kCutOffEvent = "capture cut-off eventfd";

// The counter only has to become non-zero; nobody reads it back, so it stays readable.
void raise_event(int fd, std::string_view event, const char* what) {
  if (auto raised = raise_event_fd(fd, event); !raised) {
    log_error(std::string("wake capture threads for ") + what, raised.error());
  }
}

}  // namespace

Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  UniqueFd event = TRY(make_event_fd(kStopEvent));
  UniqueFd cut_off_event = TRY(make_event_fd(kCutOffEvent));
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(event), std::move(cut_off_event)));
}

void StopSignal::request() {
  if (requested_.exchange(true)) return;
  source_.request_stop();
  raise_event(event_.get(), kStopEvent, "stop");
}

void StopSignal::cut_off() {
  if (cut_off_requested_.exchange(true)) return;
  raise_event(cut_off_event_.get(), kCutOffEvent, "cut-off");
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  if (requested()) return true;
  pollfd event{event_.get(), POLLIN, 0};
  auto ready = poll_for(std::span(&event, 1), timeout, "poll " + std::string(kStopEvent));
  if (!ready) {
    // Cannot happen with one valid descriptor; should it, the pause still has to pass, or the
    // caller would spin.
    log_error("wait for capture stop", ready.error());
    std::this_thread::sleep_for(timeout);
  }
  return requested();
}

}  // namespace brimtrace
