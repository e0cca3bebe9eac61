#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"

namespace brimtrace {

// What a file was when it was handled: the same file, unchanged, while all of these stay the same.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;

  static FileIdentity of(const struct stat& st);
  bool operator==(const FileIdentity&) const = default;
};

// Where the spool watchers keep, in the data folder, the files they handled but could not move
// away.
inline constexpr const char* kUnmovedSpoolFilesName = "unmoved-spool-files.json";

// Spool files that were handled but could not be moved into "processed", by folder: while such a
// file stays as it was it is not handled again (printed again, its scans queued again), after a
// restart neither. Kept in `file` (0600, replaced whole and flushed on every change, so a crash
// leaves the old list or the new one); at most `max_files`, the longest kept making room. When it
// opens it forgets the files that are no longer there. Thread-safe: the watchers share one.
class HandledFiles {
 public:
  static constexpr size_t kMaxFiles = 1000;

  // A list without a file: `file` empty. A file that cannot be read is set aside (logged) and the
  // list starts empty.
  explicit HandledFiles(std::filesystem::path file = {}, size_t max_files = kMaxFiles);
  HandledFiles(const HandledFiles&) = delete;
  HandledFiles& operator=(const HandledFiles&) = delete;

  bool contains(std::string_view folder, const FileIdentity& file) const;
  void remember(std::string_view folder, const FileIdentity& file);
  // Forgets the files of `folder` that are not `present` in it: gone, or changed since.
  void keep_only(std::string_view folder, std::span<const FileIdentity> present);
  size_t size() const;

 private:
  struct Entry {
    std::string folder;
    FileIdentity file;
  };

  void load();
  // Writes the list as it is now; a failure is logged (the list in memory still holds).
  void write();

  std::filesystem::path file_;
  size_t max_files_;
  // One write at a time, each of the list as it is when it starts, so an older list never lands
  // after a newer one. Taken before the list's own lock, and never while holding it.
  RankedMutex writing_;
  Guarded<std::vector<Entry>> entries_;  // oldest first
};

}  // namespace brimtrace
