#pragma once

#include <compare>
#include <string_view>

namespace brimtrace {

// Orders two version texts the way the update box does: pieces split at ".", each piece worth
// the decimal number at its start (0 when it starts with no digit, so "8-beta" is 8), a missing
// piece worth 0, the first difference decides. Numbers of any length compare exactly.
std::strong_ordering compare_versions(std::string_view left, std::string_view right);

inline bool is_newer_version(std::string_view candidate, std::string_view current) {
  return compare_versions(candidate, current) == std::strong_ordering::greater;
}

}  // namespace brimtrace
