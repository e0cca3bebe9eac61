#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brimtrace {

inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

// How the program at `program` was installed: "deb" when the Debian package brimtrace-print
// owns that file (its file list in `dpkg_info_dir` names it, directly or through a symbolic
// link such as /bin -> /usr/bin), otherwise nothing (a build run from its tree, a copy the
// updater installed).
std::optional<std::string> package_kind(const std::filesystem::path& program,
                                        const std::filesystem::path& dpkg_info_dir = kDpkgInfoDir);

}  // namespace brimtrace
