#include "capture/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>

#include "base/log.h"

namespace brimtrace {

Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) {
    const int err = errno;
    return std::unexpected(system_error("create capture stop eventfd", err));
  }
  UniqueFd cut_off_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cut_off_event) {
    const int err = errno;
    return std::unexpected(system_error("create capture cut-off eventfd", err));
  }
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(event), std::move(cut_off_event)));
}

namespace {

// The counter only has to become non-zero; nobody reads it back, so it stays readable.
void raise_event(int fd, const char* what) {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    if (errno == EINTR) continue;
    const int err = errno;
    log_error(std::string("wake capture threads for ") + what,
              system_error(std::string("write capture ") + what + " eventfd", err));
    return;
  }
}

}  // namespace

void StopSignal::request() {
  if (requested_.exchange(true)) return;
  source_.request_stop();
  raise_event(event_.get(), "stop");
}

void StopSignal::cut_off() {
  if (cut_off_requested_.exchange(true)) return;
  raise_event(cut_off_event_.get(), "cut-off");
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (requested()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd event{event_.get(), POLLIN, 0};
    const int ready = ::poll(&event, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0) return requested();
    if (errno == EINTR) continue;
    const int err = errno;
    // Cannot happen with one valid descriptor; should it, the pause still has to pass, or the
    // caller would spin.
    log_error("wait for capture stop", system_error("poll capture stop eventfd", err));
    std::this_thread::sleep_for(left);
    return requested();
  }
}

}  // namespace brimtrace
