#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimtrace {

// UTF-8 decoding, the one decoder every text helper uses.
struct Utf8Char {
  // The code point, or nothing for an ill-formed sequence.
  std::optional<char32_t> code_point;
  // Bytes taken: the whole character, or for an ill-formed sequence its "maximal subpart" (at
  // least one byte), the unit that Unicode replaces with one U+FFFD.
  size_t length = 1;
};

// Decodes the character at the front of `bytes`, which must not be empty. Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
Utf8Char decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (a Unicode scalar value) to `out`.
void append_utf8(char32_t code_point, std::string& out);

bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 text of `bytes`: every ill-formed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Lossy text form of a path: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at both ends.
std::string_view trim_ascii_space(std::string_view text);

// Without the characters of the Unicode White_Space property at both ends. Bytes that are not
// valid UTF-8 are never white space, so trimming raw bytes gives the same text as trimming
// after lossy decoding.
std::string_view trim_unicode_space(std::string_view text);

// True when the text is empty or only ASCII white space.
bool is_blank(std::string_view text);

// Only ASCII letters change; every other byte stays.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (including the one-to-many mapping of U+0130 and the
// final form of a capital sigma). Ill-formed bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// The value of an ASCII hex digit (0-9, A-F, a-f), or -1 for any other byte.
int hex_digit_value(char c);

// A limit as the user reads it: "30 s", "1.5 s", or "250 ms" below a second.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace brimtrace
