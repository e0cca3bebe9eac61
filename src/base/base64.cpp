/*
 * Turns bytes into standard base64 and back with libsodium; decoding tries padded text first and
 * unpadded text only if the caller allows it.
 */
#include "base/base64.h"

#include <sodium.h>

namespace brimtrace {

std::string base64_encode(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero libsodium writes
  return text;
}

namespace {

std::optional<std::string> decode_variant(std::string_view text, int variant) {
  // Room for an unpadded tail as well: 7 characters reserve 6 bytes and decode to 5.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  size_t size = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                   text.data(), text.size(), nullptr, &size, &end, variant);
  // Given an end pointer, libsodium stops at a foreign character without failing, so the end must
  // be checked as well.
  if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Padding padding) {
  auto padded = decode_variant(text, sodium_base64_VARIANT_ORIGINAL);
  if (padded || padding == Base64Padding::Required) return padded;
  return decode_variant(text, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

}  // namespace brimtrace
