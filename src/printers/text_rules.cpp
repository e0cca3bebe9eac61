#include "printers/text_rules.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <optional>

namespace brimtrace {

namespace {

struct CodePoint {
  char32_t value;
  size_t length;  // bytes taken from the text
};

// glibc's built-in C.UTF-8 locale carries the Unicode tables (decoding and the simple case
// mappings), independent of whatever locale the user runs with.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Makes the C.UTF-8 locale current for this thread only, for the multibyte conversions.
class Utf8Locale {
 public:
  Utf8Locale() : previous_(unicode_ctype() ? ::uselocale(unicode_ctype()) : locale_t{}) {}
  ~Utf8Locale() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_;
};

// Decodes the code point at the front of `text` (a Utf8Locale must be current); an invalid
// sequence yields nothing.
std::optional<CodePoint> decode(std::string_view text) {
  std::mbstate_t state{};
  wchar_t wide = 0;
  const size_t length = std::mbrtowc(&wide, text.data(), text.size(), &state);
  if (length == 0) return CodePoint{0, 1};
  if (length > text.size()) return std::nullopt;  // (size_t)-1 or -2: invalid or cut short
  return CodePoint{static_cast<char32_t>(wide), length};
}

void encode(char32_t c, std::string& out) {
  char bytes[MB_LEN_MAX];
  std::mbstate_t state{};
  const size_t length = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state);
  if (length <= sizeof bytes) out.append(bytes, length);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
  const Utf8Locale current;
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
  const Utf8Locale current;
  size_t begin = 0;
  size_t end = 0;  // just past the last character that is not white space
  bool leading = true;
  for (size_t i = 0; i < utf8.size();) {
    auto point = decode(utf8.substr(i));
    const size_t length = point ? point->length : 1;
    if (!point || !is_white_space(point->value)) {
      if (leading) begin = i;
      leading = false;
      end = i + length;
    }
    i += length;
  }
  return leading ? std::string_view() : utf8.substr(begin, end - begin);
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
