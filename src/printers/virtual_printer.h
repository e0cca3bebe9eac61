#pragma once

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

// Whether the capture queue is listed, enabled and accepting jobs. Changes nothing.
Result<VirtualPrinterStatus> virtual_printer_status();

// Deletes the capture queue (only the queue) and reports the state afterwards.
// Both changes below end, with an error, once `cancel_fd` (-1 for none) becomes readable: the
// administrative program or prompt under way is killed (see run_linux_admin).
Result<VirtualPrinterStatus> remove_virtual_printer(int cancel_fd = -1);

// Creates or repairs the capture queue as a clone of the physical queue `target`: installs the
// pre-filter, creates the capture spool (closed to other accounts), configures the queue with the
// derived PPD, enables it and makes it accept jobs, then reports its state. Each administrative
// step is tried directly and then through pkexec; the first failure ends the run.
Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target,
                                                     const SystemPaths& paths, int cancel_fd = -1);

}  // namespace brimtrace
