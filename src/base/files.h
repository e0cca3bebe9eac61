#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// Reads a whole file. The error is the system's text for the failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the new
// file, never a short one: the content goes to the sibling with the extension "tmp", is flushed
// to disk, renamed over the target in one step, and the directory entry is flushed too.
// The error is the system's text for the first step that failed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// Writes all of `data` to `fd`, resuming after interruptions and short writes.
Result<void> write_all(int fd, std::string_view data);

// Creates a directory and its missing parents (an existing directory is fine).
Result<void> make_directories(const std::filesystem::path& path);

}  // namespace brimtrace
