#include "capture/capture_spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/descriptors.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "model/system_paths.h"

namespace brimtrace {

namespace fs = std::filesystem;

namespace {

std::optional<uid_t> account_uid(const char* name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool capture_file_trusted(const struct stat& opened) {
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return false;
  if (opened.st_uid == ::geteuid()) return true;
  const std::optional<uid_t> filter_user = account_uid(kCupsFilterUser);
  return filter_user && opened.st_uid == *filter_user;
}

std::string account_text(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

Result<void> make_processed_like_spool(int spool, const struct stat& spool_status,
                                       const std::string& processed_text) {
  if (::mkdirat(spool, kProcessedFolder, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(system_error("create folder " + processed_text, errno));
  }
  const UniqueFd made =
      TRY(open_at(spool, kProcessedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, processed_text));
  struct stat st {};
  if (::fstat(made.get(), &st) != 0) {
    return std::unexpected(system_error("look at folder " + processed_text, errno));
  }
  // A spool whose folders inherit its group (setgid) gave it already; otherwise only a member
  // of that group may give it, and the folder keeps this account's group, closed to others.
  if (st.st_gid != spool_status.st_gid && ::fchown(made.get(), -1, spool_status.st_gid) != 0) {
    log_warning("folder " + processed_text + " keeps its group",
                system_error("give it group " + std::to_string(spool_status.st_gid), errno));
  }
  // The kernel drops setgid for a group this account is not in; the folder has that group
  // already then, so it is the same folder either way.
  if (::fchmod(made.get(), spool_status.st_mode & 07777) != 0) {
    return std::unexpected(system_error("set the mode of folder " + processed_text, errno));
  }
  log_info("created folder " + processed_text + " for handled spool files");
  return {};
}

SpoolPresence capture_spool_presence(const fs::path& path, std::error_code& ec) {
  ec.clear();
  if (!fs::is_directory(path, ec)) {
    // Absent is the normal case; anything else (no access to a parent, say) is odd.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) ec.clear();
    return ec ? SpoolPresence::Unknown : SpoolPresence::Absent;
  }
  // One of ours that cannot be listed is watched all the same: the failure is recorded.
  struct stat st {};
  const bool ours = ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
  return ours || ::access(path.c_str(), R_OK | W_OK | X_OK) == 0 ? SpoolPresence::Open
                                                                 : SpoolPresence::OtherAccount;
}

void log_presence(SpoolPresence now, std::optional<SpoolPresence> before, const std::string& path,
                  const std::error_code& ec) {
  switch (now) {
    case SpoolPresence::Open:
      if (before) log_info("capture spool " + path + " is there: watching it");
      return;
    case SpoolPresence::Absent:
      log_info("capture spool " + path +
               (before == SpoolPresence::Open ? " is gone: watching for it to come back"
                                              : " is not there: watching for it to appear"));
      return;
    case SpoolPresence::OtherAccount:
      log_info("capture spool " + path + " belongs to another account: not watched");
      return;
    case SpoolPresence::Unknown:
      log_warning("capture spool not watched", Error("look at " + path, Error(ec.message())));
      return;
  }
}

}  // namespace brimtrace
