#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "model/system_paths.h"
#include "printers/printer_records.h"

namespace brimtrace {

inline constexpr const char* kNotInstalledDetail =
    "Not installed yet. Choose the physical destination printer, then create it.";
inline constexpr const char* kReadyDetail =
    "Ready. Original PDF jobs are captured before the physical printer driver renders them.";
inline constexpr const char* kNotReadyDetail =
    "BrimTrace Print exists but CUPS has it disabled or not accepting jobs. Click Create / "
    "repair BrimTrace Print.";

inline constexpr const char* kNotInstalledSystemWide =
    "BrimTrace Print is not installed system-wide, so it cannot set up the capture printer: "
    "install the brimtrace-print package, or run this development build as root";

// Where the privileged helper (brimtrace-print-admin) is and how to run it. The installed helper
// is run through pkexec; without one, only root may use the helper of the build tree.
struct AdminHelperSetup {
  std::filesystem::path installed{};
  std::filesystem::path development{};
  bool as_root = false;
};

// The helper of this system and this process.
AdminHelperSetup system_admin_helper();

// Whether the capture queue is listed, enabled and accepting jobs. Changes nothing.
Result<VirtualPrinterStatus> virtual_printer_status();

// Deletes the capture queue and the programs installed for it (never the physical queue or the
// spool) through the helper, and reports the state afterwards.
// Both changes below end, with an error, once `cancel_fd` (-1 for none) becomes readable: the
// helper or the prompt under way is killed (see run_admin_helper).
Result<VirtualPrinterStatus> remove_virtual_printer(int cancel_fd = -1);
Result<VirtualPrinterStatus> remove_virtual_printer(const AdminHelperSetup& helper, int cancel_fd);

// Creates or repairs the capture queue as a clone of the physical queue `target`: checks the
// target, then has the helper (one administrator prompt) install the pre-filter, create the
// capture spool for this account (closed to other accounts) and configure, enable and open the
// queue with the derived PPD; then reports its state. The helper works on the system's own
// folders, so `paths` only serves the callers that hold them.
Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const SystemPaths& paths, int cancel_fd = -1);
Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const AdminHelperSetup& helper,
                                                     int cancel_fd = -1);

}  // namespace brimtrace
