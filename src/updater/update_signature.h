#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace brimtrace {

// The key's setting until a deployment fills in a real one.
inline constexpr std::string_view kUpdaterPublicKeyPlaceholder = "__BRIMTRACE_UPDATER_PUBKEY__";

// An Ed25519 public key, written in the settings as standard base64 (with padding) of its
// 32 bytes. Update files are signed with the matching secret key; the manifest carries the
// standard base64 of the 64-byte detached signature of the file's exact bytes.
using UpdaterPublicKey = std::array<unsigned char, 32>;
using UpdateSignature = std::array<unsigned char, 64>;

// Fails for the placeholder (no key configured) and for anything that is not such a key.
Result<UpdaterPublicKey> decode_updater_public_key(std::string_view text);

Result<UpdateSignature> decode_update_signature(std::string_view text);

// Whether `signature` signs exactly `data` under `key`.
Result<void> verify_update_signature(std::string_view data, const UpdateSignature& signature,
                                     const UpdaterPublicKey& key);

}  // namespace brimtrace
