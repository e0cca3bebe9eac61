/*
 * Remembers which spool files were already handled yet still lie in their folder, so that they can
 * be recognised later, after a restart too. The list lives in memory in order of arrival, and each
 * change to it rewrites the whole JSON file through write(). Construction loads that file and
 * drops entries whose files are no longer there. With an empty file path the list is kept in
 * memory only.
 */
#include "capture/handled_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "base/descriptors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "model/json_forms.h"
#include "state/record_files.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

// After the stored label formats (60, 70): these are taken with no other lock held.
constexpr LockRank kHandledFilesWriteLock{80, "unmoved spool files writer"};
// Ranked after the writer lock because write() takes this one while it holds that one.
constexpr LockRank kHandledFilesLock{90, "unmoved spool files"};

// Far more than kMaxFiles entries take: a larger file is no list of ours.
constexpr uint64_t kMaxFileBytes = 1024 * 1024;

// Accepts negative numbers, which a modification time before 1970 has; 1.5 or a quoted "12" is
// refused.
Result<int64_t> required_integer(const ordered_json& object, const char* key) {
  const ordered_json* value = find_member(object, key);
  if (value == nullptr || !value->is_number_integer()) {
    return fail(std::string(key) + " must be a whole number");
  }
  return value->get<int64_t>();
}

// The identities of the regular files in `folder` now; nothing when it is gone, an error when it
// cannot be told.
Result<std::vector<FileIdentity>> identities_in(const std::string& folder) {
  std::vector<FileIdentity> found;
  std::error_code ec;
  // A missing folder gives an empty list, which lets the caller forget its entries. Any other
  // trouble with the path is left for open_file to report.
  if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return found;
  const UniqueFd opened = TRY(open_file(folder, O_RDONLY | O_DIRECTORY));
  for (const std::string& name : TRY(list_folder_names(opened.get(), folder))) {
    struct stat st {};
    // A file that vanished since the listing is skipped, and a symbolic link is judged as itself,
    // so it never passes for the file it points to.
    if (::fstatat(opened.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      found.push_back(FileIdentity::of(st));
    }
  }
  return found;
}

}  // namespace

// Inode numbers are reused after a delete, so size and modification time are part of the identity.
// A file that grew from 100 to 120 bytes therefore gives a new identity, while a mere rename
// within the folder does not.
FileIdentity FileIdentity::of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

HandledFiles::HandledFiles(fs::path file, size_t max_files)
    : file_(std::move(file)),
      max_files_(max_files),
      writing_(kHandledFilesWriteLock),
      entries_(kHandledFilesLock) {
  load();
}

bool HandledFiles::contains(std::string_view folder, const FileIdentity& file) const {
  return entries_.with([&](const std::vector<Entry>& entries) {
    return std::ranges::any_of(
        entries, [&](const Entry& entry) { return entry.folder == folder && entry.file == file; });
  });
}

void HandledFiles::remember(std::string_view folder, const FileIdentity& file) {
  // A file already listed keeps its place in the order and costs no disk write.
  if (contains(folder, file)) return;
  entries_.with([&](std::vector<Entry>& entries) {
    entries.push_back({std::string(folder), file});
    // New entries go to the back, so the front is the oldest. With a limit of 3, remembering D
    // after A, B, C leaves B, C, D.
    if (entries.size() > max_files_) entries.erase(entries.begin());
  });
  // Called once the entries lock is released: write() takes the writer lock first, and calling it
  // from inside would reverse that order.
  write();
}

// Drops the entries of `folder` whose identity is not in `present`; those of other folders stay.
// An empty `present` forgets the whole folder.
void HandledFiles::keep_only(std::string_view folder, std::span<const FileIdentity> present) {
  const size_t dropped = entries_.with([&](std::vector<Entry>& entries) {
    return std::erase_if(entries, [&](const Entry& entry) {
      return entry.folder == folder && std::ranges::find(present, entry.file) == present.end();
    });
  });
  if (dropped > 0) write();
}

size_t HandledFiles::size() const {
  return entries_.with([](const std::vector<Entry>& entries) { return entries.size(); });
}

void HandledFiles::load() {
  if (file_.empty()) return;
  // One malformed entry rejects the whole list, so a partly decoded list is never used.
  auto decode = [this](const ordered_json& value) -> Result<std::vector<Entry>> {
    const ordered_json* files = find_member(value, "files");
    if (files == nullptr || !files->is_array()) return fail("files must be a list");
    std::vector<Entry> entries;
    for (const ordered_json& item : *files) {
      if (!item.is_object()) return fail("a file must be a JSON object");
      Entry entry;
      entry.folder = TRY(required_text(item, "folder"));
      entry.file.device = TRY(required_count(item, "device"));
      entry.file.inode = TRY(required_count(item, "inode"));
      entry.file.size = TRY(required_count(item, "size"));
      entry.file.modified_seconds = TRY(required_integer(item, "modifiedSeconds"));
      entry.file.modified_nanoseconds = TRY(required_integer(item, "modifiedNanoseconds"));
      entries.push_back(std::move(entry));
    }
    // The newest are kept when the limit has shrunk since.
    if (entries.size() > max_files_) entries.erase(entries.begin(), entries.end() - max_files_);
    return entries;
  };
  auto read = [&]() -> Result<std::optional<std::vector<Entry>>> {
    auto status = file_status(file_);
    // The size is checked before the content is read, so an oversized file is never loaded. When
    // the status cannot be had, read_record_file still runs and its result decides.
    if (status && static_cast<uint64_t>(status->st_size) > kMaxFileBytes) {
      return fail(path_text(file_) + " is larger than a list of unmoved files can be");
    }
    return read_record_file<std::vector<Entry>>(file_, decode);
  };
  auto kept = read();
  if (!kept) {
    // Without the list a stuck file is handled once more; that never keeps capture from starting.
    if (auto aside = set_aside_unusable(file_, kept.error(), "an empty list"); !aside) {
      log_warning("unmoved spool files", aside.error());
    }
    return;
  }
  if (!*kept) return;
  std::vector<Entry> entries = std::move(**kept);
  // Taken before the pruning, so that the comparison at the end shows whether the saved file still
  // lists dropped entries.
  const size_t read_count = entries.size();
  // Files that have gone (or changed) while capture was not running are forgotten.
  std::map<std::string, std::vector<FileIdentity>> present;
  for (const Entry& entry : entries) {
    // Each folder is listed once however many entries name it.
    if (present.contains(entry.folder)) continue;
    auto found = identities_in(entry.folder);
    if (!found) {
      // Cannot tell: kept, so its files are not handled again.
      log_warning("unmoved spool files", found.error());
      continue;
    }
    present.emplace(entry.folder, std::move(*found));
  }
  // A folder missing from `present` could not be listed, so its entries stay. One that is gone is
  // there with an empty list, so all of its entries are dropped.
  std::erase_if(entries, [&](const Entry& entry) {
    const auto folder = present.find(entry.folder);
    return folder != present.end() &&
           std::ranges::find(folder->second, entry.file) == folder->second.end();
  });
  entries_.with([&](std::vector<Entry>& kept_entries) { kept_entries = std::move(entries); });
  if (size() != read_count) write();
}

void HandledFiles::write() {
  if (file_.empty()) return;
  // Held from the copying of the entries until the file is replaced. Otherwise a slower writer
  // could put an older copy over a newer one.
  std::lock_guard lock(writing_);
  ordered_json files = ordered_json::array();
  // The entries lock covers only the copying into JSON, so contains() does not wait for the disk.
  entries_.with([&](const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      files.push_back(ordered_json{{"folder", entry.folder},
                                   {"device", entry.file.device},
                                   {"inode", entry.file.inode},
                                   {"size", entry.file.size},
                                   {"modifiedSeconds", entry.file.modified_seconds},
                                   {"modifiedNanoseconds", entry.file.modified_nanoseconds}});
    }
  });
  // A failure is only logged: the entries stay in memory, and the next change writes the full list
  // again.
  if (auto written = replace_file(file_, pretty(ordered_json{{"files", std::move(files)}}), 0600);
      !written) {
    log_warning("unmoved spool files not kept", written.error());
  }
}

}  // namespace brimtrace
