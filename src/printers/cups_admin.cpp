#include "printers/cups_admin.h"

#include "base/child_process.h"
#include "printers/printer_records.h"

namespace brimtrace {

namespace {

// The programs' messages go to our standard error; standard output is kept clear because the
// headless host speaks its protocol there.
constexpr ChildOptions kAdminStreams{
    .input = std::nullopt, .out = ChildStream::Discard, .err = ChildStream::Inherit};

}  // namespace

Result<void> run_with_elevation(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cannot_elevate, const std::string& refused) {
  // The reason a direct attempt failed does not matter: pkexec gets its chance either way.
  if (auto direct = run_child(program, args, kAdminStreams); direct && direct->success()) {
    return {};
  }
  std::vector<std::string> elevated_args{program};
  elevated_args.insert(elevated_args.end(), args.begin(), args.end());
  auto elevated = run_child("pkexec", elevated_args, kAdminStreams);
  if (!elevated) return fail(cannot_elevate, elevated.error().error);
  if (!elevated->success()) return fail(refused);
  return {};
}

Result<void> run_linux_admin(const std::string& program, const std::vector<std::string>& args,
                             const std::string& context) {
  return run_with_elevation(program, args, "run elevated " + context,
                            context + " failed; administrator approval may be required");
}

Result<void> run_cups_repair_command(const std::string& command) {
  return run_linux_admin(command, {kCaptureQueueName}, command);
}

}  // namespace brimtrace
