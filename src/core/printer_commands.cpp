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
  const SystemPaths& paths = context.app.paths;

  dispatcher.add("list_system_printers", [](const ordered_json&) -> Result<ordered_json> {
    const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
    ordered_json list = ordered_json::array();
    for (const SystemPrinter& printer : printers) list.push_back(to_json(printer));
    return list;
  });

  dispatcher.add("get_virtual_printer_status", [](const ordered_json&) -> Result<ordered_json> {
    return status_json(virtual_printer_status());
  });

  // Both may wait on an administrator prompt.
  dispatcher.add(
      "remove_virtual_printer",
      [](const ordered_json&) -> Result<ordered_json> {
        return status_json(remove_virtual_printer());
      },
      CommandLane::slow);

  dispatcher.add(
      "install_virtual_printer",
      [&paths](const ordered_json& args) -> Result<ordered_json> {
        const std::string target = TRY(text_argument(args, "targetPrinter"));
        return status_json(install_virtual_printer(target, paths));
      },
      CommandLane::slow);
}

}  // namespace brimtrace
