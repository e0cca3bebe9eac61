#pragma once

#include <string>
#include <string_view>

namespace brimtrace {

// Text rules of printer management: CUPS answers are matched in lower case, queue names are
// sorted by their Unicode lower-case form, and the chosen printer is trimmed of Unicode blanks.

// Only ASCII letters change; every other byte stays.
std::string ascii_lower(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (including the one-to-many mapping of U+0130 and the
// final form of a capital sigma). Expects valid UTF-8; invalid bytes are kept as they are.
std::string unicode_lower(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_space(std::string_view utf8);

// Whether `name` can be a CUPS queue: 1 to 127 bytes, none of them a control character, a
// blank, or one of / \ ? ' " #. Such a name is safe to use inside a file name.
bool is_cups_queue_name(std::string_view name);

}  // namespace brimtrace
