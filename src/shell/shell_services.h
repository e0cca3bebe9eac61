#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// Whether the page may hand this URL to the user's browser. The URLs it hands over come from
// servers (the login's verification page, a release's download page), so only web pages open:
// https with a host, or http to this machine; nothing else (no plain http elsewhere, no mailto:,
// tel:, file:, javascript: or custom handlers).
bool is_openable_url(std::string_view url);

// Opens the URL with the desktop's default handler, never through a shell.
Result<void> open_url(const std::string& url);

// The file this process was started from, read once at start: after an update has replaced
// that file, /proc/self/exe names the old, deleted copy, while this path names the new one.
std::string current_program_path();

// Replaces this process by a fresh start of `program` (else of this process's own file) with the
// same arguments. Returns only when that failed.
Error restart_process(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace brimtrace
