#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capture/capture_timings.h"
#include "capture/socket_address.h"

namespace brimtrace {

inline constexpr const char* kLpJobTitle = "BrimTrace Print";
inline constexpr std::chrono::milliseconds kForwardConnectTimeout = CaptureTimings{}.connect;

// How long forwarding may wait on a printer or on lp, and what cuts it off at once.
struct ForwardLimits {
  std::chrono::milliseconds connect = CaptureTimings{}.connect;
  std::chrono::milliseconds stall = CaptureTimings{}.forward_stall;
  std::chrono::milliseconds lp_no_progress = CaptureTimings{}.lp_no_progress;
  // Readable once capture has stopped and its grace is over: forwarding gives up at once, with
  // the job error "capture stopped before the job ended". -1: nothing cuts it off.
  int cut_off_fd = -1;
};

ForwardLimits forward_limits(const CaptureTimings& timings, int cut_off_fd);

// The job error of a job that stop cut off (past the grace period).
inline constexpr const char* kStoppedMidJobError = "capture stopped before the job ended";

// Whether a job reached the physical printer, and why not.
struct ForwardOutcome {
  bool forwarded = false;
  // The job's error text.
  std::optional<std::string> error;
  // The same failure with every step that led to it, for the log.
  std::optional<Error> failure;
};

// A failed forward: the job shows "{phrase}: {the system's reason}" (job_error_text), the log
// the whole story.
ForwardOutcome forward_failed(Error failure);

// Opens the TCP connection to `forward_addr`, a literal IP socket address ("a.b.c.d:port" or
// "[v6]:port", used exactly as stored: no name lookup, no trimming), waiting at most `timeout`.
// The error's message is "invalid forward address" or "forward connect failed", with the
// operation and the system's reason beneath it; job_error_text() makes the job's text of it.
Result<UniqueFd> connect_forward(std::string_view forward_addr,
                                 std::chrono::milliseconds timeout = kForwardConnectTimeout);

// Writes all of `bytes` to a connection opened by connect_forward. Error message:
// "forward write failed", with `printer` (its address) and the system's reason beneath it;
// "forward stalled: the printer accepted no data for 120 s" when the printer took nothing for
// `limits.stall`; kStoppedMidJobError when cut off.
Result<void> write_forward(int fd, std::string_view bytes, std::string_view printer = "the printer",
                           const ForwardLimits& limits = {});

// Sends a whole job by TCP (connect, write, close): the way a spool file is forwarded.
ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  std::chrono::milliseconds timeout = kForwardConnectTimeout);
ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  const ForwardLimits& limits);
// The same for the rest of an open file, streamed from disk rather than read whole.
ForwardOutcome forward_file_to_address(std::string_view forward_addr, int file,
                                       const ForwardLimits& limits);

// Forwarding to a CUPS queue (its own file, lp_forward.cpp).

// Hands a job to a CUPS queue with `lp -d {queue} -o raw -t "BrimTrace Print"`, blocking until
// lp has finished, has made no progress for `limits.lp_no_progress`, or is cut off.
ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes,
                                         const ForwardLimits& limits = {});
// The same for the rest of an open file, which lp reads in pieces.
ForwardOutcome forward_file_to_system_printer(const std::string& queue, int file,
                                              const ForwardLimits& limits);

}  // namespace brimtrace
