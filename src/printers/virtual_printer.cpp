#include "printers/virtual_printer.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "printers/capture_ppd.h"
#include "base/child_process.h"
#include "printers/cups_admin.h"
#include "printers/discovery.h"
#include "printers/prefilter_text.h"
#include "base/scratch_file.h"
#include "printers/text_rules.h"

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

}  // namespace

Result<VirtualPrinterStatus> virtual_printer_status() {
  auto printers = list_linux_printers();
  if (!printers) return std::unexpected(printers.error());
  if (std::ranges::none_of(*printers, [](const SystemPrinter& p) { return p.isVirtual; })) {
    return status_with(false, kNotInstalledDetail);
  }
  // Both queries run before either answer is looked at.
  auto enabled = run_child("lpstat", {"-p", kCaptureQueueName});
  if (!enabled) return fail("query BrimTrace Print CUPS state", enabled.error().error);
  auto accepting = run_child("lpstat", {"-a", kCaptureQueueName});
  if (!accepting) return fail("query BrimTrace Print accepting state", accepting.error().error);
  if (reports_enabled(*enabled) && reports_accepting(*accepting)) {
    return status_with(true, kReadyDetail);
  }
  return status_with(false, kNotReadyDetail);
}

Result<VirtualPrinterStatus> remove_virtual_printer() {
  auto removed =
      run_with_elevation("lpadmin", {"-x", kCaptureQueueName}, "run elevated CUPS printer removal",
                         "removing BrimTrace Print from CUPS failed");
  if (!removed) return std::unexpected(removed.error());
  return virtual_printer_status();
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const SystemPaths& paths) {
  const std::string queue(trim_unicode_space(target));
  if (is_capture_queue_name(queue)) return fail("BrimTrace Print cannot forward to itself");
  if (queue.empty()) return fail("choose the physical printer to forward to first");

  auto printers = list_linux_printers();
  if (!printers) return std::unexpected(printers.error());
  // A listed name CUPS itself would refuse is no queue we can clone: it never reaches a path.
  auto chosen = std::ranges::find_if(*printers, [&](const SystemPrinter& p) {
    return p.name == queue && !p.isVirtual && is_cups_queue_name(p.name);
  });
  if (chosen == printers->end()) {
    return fail("selected printer '" + queue + "' is not installed or available in CUPS");
  }
  const std::string device_uri = chosen->port;

  auto filter_dir = cups_filter_dir(paths);
  if (!filter_dir) return std::unexpected(filter_dir.error());

  {
    auto prefilter = ScratchFile::create("brimtrace-capture-", ".py", prefilter_text());
    if (!prefilter) return fail("write BrimTrace CUPS pre-filter", prefilter.error());
    auto installed = run_linux_admin(
        "install",
        {"-m", "0755", path_text(prefilter->path()), path_text(*filter_dir / kPrefilterName)},
        "install BrimTrace CUPS pre-filter");
    prefilter->remove();
    if (!installed) return std::unexpected(installed.error());
  }

  if (auto spool = run_linux_admin("install", {"-d", "-m", "0777", path_text(paths.capture_spool)},
                                   "create BrimTrace CUPS capture spool");
      !spool) {
    return std::unexpected(spool.error());
  }

  {
    auto ppd = build_brimtrace_ppd(queue, paths);
    if (!ppd) return std::unexpected(ppd.error());
    auto configured = run_linux_admin("lpadmin",
                                      {"-p", kCaptureQueueName, "-E", "-v", device_uri, "-P",
                                       path_text(ppd->path()), "-D", kCaptureDisplayName},
                                      "configure BrimTrace CUPS printer");
    ppd->remove();
    if (!configured) return std::unexpected(configured.error());
  }

  if (auto enabled = run_cups_repair_command("cupsenable"); !enabled) {
    return std::unexpected(enabled.error());
  }
  if (auto accepting = run_cups_repair_command("cupsaccept"); !accepting) {
    return std::unexpected(accepting.error());
  }
  return virtual_printer_status();
}

}  // namespace brimtrace
