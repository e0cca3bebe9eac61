#pragma once

#include <initializer_list>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// Checked calls a process entry makes about the process itself: its signals and its open-file
// limit. Each error names the call and wraps the system's text.

// Blocks `signals` for the calling thread and the threads it starts later.
Result<void> block_signals(std::initializer_list<int> signals);
// A descriptor that turns readable while one of `signals` (blocked by the caller) is pending.
Result<UniqueFd> signal_descriptor(std::initializer_list<int> signals);
// Runs `handler` (or SIG_IGN, SIG_DFL) for `signal` from now on.
Result<void> handle_signal(int signal, void (*handler)(int));

// Raises the soft limit of open files to the hard limit; nothing to do when it is there already.
Result<void> raise_open_file_limit();

}  // namespace brimtrace
