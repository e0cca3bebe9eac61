/*
 * Removes stale files from an open capture spool in one pass and sums up the result in a log line.
 * tidy_spool first deletes old unfinished copies by name, then hands over to prune_processed,
 * which lists the subfolder itself and deletes from the oldest file on. Both fill the same
 * UpkeepReport, and remove_entry adds failed deletions to it, so one stuck file does not end the
 * pass. The report then goes to log_upkeep, and its remaining byte count tells the spool watcher
 * how full the subfolder is.
 */
#include "capture/spool_upkeep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/descriptors.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "capture/capture_spool.h"

namespace brimtrace {

namespace {

constexpr std::string_view kPartSuffix = ".part";

// One decimal, switching units at 1 MiB: 1536 bytes give "1.5 KiB", 1048576 give "1.0 MiB".
std::string size_text(uint64_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

// Removes one regular file of the open folder; a failure is counted, the first one kept.
bool remove_entry(int folder, const std::string& name, std::string_view folder_name,
                  UpkeepReport& report) {
  // An entry that is already gone counts as removed, so the caller still takes its size off the
  // total.
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (report.failures++ == 0) {
    report.first_failure =
        "remove " + std::string(folder_name) + "/" + name + ": " + std::strerror(errno);
  }
  return false;
}

struct Handled {
  std::string name;
  std::chrono::system_clock::time_point modified;
  uint64_t size;
};

void prune_processed(int spool, std::string_view spool_name, const SpoolUpkeepLimits& limits,
                     std::chrono::system_clock::time_point now, UpkeepReport& report) {
  const std::string folder_name = std::string(spool_name) + "/" + kProcessedFolder;
  struct stat there {};
  // Only a missing folder ends the pass silently; after any other error the open below fails or
  // succeeds on its own and reports its cause.
  if (::fstatat(spool, kProcessedFolder, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return;  // nothing handled yet
  }
  auto opened = open_at(spool, kProcessedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, folder_name);
  if (!opened) {
    if (report.failures++ == 0) report.first_failure = opened.error().chain();
    return;
  }
  // Ownership is read from the opened descriptor, so it holds for the very folder whose files are
  // deleted, even if the name is replaced meanwhile.
  if (::fstat(opened->get(), &there) != 0 || there.st_uid != ::geteuid()) return;
  auto names = list_folder_names(opened->get(), folder_name);
  if (!names) {
    if (report.failures++ == 0) report.first_failure = names.error().chain();
    return;
  }
  std::vector<Handled> files;
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(opened->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({name, modified_at(st), static_cast<uint64_t>(st.st_size)});
  }
  // Oldest first; the name settles ties, so the same ones go on every pass.
  std::ranges::sort(files, [](const Handled& a, const Handled& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  uint64_t total = 0;
  for (const Handled& file : files) total += file.size;
  for (const Handled& file : files) {
    const bool expired = now - file.modified > limits.processed_age;
    // Stopping here is right only because of the sort: later files are no older, and the total no
    // longer changes. With a limit of 100 and unexpired files of 60, 50 and 30 bytes, the total of
    // 140 drops to 80 after the first, and the other two stay.
    if (!expired && total <= limits.processed_bytes) break;
    // A file that could not be removed stays in the total, so newer ones may go in its place to
    // meet the size limit.
    if (!remove_entry(opened->get(), file.name, folder_name, report)) continue;
    total -= file.size;
    report.processed_removed_bytes += file.size;
    // A file that is both too old and over the limit counts as expired only.
    ++(expired ? report.expired : report.oversized);
  }
  report.processed_left_bytes = total;
}

}  // namespace

UpkeepReport tidy_spool(int spool, std::string_view spool_name, std::span<const std::string> names,
                        const SpoolUpkeepLimits& limits,
                        std::chrono::system_clock::time_point now) {
  UpkeepReport report;
  // Another account's spool (or its "processed") is that account's to tidy.
  struct stat st {};
  if (::fstat(spool, &st) != 0 || st.st_uid != ::geteuid()) return report;
  for (const std::string& name : names) {
    // A file named just ".part" is left alone.
    if (name.size() <= kPartSuffix.size() || !name.ends_with(kPartSuffix)) continue;
    struct stat st {};
    if (::fstatat(spool, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A modification time in the future gives a negative age, so such a copy is kept.
    if (!S_ISREG(st.st_mode) || now - modified_at(st) <= limits.part_age) continue;
    if (remove_entry(spool, name, spool_name, report)) {
      ++report.parts;
      report.part_bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  prune_processed(spool, spool_name, limits, now, report);
  return report;
}

void log_upkeep(std::string_view spool_name, const UpkeepReport& report) {
  std::string removed;
  auto add = [&](std::string part) { removed += (removed.empty() ? "" : ", ") + part; };
  if (report.parts > 0) {
    add(std::to_string(report.parts) + " unfinished cop" + (report.parts == 1 ? "y" : "ies") +
        " of ended jobs (" + size_text(report.part_bytes) + ")");
  }
  if (report.expired > 0) add(std::to_string(report.expired) + " handled past their age");
  if (report.oversized > 0) add(std::to_string(report.oversized) + " handled over the size limit");
  std::string line = "spool " + std::string(spool_name) + " tidied: ";
  if (!removed.empty()) {
    line += "removed " + removed;
    // Sizes for processed/ appear only if something was removed there, not when only unfinished
    // copies went.
    if (report.expired + report.oversized > 0) {
      line += "; processed/ freed " + size_text(report.processed_removed_bytes) + ", keeps " +
              size_text(report.processed_left_bytes);
    }
  }
  if (report.failures > 0) {
    line += std::string(removed.empty() ? "" : "; ") + std::to_string(report.failures) +
            " could not be removed (" + report.first_failure + ")";
    log(LogLevel::Warning, line);
  } else if (!removed.empty()) {
    log_info(line);
  }
}

}  // namespace brimtrace
