/*
 * Decodes, checks, trims and lower-cases byte strings that should hold UTF-8 but may not, and
 * turns durations into text. The scanning loops share one pattern: decode_utf8 looks at the bytes
 * from the current index, and the loop moves on by the length it returns, which is at least one
 * even for an ill-formed sequence, so the loops end. The trimming functions return views into the
 * caller's text, which must outlive them, while the other conversions build new strings. The one
 * piece of shared state is the locale object behind unicode_lower.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace brimtrace {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// glibc's built-in C.UTF-8 locale carries the Unicode case tables, whatever locale the user
// runs with. Null if the C library lacks it: then only ASCII letters change case.
locale_t unicode_ctype() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The locale is never freed, so callers may keep the handle.
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t simple_lower(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // The check must come before towlower_l, whose behaviour is undefined for a null locale.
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

// Reads bytes[0] without a check, so callers test for the end first. For E2 82 AC the lead gives
// 2, then (2 << 6) | 2 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, with length 3.
Utf8Char decode_utf8(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The allowed range of the second byte rules out overlong forms, surrogates and values above
  // U+10FFFF, so a sequence is ill-formed as soon as one byte falls outside its range.
  size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall to the last branch together with stray
  // continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (size_t k = 1; k < length; ++k) {
    // Text that ends inside a character counts as ill-formed, and k is then the number of bytes
    // that were really there.
    if (k >= bytes.size()) return {std::nullopt, k};
    const unsigned char c = byte(k);
    // The offending byte is not consumed, as it may start a character of its own: E2 82 41 gives
    // an ill-formed length of 2, and the next call decodes 41 as "A".
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {std::nullopt, k};
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length};
}

// The reverse of decode_utf8: 0x20AC becomes E2 82 AC. Nothing is checked here, so a surrogate or
// a value above 0x10FFFF would produce bytes that decode_utf8 rejects.
void append_utf8(char32_t c, std::string& out) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(bytes.substr(i));
    if (!c.code_point) return false;
    i += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A guess and no limit: one bad byte grows to the three bytes of U+FFFD, so the string may still
  // reallocate.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Utf8Char c = decode_utf8(bytes.substr(i));
    if (c.code_point) {
      out.append(bytes.substr(i, c.length));
    } else {
      out.append(kReplacement);
    }
    i += c.length;
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Nearly every text ends in ASCII on both sides, and an ASCII byte is always a character of its
  // own (no ill-formed sequence takes one in), so those ends need no decoding.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && is_ascii_space(text[first])) ++first;
  while (last > first && is_ascii_space(text[last - 1])) --last;
  if (first == last) return std::string_view();
  if (static_cast<unsigned char>(text[first]) < 0x80 &&
      static_cast<unsigned char>(text[last - 1]) < 0x80) {
    return text.substr(first, last - first);
  }
  // The whole text is scanned forwards from its start, because a character's length is known from
  // its lead byte. For C2 A0 61 62 20 the no-break space is skipped, begin becomes 2 and end
  // becomes 4, which leaves "ab". White space between words is kept because end moves past it with
  // the next word.
  size_t begin = 0;
  size_t end = 0;  // just past the last character that is not white space
  bool leading = true;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text.substr(i));
    if (!c.code_point || !is_unicode_space(*c.code_point)) {
      if (leading) begin = i;
      leading = false;
      end = i + c.length;
    }
    i += c.length;
  }
  return leading ? std::string_view() : text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_ascii_space(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 text stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  const locale_t locale = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  bool after_cased = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char decoded = decode_utf8(text.substr(i));
    if (!decoded.code_point) {
      out.append(text.substr(i, decoded.length));
      i += decoded.length;
      // An ill-formed sequence breaks the word, so a capital sigma right after it does not take
      // the final form.
      after_cased = false;
      continue;
    }
    const char32_t c = *decoded.code_point;
    i += decoded.length;
    if (c == 0x130) {
      // Capital I with dot above lower-cases to i followed by a combining dot.
      append_utf8(U'i', out);
      append_utf8(0x307, out);
    } else if (c == 0x3A3) {
      // Capital sigma ends a word as the final form.
      std::optional<char32_t> next;
      // Looks one character ahead without moving i. The end of the text and an ill-formed sequence
      // both leave next empty, which counts as the end of the word.
      if (i < text.size()) next = decode_utf8(text.substr(i)).code_point;
      const bool word_end = !next || !is_cased(*next, locale);
      // Both conditions are needed: a sigma standing alone has no cased letter before it and
      // becomes the ordinary 0x3C3.
      append_utf8(after_cased && word_end ? 0x3C2 : 0x3C3, out);
    } else {
      append_utf8(simple_lower(c, locale), out);
    }
    after_cased = is_cased(c, locale);
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string duration_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, "1050" without its first digit is
    // "050", and dropping trailing zeros gives "1.05 s". The remainder is not zero here, so the
    // loop that drops zeros stops at a digit.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace brimtrace
