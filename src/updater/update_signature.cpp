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

// Standard base64 that must yield exactly the bytes of `Bytes`; blanks around it are ignored.
// Anything else fails with `refusal`.
template <class Bytes>
Result<Bytes> decode_exact(std::string_view text, const char* refusal) {
  const std::optional<std::string> decoded = base64_decode(trim_ascii_space(text));
  Bytes bytes{};
  if (!decoded || decoded->size() != bytes.size()) {
    return fail(refusal);
  }
  std::ranges::copy(*decoded, bytes.begin());
  return bytes;
}

}  // namespace

Result<UpdaterPublicKey> decode_updater_public_key(std::string_view text) {
  if (text.find(kUpdaterPublicKeyPlaceholder) != std::string_view::npos) {
    return fail("updater public key is not configured, so no update can be verified");
  }
  static_assert(sizeof(UpdaterPublicKey) == crypto_sign_PUBLICKEYBYTES);
  return decode_exact<UpdaterPublicKey>(text,
                                        "updater public key is not a base64 Ed25519 public key");
}

Result<UpdateSignature> decode_update_signature(std::string_view text) {
  static_assert(sizeof(UpdateSignature) == crypto_sign_BYTES);
  return decode_exact<UpdateSignature>(text, "update signature is not a base64 Ed25519 signature");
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
