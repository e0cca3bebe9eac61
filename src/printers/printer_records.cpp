#include "printers/printer_records.h"

#include <algorithm>

#include "base/text.h"

namespace brimtrace {

ordered_json to_json(const SystemPrinter& printer) {
  ordered_json value;
  value["name"] = printer.name;
  value["driver"] = printer.driver;
  value["port"] = printer.port;
  value["address"] = printer.address ? ordered_json(*printer.address) : ordered_json(nullptr);
  value["isVirtual"] = printer.isVirtual;
  return value;
}

ordered_json to_json(const VirtualPrinterStatus& status) {
  ordered_json value;
  value["installed"] = status.installed;
  value["name"] = status.name;
  value["detail"] = status.detail;
  return value;
}

bool is_capture_queue_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "brimtrace print" || lower == "brimtrace-print";
}

bool is_cups_queue_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  return std::ranges::none_of(name, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c == 0x7F || ch == '/' || ch == '\\' || ch == '?' || ch == '\'' ||
           ch == '"' || ch == '#';
  });
}

}  // namespace brimtrace
