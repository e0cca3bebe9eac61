#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace brimtrace {

// Checked calls on descriptors: names in an open folder, reads at an offset, eventfd wake-ups.
// Every error names the operation and what it was on ("open /x/a.zpl", "list folder /x") and
// wraps the system's text, which stays reachable as the error's root(). `name` is what the
// caller calls the file, the folder or the descriptor, as it should appear in that error.

// openat(2) of `entry` in the open folder `folder` (O_CLOEXEC always added), retrying after
// interruptions. Error: "open {name}".
Result<UniqueFd> open_at(int folder, const char* entry, int flags, std::string_view name);

// The same with O_NOFOLLOW added: nothing when `entry` is a symbolic link.
Result<std::optional<UniqueFd>> open_at_unless_link(int folder, const char* entry, int flags,
                                                    std::string_view name);

// An unnamed file (O_TMPFILE) in `folder`, for reading and writing, closed to other accounts.
// Error: "open a temporary file in {folder}".
Result<UniqueFd> open_temporary_file(const std::filesystem::path& folder);

// The names in an open folder, without "." and "..". `folder` stays open and usable.
// Error: "list folder {name}" (or "duplicate descriptor of {name}").
Result<std::vector<std::string>> list_folder_names(int folder, std::string_view name);

// renameat(2). Error: "move {from_name} to {to_name}".
Result<void> rename_at(int from_folder, const char* from, int to_folder, const char* to,
                       std::string_view from_name, std::string_view to_name);

// read(2) into `into` from the current position, resuming after interruptions: the bytes read,
// 0 at the end. Error: "read {name}".
Result<size_t> read_some(int fd, std::span<char> into, std::string_view name);

// pread(2) into `into` from `offset`, resuming after interruptions: the bytes read, 0 at the end.
Result<size_t> read_at(int fd, std::span<char> into, off_t offset, std::string_view name);

// Back to the start of the file. Error: "rewind {name}".
Result<void> rewind_file(int fd, std::string_view name);

// A non-blocking eventfd that starts at zero. Error: "create {name}".
Result<UniqueFd> make_event_fd(std::string_view name);
// Adds one to the counter, which makes the descriptor readable. Error: "write {name}".
Result<void> raise_event_fd(int fd, std::string_view name);
// Reads the counter back to zero (nothing to read is fine). Error: "read {name}".
Result<void> drain_event_fd(int fd, std::string_view name);

}  // namespace brimtrace
