#include "updater/update_signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/text.h"

namespace brimtrace {

namespace {

Result<void> ensure_sodium() {
  // sodium_init is safe to call again and from several threads; it answers 1 after the first.
  if (sodium_init() < 0) return fail("initialise libsodium");
  return {};
}

// Decodes standard base64 that must yield exactly `size` bytes; blanks around it are ignored.
bool decode_exact(std::string_view text, unsigned char* out, size_t size) {
  const std::optional<std::string> bytes = base64_decode(trim_ascii_space(text));
  if (!bytes || bytes->size() != size) return false;
  std::ranges::copy(*bytes, out);
  return true;
}

}  // namespace

Result<UpdaterPublicKey> decode_updater_public_key(std::string_view text) {
  if (text.find(kUpdaterPublicKeyPlaceholder) != std::string_view::npos) {
    return fail("updater public key is not configured, so no update can be verified");
  }
  TRY(ensure_sodium());
  UpdaterPublicKey key{};
  static_assert(sizeof key == crypto_sign_PUBLICKEYBYTES);
  if (!decode_exact(text, key.data(), key.size())) {
    return fail("updater public key is not a base64 Ed25519 public key");
  }
  return key;
}

Result<UpdateSignature> decode_update_signature(std::string_view text) {
  TRY(ensure_sodium());
  UpdateSignature signature{};
  static_assert(sizeof signature == crypto_sign_BYTES);
  if (!decode_exact(text, signature.data(), signature.size())) {
    return fail("update signature is not a base64 Ed25519 signature");
  }
  return signature;
}

Result<void> verify_update_signature(std::string_view data, const UpdateSignature& signature,
                                     const UpdaterPublicKey& key) {
  TRY(ensure_sodium());
  if (crypto_sign_verify_detached(signature.data(),
                                  reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  key.data()) != 0) {
    return fail("update signature does not match the updater public key");
  }
  return {};
}

}  // namespace brimtrace
