// What the privileged helper, brimtrace-print-admin, does as root for the capture printer:
// install or repair it, and remove it. The desktop program runs the helper through pkexec (or
// directly when it is root itself) and hands it nothing but a verb and a queue name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/system_paths.h"

namespace brimtrace {

inline constexpr const char* kAdminHelperName = "brimtrace-print-admin";
// Where the package puts the helper and its own root-owned copy of the pre-filter.
inline constexpr const char* kInstalledAdminHelper =
    "/usr/libexec/brimtrace-print/brimtrace-print-admin";
inline constexpr const char* kInstalledPrefilterSource =
    "/usr/lib/brimtrace-print/brimtrace-capture";

// The capture queue's device: the capture backend ("brimtrace", the same program as the
// pre-filter) in front of the physical queue's device, so that raw jobs, which no filter sees,
// are captured too.
inline constexpr std::string_view kCaptureBackendPrefix = "brimtrace:/";
inline constexpr const char* kCaptureBackendName = "brimtrace";

// What the helper was asked to do, checked.
struct AdminRequest {
  enum class Verb { Install, Remove };
  Verb verb = Verb::Install;
  std::string queue{};  // the physical queue (install only)
  uid_t owner = 0;      // the account that owns the capture spool (install only)
};

// Who runs the helper: polkit's PKEXEC_UID when pkexec started it, and the real user id.
struct AdminCaller {
  std::optional<std::string> pkexec_uid{};
  uid_t real_uid = 0;
};

// Parses "install <physical-queue>" and "remove". The spool's owner is the account polkit names;
// root running the helper directly names an existing account as a third argument instead
// ("install <queue> <account>"). Anything else is refused with a usage text.
Result<AdminRequest> parse_admin_request(std::span<const std::string> args,
                                         const AdminCaller& caller);

// The folders the helper changes, and where it takes the pre-filter from.
struct AdminPaths {
  SystemPaths system{};
  std::filesystem::path prefilter_source = kInstalledPrefilterSource;
};

// `path` and every folder above it belong to root and nobody else can write them (a sticky
// folder such as /tmp may be open to all: nobody can replace what root put there). Root must
// never install what another account could have changed. Gives the path with every link
// resolved, the one to read from.
Result<std::filesystem::path> check_root_owned(const std::filesystem::path& path);

// Installs or repairs the capture printer as a clone of physical queue `request.queue`: the
// pre-filter and the capture backend from their root-owned source, the spool (mode 1770, the
// owner's, group lp) and the queue with the PPD derived from the physical queue's. A failure names
// its step ("{step} failed") and undoes what the run had changed.
Result<void> install_capture_printer(const AdminRequest& request, const AdminPaths& paths);

// Deletes the capture queue (when listed) and the programs installed for it; the spool and the
// copies in it stay with their owner.
Result<void> remove_capture_printer(const AdminPaths& paths);

}  // namespace brimtrace
