#include "printers/virtual_printer.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/log.h"
#include "base/text.h"
#include "printers/capture_admin.h"
#include "printers/cups_admin.h"
#include "printers/discovery.h"

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

VirtualPrinterStatus status_with(bool installed, const char* detail) {
  return VirtualPrinterStatus{
      .installed = installed, .name = kCaptureDisplayName, .detail = detail};
}

// Output decoded and lower-cased for matching lpstat's English wording.
std::string lowered_output(const ChildResult& result) {
  return ascii_lower(utf8_lossy(result.out));
}

bool reports_enabled(const ChildResult& result) {
  return result.success() && !lowered_output(result).contains("disabled");
}

// "not accepting requests" contains "accepting requests"; a rejecting queue must not pass.
bool reports_accepting(const ChildResult& result) {
  const std::string output = lowered_output(result);
  return result.success() && output.contains("accepting requests") &&
         !output.contains("not accepting requests");
}

// The account running this program, by name where it has one: the desktop user who installs the
// capture printer and whose watcher takes the copies out of the spool.
std::string installing_user() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

Result<VirtualPrinterStatus> virtual_printer_status() {
  const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
  if (std::ranges::none_of(printers, [](const SystemPrinter& p) { return p.isVirtual; })) {
    return status_with(false, kNotInstalledDetail);
  }
  // Both queries run before either answer is looked at.
  auto enabled = run_child("lpstat", {"-p", kCaptureQueueName}, {.environment = kCupsEnvironment});
  if (!enabled)
    return fail("query BrimTrace Print CUPS state", enabled.error().described("lpstat"));
  auto accepting =
      run_child("lpstat", {"-a", kCaptureQueueName}, {.environment = kCupsEnvironment});
  if (!accepting) {
    return fail("query BrimTrace Print accepting state", accepting.error().described("lpstat"));
  }
  if (reports_enabled(*enabled) && reports_accepting(*accepting)) {
    return status_with(true, kReadyDetail);
  }
  return status_with(false, kNotReadyDetail);
}

AdminHelperSetup system_admin_helper() {
  AdminHelperSetup setup{.installed = kInstalledAdminHelper,
                         .development = BRIMTRACE_DEVELOPMENT_ADMIN_HELPER,
                         .as_root = ::geteuid() == 0};
  // Root may name another helper to run directly (a build elsewhere, a test's stand-in); for
  // everyone else only the installed one runs with privileges.
  if (const char* chosen = ::getenv("BRIMTRACE_ADMIN_HELPER"); chosen && setup.as_root) {
    setup.installed.clear();
    setup.development = chosen;
  }
  return setup;
}

namespace {

// The helper to run and how: the installed one through pkexec (directly when root), the build
// tree's only directly as root.
Result<AdminHelperRun> helper_run(const AdminHelperSetup& setup, std::vector<std::string> args,
                                  std::string cannot_elevate, std::string refused) {
  std::error_code ec;
  const bool installed = !setup.installed.empty() && fs::is_regular_file(setup.installed, ec);
  if (!installed && !setup.as_root) return fail(kNotInstalledSystemWide);
  const fs::path helper = installed ? setup.installed : setup.development;
  if (!installed && !fs::is_regular_file(helper, ec)) {
    return fail(std::string(kAdminHelperName) + " was not found at " + path_text(helper));
  }
  return AdminHelperRun{.helper = path_text(helper),
                        .args = std::move(args),
                        .through_pkexec = !setup.as_root,
                        .cannot_elevate = std::move(cannot_elevate),
                        .refused = std::move(refused)};
}

}  // namespace

Result<VirtualPrinterStatus> remove_virtual_printer(int cancel_fd) {
  return remove_virtual_printer(system_admin_helper(), cancel_fd);
}

Result<VirtualPrinterStatus> remove_virtual_printer(const AdminHelperSetup& helper, int cancel_fd) {
  log_info("removing the capture printer");
  const AdminHelperRun run = TRY(helper_run(helper, {"remove"}, "run elevated CUPS printer removal",
                                            "removing BrimTrace Print from CUPS failed"));
  TRY(run_admin_helper(run, cancel_fd));
  log_info("capture printer removed");
  return virtual_printer_status();
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target, const SystemPaths&,
                                                     int cancel_fd) {
  return install_virtual_printer(target, system_admin_helper(), cancel_fd);
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const AdminHelperSetup& helper,
                                                     int cancel_fd) {
  const std::string queue(trim_unicode_space(target));
  if (is_capture_queue_name(queue)) return fail("BrimTrace Print cannot forward to itself");
  if (queue.empty()) return fail("choose the physical printer to forward to first");

  const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
  // A listed name CUPS itself would refuse is no queue we can clone: the helper refuses it too.
  auto chosen = std::ranges::find_if(printers, [&](const SystemPrinter& p) {
    return p.name == queue && !p.isVirtual && is_cups_queue_name(p.name);
  });
  if (chosen == printers.end()) {
    return fail("selected printer '" + queue + "' is not installed or available in CUPS");
  }
  log_info("installing the capture printer as a clone of " + queue);

  // Through pkexec, polkit tells the helper who asked; root names the spool's owner itself.
  std::vector<std::string> args{"install", queue};
  if (helper.as_root) args.push_back(installing_user());
  const AdminHelperRun run =
      TRY(helper_run(helper, std::move(args), "run elevated BrimTrace Print setup",
                     "setting up BrimTrace Print was not approved by an administrator"));
  TRY(run_admin_helper(run, cancel_fd));
  log_info("capture printer installed for " + queue);
  return virtual_printer_status();
}

}  // namespace brimtrace
