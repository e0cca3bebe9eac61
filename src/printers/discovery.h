#pragma once

#include <vector>

#include "base/error.h"
#include "printers/printer_records.h"

namespace brimtrace {

inline constexpr const char* kCupsToolsMissing =
    "CUPS client tools are missing. Install the cups-client package, then reopen BrimTrace Print.";

// The installed CUPS queues from `lpstat -v`, sorted by their lower-case names (stable, so equal
// names keep lpstat's order). Queues whose device discards jobs are left out.
Result<std::vector<SystemPrinter>> list_linux_printers();

}  // namespace brimtrace
