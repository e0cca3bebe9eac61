#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimtrace {

// Standard base64 (RFC 4648 alphabet, with padding).
std::string base64_encode(std::string_view bytes);

enum class Base64Padding { Required, Optional };

// The bytes of standard base64 `text`, or nothing when any byte of it is not base64 (white space
// included) or the padding is not as asked.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Padding padding = Base64Padding::Required);

}  // namespace brimtrace
