#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brimtrace {

// Lossy text form of a path: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// UTF-8 decoding that replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// True when the text is empty or only whitespace.
bool is_blank(std::string_view text);

}  // namespace brimtrace
