#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// Replaces the executable at `program` (symbolic links followed to the real file) with
// `content` in one step: the content goes to a new file beside it, is made executable (0755)
// and flushed to disk, then renamed over the old file, and the directory entry is flushed.
// At every moment the path names either the whole old program or the whole new one; a failure
// leaves the old one and no stray file. A running copy keeps running from the old file.
Result<void> replace_program(const std::filesystem::path& program, std::string_view content);

}  // namespace brimtrace
