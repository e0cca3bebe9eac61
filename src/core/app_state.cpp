/*
 * Creates the stopping event together with the state and raises it at most once, when the program
 * ends.
 */
#include "core/app_state.h"

#include "base/descriptors.h"
#include "base/log.h"

namespace brimtrace {

namespace {

constexpr std::string_view kStoppingEvent = "program stopping eventfd";

UniqueFd stopping_event() {
  auto event = make_event_fd(kStoppingEvent);
  if (event) return std::move(*event);
  // Only the administrative programs lose their early end; the flag still works.
  log_error("prepare to end administrative programs at exit", event.error());
  // Empty, so construction still succeeds and begin_stopping() sets only the flag.
  return UniqueFd();
}

}  // namespace

AppState::AppState(SharedState shared_state, SystemPaths system_paths)
    : shared(std::move(shared_state)),
      paths(std::move(system_paths)),
      stopping_event_(stopping_event()) {}

void AppState::begin_stopping() {
  // The exchange comes first: the flag is set even without a descriptor, and a second call returns
  // here.
  if (stopping.exchange(true) || !stopping_event_) return;
  if (auto raised = raise_event_fd(stopping_event_.get(), kStoppingEvent); !raised) {
    log_error("end administrative programs at exit", raised.error());
  }
}

}  // namespace brimtrace
