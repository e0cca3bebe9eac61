/*
 * Looks for a program's canonical path in dpkg's file lists, reading those whose names fit the
 * package until a line matches. A program that cannot be resolved gives no kind, just like one no
 * list names.
 */
#include "updater/package_kind.h"

#include <fstream>
#include <string_view>
#include <system_error>

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackageName = "brimtrace-print";

// dpkg names the list "brimtrace-print.list", or "brimtrace-print:ARCH.list" for a package
// that is co-installable across architectures.
bool is_package_list(const std::string& name) {
  if (!name.starts_with(kPackageName) || !name.ends_with(".list")) return false;
  std::string_view middle(name);
  // Prefix and suffix cannot overlap, so the length never underflows; 5 is the size of ".list".
  // "brimtrace-print:amd64.list" leaves ":amd64" and passes, "brimtrace-print-doc.list" leaves
  // "-doc" and fails.
  middle = middle.substr(kPackageName.size(), middle.size() - kPackageName.size() - 5);
  return middle.empty() || middle.starts_with(':');
}

bool list_names(const fs::path& list, const fs::path& program) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (fs::path(line) == program) return true;
    std::error_code error;
    // Reached only when the plain comparison fails, which spares most matches a file system
    // lookup; a listed path that cannot be resolved is skipped.
    fs::path resolved = fs::canonical(line, error);
    if (!error && resolved == program) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> package_kind(const fs::path& program, const fs::path& dpkg_info_dir) {
  std::error_code error;
  fs::path resolved = fs::canonical(program, error);
  if (error) return std::nullopt;
  fs::directory_iterator entries(dpkg_info_dir, error);
  if (error) return std::nullopt;  // no dpkg on this system
  for (const fs::directory_entry& entry : entries) {
    if (is_package_list(entry.path().filename().string()) && list_names(entry.path(), resolved)) {
      return "deb";
    }
  }
  return std::nullopt;
}

}  // namespace brimtrace
