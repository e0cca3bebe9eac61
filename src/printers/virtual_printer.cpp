#include "printers/virtual_printer.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/log.h"
#include "base/scratch_file.h"
#include "base/text.h"
#include "printers/capture_ppd.h"
#include "printers/cups_admin.h"
#include "printers/discovery.h"
#include "printers/prefilter_text.h"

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

Result<fs::path> cups_filter_dir(const SystemPaths& paths) {
  for (const fs::path& candidate : {paths.cups_filter_dir, paths.cups_filter_dir_fallback}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return fail("CUPS filter directory was not found");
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

Result<VirtualPrinterStatus> remove_virtual_printer(int cancel_fd) {
  log_info("removing the capture printer");
  TRY(run_with_elevation("lpadmin", {"-x", kCaptureQueueName}, "run elevated CUPS printer removal",
                         "removing BrimTrace Print from CUPS failed", cancel_fd));
  log_info("capture printer removed");
  return virtual_printer_status();
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const SystemPaths& paths, int cancel_fd) {
  const std::string queue(trim_unicode_space(target));
  if (is_capture_queue_name(queue)) return fail("BrimTrace Print cannot forward to itself");
  if (queue.empty()) return fail("choose the physical printer to forward to first");

  const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
  // A listed name CUPS itself would refuse is no queue we can clone: it never reaches a path.
  auto chosen = std::ranges::find_if(printers, [&](const SystemPrinter& p) {
    return p.name == queue && !p.isVirtual && is_cups_queue_name(p.name);
  });
  if (chosen == printers.end()) {
    return fail("selected printer '" + queue + "' is not installed or available in CUPS");
  }
  const std::string device_uri = chosen->port;
  log_info("installing the capture printer as a clone of " + queue);

  const fs::path filter_dir = TRY(cups_filter_dir(paths));

  {
    auto prefilter = TRY_CONTEXT(ScratchFile::create("brimtrace-capture-", ".py", prefilter_text()),
                                 "write BrimTrace CUPS pre-filter");
    auto installed = run_linux_admin(
        "install",
        {"-m", "0755", path_text(prefilter.path()), path_text(filter_dir / kPrefilterName)},
        "install BrimTrace CUPS pre-filter", cancel_fd);
    prefilter.remove();
    TRY(std::move(installed));
  }

  // The spool holds every printed document: the pre-filter (in the filter user's group) may add
  // copies, the desktop user may move them, and nobody else may read, replace or plant one. Run
  // again on an existing folder, install sets its owner, group and mode all the same.
  TRY(run_linux_admin("install",
                      {"-d", "-m", "1770", "-o", installing_user(), "-g", kCupsFilterUser,
                       path_text(paths.capture_spool)},
                      "create BrimTrace CUPS capture spool", cancel_fd));

  {
    ScratchFile ppd = TRY(build_brimtrace_ppd(queue, paths));
    auto configured = run_linux_admin("lpadmin",
                                      {"-p", kCaptureQueueName, "-E", "-v", device_uri, "-P",
                                       path_text(ppd.path()), "-D", kCaptureDisplayName},
                                      "configure BrimTrace CUPS printer", cancel_fd);
    ppd.remove();
    TRY(std::move(configured));
  }

  TRY(run_cups_repair_command("cupsenable", cancel_fd));
  TRY(run_cups_repair_command("cupsaccept", cancel_fd));
  log_info("capture printer installed for " + queue);
  return virtual_printer_status();
}

}  // namespace brimtrace
