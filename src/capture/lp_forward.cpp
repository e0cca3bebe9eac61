#include <string>
#include <string_view>

#include "base/child_process.h"
#include "base/text.h"
#include "capture/forward.h"

namespace brimtrace {

namespace {

// lp translates its messages from the desktop's locale; the C locale keeps job texts and logs in
// one wording whatever the desktop's language.
constexpr std::string_view kLpEnvironment[] = {"LC_ALL=C"};

// A failed forward whose job text is fixed as given, with `cause` kept for the log.
ForwardOutcome forward_failed(std::string text, Error cause) {
  Error failure(text, std::move(cause));
  return {false, std::move(text), std::move(failure)};
}

ForwardOutcome run_lp(const std::string& queue, ChildOptions options) {
  options.environment = kLpEnvironment;
  const std::string command = "lp -d " + queue;
  auto result = run_child("lp", {"-d", queue, "-o", "raw", "-t", kLpJobTitle}, options);
  if (!result) {
    const ChildFailure& failure = result.error();
    // The job texts carry the system's reason only; the log gets the command as well.
    Error cause(command, failure.error);
    switch (failure.kind) {
      case ChildFailure::Kind::NotFound:
        return forward_failed("CUPS client tools are missing; install cups-client", cause);
      case ChildFailure::Kind::StartFailed:
      case ChildFailure::Kind::InputFailed:
        return forward_failed(Error("forward to CUPS printer failed", cause));
      case ChildFailure::Kind::WaitFailed:
        return forward_failed(Error("CUPS forward failed", cause));
      case ChildFailure::Kind::TimedOut:
        return forward_failed("CUPS forward failed: lp " + failure.error.message(), cause);
      case ChildFailure::Kind::Cancelled:
        return forward_failed(kStoppedMidJobError, cause);
    }
  }
  if (!result->success()) {
    std::string status = result->exited ? "exited with status " + std::to_string(result->status)
                                        : "was ended by a signal";
    return forward_failed(
        "CUPS forward failed: " + std::string(trim_ascii_space(utf8_lossy(result->err))),
        Error(command + " " + status));
  }
  return {true, std::nullopt, std::nullopt};
}

}  // namespace

ForwardOutcome forward_to_system_printer(const std::string& queue, std::string_view bytes,
                                         const ForwardLimits& limits) {
  return run_lp(queue, {.input = bytes,
                        .out = ChildStream::Discard,
                        .err = ChildStream::Capture,
                        .no_progress_limit = limits.lp_no_progress,
                        .cancel_fd = limits.cut_off_fd});
}

ForwardOutcome forward_file_to_system_printer(const std::string& queue, int file,
                                              const ForwardLimits& limits) {
  return run_lp(queue, {.input_file = file,
                        .out = ChildStream::Discard,
                        .err = ChildStream::Capture,
                        .no_progress_limit = limits.lp_no_progress,
                        .cancel_fd = limits.cut_off_fd});
}

}  // namespace brimtrace
