#include "printers/text_rules.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <optional>

namespace brimtrace {

namespace {

struct CodePoint {
  char32_t value;
  size_t length;  // bytes taken from the text
};

// Decodes one code point at the front of `text`; an invalid sequence yields nothing.
std::optional<CodePoint> decode(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings, independent of
// whatever locale the user runs with.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t simple_lower(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  if (locale == locale_t{}) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

bool is_cased(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (locale == locale_t{}) return false;
  return ::iswupper_l(static_cast<wint_t>(c), locale) ||
         ::iswlower_l(static_cast<wint_t>(c), locale);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  const locale_t locale = unicode_ctype();
  std::string out;
  out.reserve(utf8.size());
  bool after_cased = false;
  for (size_t i = 0; i < utf8.size();) {
    auto point = decode(utf8.substr(i));
    if (!point) {
      out.push_back(utf8[i++]);
      after_cased = false;
      continue;
    }
    const char32_t c = point->value;
    i += point->length;
    if (c == 0x130) {
      // Capital I with dot above lower-cases to i followed by a combining dot.
      encode(U'i', out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      // Capital sigma ends a word as the final form.
      auto next = i < utf8.size() ? decode(utf8.substr(i)) : std::nullopt;
      const bool word_end = !next || !is_cased(next->value, locale);
      encode(after_cased && word_end ? 0x3C2 : 0x3C3, out);
    } else {
      encode(simple_lower(c, locale), out);
    }
    after_cased = is_cased(c, locale);
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view utf8) {
  while (!utf8.empty()) {
    auto point = decode(utf8);
    if (!point || !is_white_space(point->value)) break;
    utf8.remove_prefix(point->length);
  }
  while (!utf8.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    size_t start = utf8.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 &&
           utf8.size() - start < 4) {
      --start;
    }
    auto point = decode(utf8.substr(start));
    if (!point || start + point->length != utf8.size() || !is_white_space(point->value)) break;
    utf8.remove_suffix(point->length);
  }
  return utf8;
}

bool is_cups_queue_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  return std::ranges::none_of(name, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= ' ' || c == 0x7F || ch == '/' || ch == '\\' || ch == '?' || ch == '\'' ||
           ch == '"' || ch == '#';
  });
}

}  // namespace brimtrace
