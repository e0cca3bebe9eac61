#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// The one way a running capture is told to stop. Every capture thread waits in poll on its own
// sockets plus this signal's descriptor, so a request wakes all of them at once; nobody sleeps
// and checks a flag.
class StopSignal {
 public:
  static Result<std::shared_ptr<StopSignal>> create();

  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Idempotent; wakes every waiter.
  void request();
  bool requested() const { return requested_.load(); }
  // Readable once stop has been requested, and stays readable: for poll sets.
  int fd() const { return event_.get(); }
  // Waits `timeout` unless stop is requested first. True when it was.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Stopped along with the signal: for work that checks between steps (reading pictures).
  std::stop_token token() const { return source_.get_token(); }

  // The second stage, once the stop grace is over: whatever still waits on a printer, a client
  // or lp gives up at once. Idempotent.
  void cut_off();
  bool cut_off_requested() const { return cut_off_requested_.load(); }
  // Readable once cut off (stays readable), for poll sets and child programs.
  int cut_off_fd() const { return cut_off_event_.get(); }

 private:
  StopSignal(UniqueFd event, UniqueFd cut_off_event)
      : event_(std::move(event)), cut_off_event_(std::move(cut_off_event)) {}

  UniqueFd event_;
  UniqueFd cut_off_event_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> cut_off_requested_{false};
  std::stop_source source_;
};

}  // namespace brimtrace
