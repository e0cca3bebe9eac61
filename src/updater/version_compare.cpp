#include "updater/version_compare.h"

#include <cstddef>

namespace brimtrace {

namespace {

// The leading decimal digits of a piece without leading zeros ("" stands for 0).
std::string_view piece_number(std::string_view piece) {
  size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  std::string_view number = piece.substr(0, digits);
  while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  return number;
}

// Splits off the next piece; `rest` becomes empty after the last one.
std::string_view next_piece(std::string_view& rest) {
  size_t dot = rest.find('.');
  std::string_view piece = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return piece;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
  // A trailing "." leaves an empty last piece, which is worth 0 like a missing one.
  while (!left.empty() || !right.empty()) {
    std::string_view a = piece_number(next_piece(left));
    std::string_view b = piece_number(next_piece(right));
    // Without leading zeros the longer digit string is the larger number.
    if (auto order = a.size() <=> b.size(); order != 0) return order;
    if (int c = a.compare(b); c != 0) return c <=> 0;
  }
  return std::strong_ordering::equal;
}

}  // namespace brimtrace
