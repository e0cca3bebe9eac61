#include "printers/discovery.h"

#include <algorithm>
#include <string_view>

#include "base/child_process.h"
#include "base/text.h"
#include "printers/capture_admin.h"
#include "printers/cups_admin.h"

namespace brimtrace {

namespace {

constexpr std::string_view kDevicePrefix = "device for ";
constexpr std::string_view kSocketScheme = "socket://";

// The host:port a RAW forward can use, for socket:// devices only; 9100 when no port is given.
std::optional<std::string> raw_endpoint(std::string_view uri) {
  if (!uri.starts_with(kSocketScheme)) return std::nullopt;
  std::string_view authority = uri.substr(kSocketScheme.size());
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return std::nullopt;
  if (authority.find(':') != std::string_view::npos) return std::string(authority);
  return std::string(authority) + ":9100";
}

std::optional<SystemPrinter> parse_device_line(std::string_view line) {
  if (!line.starts_with(kDevicePrefix)) return std::nullopt;
  line.remove_prefix(kDevicePrefix.size());
  const size_t separator = line.find(": ");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, separator);
  std::string_view uri = line.substr(separator + 2);
  // The capture queue prints through its capture backend; what counts is the device behind it.
  if (uri.starts_with(kCaptureBackendPrefix)) uri.remove_prefix(kCaptureBackendPrefix.size());
  // Queues that print to the null device throw their jobs away; nobody forwards to them.
  if (uri == "file:///dev/null" || uri == "///dev/null") return std::nullopt;
  return SystemPrinter{.name = std::string(name),
                       .driver = "",
                       .port = std::string(uri),
                       .address = raw_endpoint(uri),
                       .isVirtual = is_capture_queue_name(name)};
}

// lpstat ends with status 1 when CUPS has no queue at all; that is an empty list, not a failure.
bool reports_no_queues(std::string_view error_text) {
  return trim_unicode_space(error_text).ends_with("No destinations added.");
}

}  // namespace

Result<std::vector<SystemPrinter>> list_linux_printers() {
  // A scheduler that never answers must not hold the printer list (and its caller) for ever.
  auto run = run_child("lpstat", {"-v"},
                       {.time_limit = std::chrono::seconds(30), .environment = kCupsEnvironment});
  if (!run) {
    if (run.error().kind == ChildFailure::Kind::NotFound) return fail(kCupsToolsMissing);
    return fail("query CUPS printers with lpstat", run.error().described("lpstat"));
  }
  if (!run->success()) {
    const std::string error_text = utf8_lossy(run->err);
    if (reports_no_queues(error_text)) return std::vector<SystemPrinter>{};
    return fail("CUPS printer query failed: " + std::string(trim_unicode_space(error_text)));
  }

  struct Keyed {
    std::string key;
    SystemPrinter printer;
  };
  std::vector<Keyed> listed;
  const std::string output = utf8_lossy(run->out);
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto printer = parse_device_line(line)) {
      listed.push_back({unicode_lower(printer->name), std::move(*printer)});
    }
  }
  // std::string compares bytes as unsigned values, which is UTF-8 code point order.
  std::ranges::stable_sort(listed, {}, &Keyed::key);

  std::vector<SystemPrinter> printers;
  printers.reserve(listed.size());
  for (Keyed& entry : listed) printers.push_back(std::move(entry.printer));
  return printers;
}

}  // namespace brimtrace
