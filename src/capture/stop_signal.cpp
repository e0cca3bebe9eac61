#include "capture/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include "base/log.h"

namespace brimtrace {

Result<std::shared_ptr<StopSignal>> StopSignal::create() {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) {
    const int err = errno;
    return std::unexpected(system_error("create capture stop eventfd", err));
  }
  return std::shared_ptr<StopSignal>(new StopSignal(std::move(event)));
}

void StopSignal::request() {
  if (requested_.exchange(true)) return;
  // The counter only has to become non-zero; nobody reads it back, so it stays readable.
  const uint64_t one = 1;
  for (;;) {
    if (::write(event_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    if (errno == EINTR) continue;
    const int err = errno;
    log_error("wake capture threads for stop", system_error("write capture stop eventfd", err));
    return;
  }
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
