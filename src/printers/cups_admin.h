#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// The CUPS programs translate their output from the desktop's locale, while we read the C
// locale's wording ("device for", "accepting requests"): every CUPS program runs with this.
inline constexpr std::string_view kCupsEnvironment[] = {"LC_ALL=C"};

// Runs an administrative program: directly first, and when that does not succeed (the program
// is missing, fails, or lacks rights) once more through pkexec, which asks for approval.
// Errors: "run elevated {context}" (pkexec cannot start, system error as cause) and
// "{context} failed; administrator approval may be required".
// Every attempt is killed once `cancel_fd` (an eventfd or pipe, -1 for none) becomes readable:
// the program is ending and must not wait for an administrator prompt.
Result<void> run_linux_admin(const std::string& program, const std::vector<std::string>& args,
                             const std::string& context, int cancel_fd = -1);

// `cupsenable` or `cupsaccept` for the capture queue, the command's name as the context.
Result<void> run_cups_repair_command(const std::string& command, int cancel_fd = -1);

// The same two attempts with the caller's own wording: the error is `cannot_elevate` (with the
// system error as cause) when pkexec cannot start or was cancelled, else `refused`.
Result<void> run_with_elevation(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cannot_elevate, const std::string& refused,
                                int cancel_fd = -1);

// How the privileged helper is run and what its failures are called.
struct AdminHelperRun {
  std::string helper;             // the helper program's path
  std::vector<std::string> args;  // its verb and arguments
  bool through_pkexec = true;     // false when this program is root itself
  std::string cannot_elevate;     // pkexec cannot start, or the program is closing
  std::string refused;            // the administrator said no
};

// Runs the helper once, through pkexec or directly. A helper that fails says why on its standard
// output (one line, naming the step): that line is the error. Bounded and cancelled like
// run_with_elevation.
Result<void> run_admin_helper(const AdminHelperRun& run, int cancel_fd = -1);

}  // namespace brimtrace
