#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.h"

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

// Lossy text form of a path: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// UTF-8 decoding that replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// True when the text is empty or only whitespace.
bool is_blank(std::string_view text);

}  // namespace brimtrace
