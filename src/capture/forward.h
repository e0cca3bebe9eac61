#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capture/capture_timings.h"

namespace brimtrace {

inline constexpr const char* kLpJobTitle = "BrimTrace Print";
inline constexpr std::chrono::milliseconds kForwardConnectTimeout = CaptureTimings{}.connect;

// Whether a job reached the physical printer, and why not.
struct ForwardOutcome {
  bool forwarded = false;
  // The job's error text.
  std::optional<std::string> error;
  // The same failure with every step that led to it, for the log.
  std::optional<Error> failure;
};

// Opens the TCP connection to `forward_addr`, a literal IP socket address ("a.b.c.d:port" or
// "[v6]:port", used exactly as stored: no name lookup, no trimming), waiting at most `timeout`.
// The error's message is "invalid forward address" or "forward connect failed", with the
// operation and the system's reason beneath it; job_error_text() makes the job's text of it.
Result<UniqueFd> connect_forward(std::string_view forward_addr,
                                 std::chrono::milliseconds timeout = kForwardConnectTimeout);

// Writes all of `bytes` to a connection opened by connect_forward. Error message:
// "forward write failed", with `printer` (its address) and the system's reason beneath it.
Result<void> write_forward(int fd, std::string_view bytes,
                           std::string_view printer = "the printer");

// Sends a whole job by TCP (connect, write, close): the way a spool file is forwarded.
ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes,
                                  std::chrono::milliseconds timeout = kForwardConnectTimeout);

// Hands a job to a CUPS queue with `lp -d {queue} -o raw -t "BrimTrace Print"`, blocking until
// lp has finished.
ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes);

// A socket address as text: "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const sockaddr_storage& address);

}  // namespace brimtrace
