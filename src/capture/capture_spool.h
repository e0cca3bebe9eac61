#pragma once

// What the capture spool's files and folders may be: whose files are taken, how its "processed"
// folder is made, and whether this account can watch the spool at all. The spool is shared with
// CUPS's filter user and may be another account's, so each of these is checked on every pass.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"

namespace brimtrace {

// Where a spool folder's handled files go.
inline constexpr const char* kProcessedFolder = "processed";

std::chrono::system_clock::time_point modified_at(const struct stat& st);

// An account by name and uid for messages ("nobody (uid 65534)"), or its uid alone.
std::string account_text(uid_t uid);

// Whether an opened capture-spool file may be taken: a regular file that the pre-filter (running
// as CUPS's filter user) or this user put there, under this one name. A file planted by another
// account, or a second name of someone else's file, is left alone: it would be recorded and its
// barcodes uploaded as this user's print.
bool capture_file_trusted(const struct stat& opened);

// Makes the capture spool's "processed" (in the open folder `spool`) as the spool is: its group
// (the pre-filter's, lp) and its mode. Made closed first, so nobody else can enter it before it is
// so. `processed_text` names it in messages.
Result<void> make_processed_like_spool(int spool, const struct stat& spool_status,
                                       const std::string& processed_text);

// Whether the capture spool can be watched by this account right now. It is absent until the
// capture printer is installed and after it is removed, and closed to every account but the one
// that installed it; it may change between any two passes.
enum class SpoolPresence { Open, Absent, OtherAccount, Unknown };

// `ec` says why for Unknown.
SpoolPresence capture_spool_presence(const std::filesystem::path& path, std::error_code& ec);

// Says once, when it changes, what became of the capture spool.
void log_presence(SpoolPresence now, std::optional<SpoolPresence> before, const std::string& path,
                  const std::error_code& ec);

}  // namespace brimtrace
