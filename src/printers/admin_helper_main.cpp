// brimtrace-print-admin: the root steps of installing, repairing and removing the capture printer,
// run through pkexec. It trusts nothing from its caller but a verb and a queue name: the PPD, the
// pre-filter and the spool's owner it finds out itself, from files and facts only root controls.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "printers/capture_admin.h"

namespace {

using namespace brimtrace;

// The pre-filter root installs: the package's own copy beside an installed helper; the build
// tree's source for a helper run from there, which only root starting it directly may do (pkexec
// would run it for an account that can change the build tree).
Result<std::filesystem::path> prefilter_source(const AdminCaller& caller) {
  auto self = read_link("/proc/self/exe");
  if (self && *self == kInstalledAdminHelper)
    return std::filesystem::path(kInstalledPrefilterSource);
  if (caller.pkexec_uid || caller.real_uid != 0) {
    return fail(
        "this brimtrace-print-admin is not installed system-wide; install the brimtrace-print "
        "package, or run the development build as root");
  }
  return std::filesystem::path(BRIMTRACE_DEVELOPMENT_PREFILTER);
}

Result<void> run(std::span<const std::string> args) {
  if (::geteuid() != 0) return fail("brimtrace-print-admin must run as root");
  AdminCaller caller{.real_uid = ::getuid()};
  if (const char* uid = std::getenv("PKEXEC_UID")) caller.pkexec_uid = uid;
  const AdminRequest request = TRY(parse_admin_request(args, caller));
  // pkexec gives a fixed environment with a safe search path; root running the helper directly
  // chooses its own.
  AdminPaths paths{.prefilter_source = TRY(prefilter_source(caller))};
  if (request.verb == AdminRequest::Verb::Remove) return remove_capture_printer(paths);
  return install_capture_printer(request, paths);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto done = run(args);
  if (done) return 0;
  log_error("brimtrace-print-admin", done.error());
  // The program that ran us shows this line to the user; the log above keeps the causes.
  std::printf("%s\n", done.error().message().c_str());
  return 1;
}
