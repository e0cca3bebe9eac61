#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// Checked file I/O. Every error names the operation and the file ("open /x/config.tmp",
// "write /x/config.tmp") and wraps the system's text ("Permission denied"), which stays
// reachable as the error's root(). `name` is what the caller calls the descriptor: its path, its
// address, or a description such as "standard error".

// Opens `path` with `flags` (O_CLOEXEC is always added), retrying after interruptions.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads `fd` to its end, resuming after interruptions.
Result<std::string> read_all(int fd, std::string_view name);

// Reads a whole file; a directory is refused with "Is a directory".
Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, resuming after interruptions and short writes.
Result<void> write_all(int fd, std::string_view data, std::string_view name);

// Switches O_NONBLOCK on (or, with `non_blocking` false, off).
Result<void> set_non_blocking(int fd, std::string_view name, bool non_blocking = true);

// Replaces `path` with `content` so that a crash at any moment leaves either the old or the new
// file, never a short one: the content goes to the sibling with the extension "tmp", is flushed
// to disk, renamed over the target in one step, and the directory entry is flushed too. The file
// gets exactly `mode`, whatever a temporary file left from before had.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          mode_t mode = 0600);

// The same steps, with the content written by `write` to the open temporary file (named `name` in
// errors), for content made piece by piece rather than held whole.
using FileWriter = std::function<Result<void>(int fd, std::string_view name)>;
Result<void> replace_file_with(const std::filesystem::path& path, const FileWriter& write,
                               mode_t mode = 0600);

// Opens a new file named `name_template` with its trailing "XXXXXX" replaced by characters that
// make the name unused (mode 0600, O_CLOEXEC); `name_template` becomes the name chosen.
Result<UniqueFd> create_unique_file(std::string& name_template);

// Flushes what was written to `fd` to the disk.
Result<void> sync_file(int fd, std::string_view name);

// Flushes a folder's entries (a rename or a new name in it) to the disk.
Result<void> sync_directory(const std::filesystem::path& path);

// Closes `fd` and reports the error a plain close would lose (on some file systems, the first
// word of a write that failed).
Result<void> close_file(UniqueFd fd, std::string_view name);

// Renames `from` to `to` in one step, replacing a file at `to`.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file at `path`; one that is already gone counts as deleted.
Result<void> remove_file(const std::filesystem::path& path);

// The file's status (symbolic links followed).
Result<struct stat> file_status(const std::filesystem::path& path);

// The target of the symbolic link at `path`.
Result<std::filesystem::path> read_link(const std::filesystem::path& path);

// Takes the exclusive advisory lock (flock) on `fd` without waiting: false when another open
// file description holds a lock on the same file. The lock lasts until `fd` is closed.
Result<bool> try_lock_exclusive(int fd, std::string_view name);

// Creates a directory and its missing parents (an existing directory is fine).
Result<void> make_directories(const std::filesystem::path& path);

// Gives `path` exactly the permission bits `mode` (symbolic links followed).
Result<void> set_mode(const std::filesystem::path& path, mode_t mode);
// Gives the open file exactly the permission bits `mode`.
Result<void> set_mode(int fd, std::string_view name, mode_t mode);

}  // namespace brimtrace
