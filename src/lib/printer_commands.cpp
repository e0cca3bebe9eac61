/*
 * Registers the commands that list the system's printers and that query, install or remove the
 * virtual printer. The virtual printer commands share one reply form, a status or the error that
 * replaced it, so a caller can read them alike. Only installing takes an argument.
 */
#include "lib/commands.h"
#include "printers/discovery.h"
#include "printers/virtual_printer.h"

namespace brimtrace {

namespace {

Result<ordered_json> status_json(const Result<VirtualPrinterStatus>& status) {
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

}  // namespace

void register_printer_commands(Dispatcher& dispatcher, CommandContext context) {
  // The install handler keeps this reference, so the paths must outlive the dispatcher.
  const SystemPaths& paths = context.app.paths;

  dispatcher.add("list_system_printers", [](const ordered_json&) -> Result<ordered_json> {
    auto printers = list_linux_printers();
    if (!printers) return std::unexpected(printers.error());
    ordered_json list = ordered_json::array();
    for (const SystemPrinter& printer : *printers) list.push_back(to_json(printer));
    return list;
  });

  dispatcher.add("get_virtual_printer_status", [](const ordered_json&) -> Result<ordered_json> {
    return status_json(virtual_printer_status());
  });

  dispatcher.add("remove_virtual_printer", [](const ordered_json&) -> Result<ordered_json> {
    return status_json(remove_virtual_printer());
  });

  dispatcher.add("install_virtual_printer",
                 [&paths](const ordered_json& args) -> Result<ordered_json> {
                   // Checked before anything is installed: a missing or non-text target ends the
                   // command here.
                   auto target = text_argument(args, "targetPrinter");
                   if (!target) return std::unexpected(target.error());
                   return status_json(install_virtual_printer(*target, paths));
                 });
}

}  // namespace brimtrace
