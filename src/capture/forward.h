#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

inline constexpr int kForwardConnectTimeoutMs = 3000;
inline constexpr const char* kLpJobTitle = "BrimTrace Print";

// Whether a job reached the physical printer, and why not.
struct ForwardOutcome {
  bool forwarded = false;
  std::optional<std::string> error;
};

// Opens the TCP connection to `forward_addr`, a literal IP socket address ("a.b.c.d:port" or
// "[v6]:port", used exactly as stored: no name lookup, no trimming), waiting at most 3 s.
// The error message is the job's error text: "invalid forward address: {reason}" or
// "forward connect failed: {error}".
Result<UniqueFd> connect_forward(std::string_view forward_addr);

// Writes all of `bytes` to a connection opened by connect_forward. Error text:
// "forward write failed: {error}".
Result<void> write_forward(int fd, std::string_view bytes);

// Sends a whole job by TCP (connect, write, close): the way a spool file is forwarded.
ForwardOutcome forward_to_address(std::string_view forward_addr, std::string_view bytes);

// Hands a job to a CUPS queue with `lp -d {queue} -o raw -t "BrimTrace Print"`, blocking until
// lp has finished.
ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes);

}  // namespace brimtrace
