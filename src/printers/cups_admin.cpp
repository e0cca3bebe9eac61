#include "printers/cups_admin.h"

#include <chrono>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "printers/printer_records.h"

namespace brimtrace {

namespace {

// The programs' messages go to our standard error; standard output is kept clear because the
// headless host speaks its protocol there.
constexpr ChildOptions kAdminStreams{.input = std::nullopt,
                                     .out = ChildStream::Discard,
                                     .err = ChildStream::Inherit,
                                     .environment = kCupsEnvironment};

// Nobody answering the administrator prompt must not hold the command (and the window's close)
// for ever; pkexec and what it runs are killed after this long.
constexpr std::chrono::minutes kElevatedTimeLimit{5};

// A device URI may carry a password ("smb://user:secret@host/queue"); the log never shows it.
std::string without_user_info(std::string_view arg) {
  const size_t scheme_end = arg.find("://");
  if (scheme_end == std::string_view::npos) return std::string(arg);
  const size_t host_start = scheme_end + 3;
  const size_t at = arg.find('@', host_start);
  if (at == std::string_view::npos || at > arg.find('/', host_start)) return std::string(arg);
  return std::string(arg.substr(0, host_start)) + "***" + std::string(arg.substr(at));
}

// The command as it would be typed, for the log and for error causes.
std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const std::string& arg : args) {
    text += ' ';
    text += without_user_info(arg);
  }
  return text;
}

std::string outcome_text(const ChildResult& result) {
  if (!result.exited) return "ended by a signal";
  return "exited with status " + std::to_string(result.status);
}

}  // namespace

Result<void> run_with_elevation(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cannot_elevate, const std::string& refused,
                                int cancel_fd) {
  const std::string command_line = command_text(program, args);
  ChildOptions direct_options = kAdminStreams;
  direct_options.cancel_fd = cancel_fd;
  auto cancelled = [&](const ChildFailure& failure, std::string_view program_name) {
    return fail(cannot_elevate + ": cancelled because BrimTrace Print is closing",
                failure.described(program_name));
  };
  // The reason a direct attempt failed does not matter: pkexec gets its chance either way.
  auto direct = run_child(program, args, direct_options);
  if (!direct && direct.error().kind == ChildFailure::Kind::Cancelled) {
    return cancelled(direct.error(), program);
  }
  if (direct && direct->success()) {
    log_info("ran " + command_line);
    return {};
  }
  log_info("asking for administrator rights: " + command_line + " did not succeed directly (" +
           (direct ? outcome_text(*direct) : direct.error().described(program).chain()) + ")");

  std::vector<std::string> elevated_args{program};
  elevated_args.insert(elevated_args.end(), args.begin(), args.end());
  ChildOptions elevated_options = kAdminStreams;
  elevated_options.time_limit = kElevatedTimeLimit;
  elevated_options.cancel_fd = cancel_fd;
  auto elevated = run_child("pkexec", elevated_args, elevated_options);
  if (!elevated && elevated.error().kind == ChildFailure::Kind::Cancelled) {
    return cancelled(elevated.error(), "pkexec");
  }
  if (!elevated && elevated.error().kind == ChildFailure::Kind::TimedOut) {
    return fail(cannot_elevate + ": no administrator approval within 5 minutes",
                elevated.error().described("pkexec"));
  }
  if (!elevated) return fail(cannot_elevate, elevated.error().described("pkexec"));
  if (!elevated->success()) {
    return fail(refused, Error("pkexec " + command_line + " " + outcome_text(*elevated)));
  }
  log_info("ran with administrator rights: " + command_line);
  return {};
}

Result<void> run_admin_helper(const AdminHelperRun& run, int cancel_fd) {
  const std::string program = run.through_pkexec ? "pkexec" : run.helper;
  std::vector<std::string> args = run.args;
  if (run.through_pkexec) args.insert(args.begin(), run.helper);
  const std::string command_line = command_text(program, args);
  log_info("running " + command_line);
  ChildOptions options = kAdminStreams;
  options.out = ChildStream::Capture;
  options.time_limit = kElevatedTimeLimit;
  options.cancel_fd = cancel_fd;
  auto ran = run_child(program, args, options);
  if (!ran && ran.error().kind == ChildFailure::Kind::Cancelled) {
    return fail(run.cannot_elevate + ": cancelled because BrimTrace Print is closing",
                ran.error().described(program));
  }
  if (!ran && ran.error().kind == ChildFailure::Kind::TimedOut) {
    return fail(run.cannot_elevate + ": no administrator approval within 5 minutes",
                ran.error().described(program));
  }
  if (!ran) return fail(run.cannot_elevate, ran.error().described(program));
  if (ran->success()) {
    log_info("ran " + command_line);
    return {};
  }
  const Error outcome(command_line + " " + outcome_text(*ran));
  // pkexec's own statuses: the dialog was dismissed, or authorization failed.
  if (run.through_pkexec && ran->exited && (ran->status == 126 || ran->status == 127)) {
    return fail(run.refused, outcome);
  }
  std::string said(trim_unicode_space(utf8_lossy(ran->out)));
  if (said.empty() || said.size() > 400 || said.find('\n') != std::string::npos) {
    return fail("the BrimTrace Print setup helper failed", outcome);
  }
  return fail(said, outcome);
}

Result<void> run_linux_admin(const std::string& program, const std::vector<std::string>& args,
                             const std::string& context, int cancel_fd) {
  return run_with_elevation(program, args, "run elevated " + context,
                            context + " failed; administrator approval may be required", cancel_fd);
}

Result<void> run_cups_repair_command(const std::string& command, int cancel_fd) {
  return run_linux_admin(command, {kCaptureQueueName}, command, cancel_fd);
}

}  // namespace brimtrace
