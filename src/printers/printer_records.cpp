#include "printers/printer_records.h"

#include "printers/text_rules.h"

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

}  // namespace brimtrace
