/*
 * Registers the commands that list the system's printers and query, remove or install the virtual
 * printer. Each handler turns a printer function's result into JSON, and TRY hands an error back
 * to the dispatcher. Handlers that need the application state capture it by reference, so it must
 * outlive their use.
 */
#include "core/commands.h"
#include "printers/discovery.h"
#include "printers/virtual_printer.h"

namespace brimtrace {

namespace {

Result<ordered_json> status_json(Result<VirtualPrinterStatus> status) {
  return to_json(TRY(std::move(status)));
}

}  // namespace

void register_printer_commands(Dispatcher& dispatcher, CommandContext context) {
  AppState& app = context.app;

  dispatcher.add("list_system_printers", [](const ordered_json&) -> Result<ordered_json> {
    const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
    // Starting from an explicit array makes an empty printer list come out as [] and not null.
    ordered_json list = ordered_json::array();
    for (const SystemPrinter& printer : printers) list.push_back(to_json(printer));
    return list;
  });

  dispatcher.add("get_virtual_printer_status", [](const ordered_json&) -> Result<ordered_json> {
    return status_json(virtual_printer_status());
  });

  // Both may wait on an administrator prompt, which the program's end cuts short.
  dispatcher.add(
      "remove_virtual_printer",
      [&app](const ordered_json&) -> Result<ordered_json> {
        return status_json(remove_virtual_printer(app.stopping_fd()));
      },
      CommandLane::slow);

  dispatcher.add(
      "install_virtual_printer",
      [&app](const ordered_json& args) -> Result<ordered_json> {
        // Read first, so a missing or non-text argument fails before the install is attempted.
        const std::string target = TRY(text_argument(args, "targetPrinter"));
        return status_json(install_virtual_printer(target, app.paths, app.stopping_fd()));
      },
      CommandLane::slow);
}

}  // namespace brimtrace
