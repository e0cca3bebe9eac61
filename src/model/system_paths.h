#pragma once

#include <filesystem>

namespace brimtrace {

// The account CUPS runs its filters as, the capture pre-filter among them. Its group shares the
// capture spool with the desktop user, and the copies in the spool belong to it.
inline constexpr const char* kCupsFilterUser = "lp";

// The fixed system locations the program works with. Production always uses the defaults;
// tests point the code at their own folders by passing another value, never by editing code.
struct SystemPaths {
  // Where the capture printer's pre-filter drops a copy of each job.
  std::filesystem::path capture_spool = "/var/spool/brimtrace-print";
  // CUPS's installed PPDs, one per queue.
  std::filesystem::path cups_ppd_dir = "/etc/cups/ppd";
  // Where CUPS looks for filter programs.
  std::filesystem::path cups_filter_dir = "/usr/lib/cups/filter";
  // Where CUPS keeps them on systems without the first folder.
  std::filesystem::path cups_filter_dir_fallback = "/usr/libexec/cups/filter";
};

}  // namespace brimtrace
