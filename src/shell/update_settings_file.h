#pragma once

#include <filesystem>

#include "base/error.h"
#include "updater/updater.h"

namespace brimtrace {

// Replaces updater settings from a JSON file, for the end-to-end tests only: the process entry
// accepts the file together with --automation and never otherwise. It may name the manifest
// address (`endpoint`), the release feed (`releaseFeed`), the public key (`publicKey`) and where
// Debian's package lists are (`dpkgInfoDir`), each as text. There is no way to turn off the
// signature check: a test signs its updates with a key pair it made itself.
Result<void> apply_update_settings_file(const std::filesystem::path& path,
                                        UpdaterSettings& settings);

}  // namespace brimtrace
