#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// A newer version that the update manifest offers for this platform.
struct UpdateOffer {
  std::string version{};
  std::string notes{};     // empty when the manifest has none
  std::string pub_date{};  // as the manifest writes it; empty when absent
  std::string url{};
  std::string signature{};  // base64 of the detached Ed25519 signature of the file at `url`
};

// Reads an update manifest: `version`, optional `notes` and `pub_date`, and the download either
// under `platforms` for `platform_key` or as top-level `url` and `signature`. Nothing is offered
// when `version` is not newer than `current_version`; a newer version without a usable download
// for this platform is an error, as is a manifest that does not parse.
Result<std::optional<UpdateOffer>> parse_update_manifest(std::string_view text,
                                                         std::string_view platform_key,
                                                         std::string_view current_version);

}  // namespace brimtrace
