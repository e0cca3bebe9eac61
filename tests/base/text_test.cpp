#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimtrace {
namespace {

TEST(DecodeUtf8, TakesOneCharacterOrTheMaximalSubpartOfAnIllFormedOne) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> code_point;
    size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string("\0", 1), U'\0', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x80\xAF", 0x202F, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Ill-formed: a lone continuation byte, overlong forms, a surrogate, beyond U+10FFFF.
      {"\x80", std::nullopt, 1},
      {"\xC0\x80", std::nullopt, 1},
      {"\xE0\x80\x80", std::nullopt, 1},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xF4\x90\x80\x80", std::nullopt, 1},
      {"\xF5\x80", std::nullopt, 1},
      // Cut short or broken after a valid start: the valid start is one unit.
      {"\xE2\x82", std::nullopt, 2},
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xE2\x82x", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const Utf8Char decoded = decode_utf8(c.bytes);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.length);
  }
}

TEST(DecodeUtf8, EncodingRoundTripsAtEveryLengthBoundary) {
  for (char32_t c :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    append_utf8(c, bytes);
    const Utf8Char decoded = decode_utf8(bytes);
    EXPECT_EQ(decoded.code_point, c);
    EXPECT_EQ(decoded.length, bytes.size());
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
  const std::string bytes =
      "a\xF1\x80\x80\xE1\x80\xC2"
      "b\x80"
      "c\x80\xBF"
      "d";
  EXPECT_EQ(utf8_lossy(bytes), "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_FALSE(is_valid_utf8(bytes));
  EXPECT_TRUE(is_valid_utf8("plain \u00e9\u20ac\U0001F600"));
  EXPECT_EQ(utf8_lossy("plain \u00e9\u20ac\U0001F600"), "plain \u00e9\u20ac\U0001F600");
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));  // cut short at the end
}

TEST(Trim, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string ascii;
    std::string unicode;
  };
  const Case cases[] = {
      {" \t\r\n\v\fq a\f", "q a", "q a"},
      {"", "", ""},
      {" \t ", "", ""},
      // No-break space, narrow no-break space, ideographic space, next line.
      {"\u00A0Zebra\u202F\u3000", "\u00A0Zebra\u202F\u3000", "Zebra"},
      {"\u0085 x \u2028", "\u0085 x \u2028", "x"},
      // A byte that merely looks like the end of a space character is no space.
      {"\xA0x\x85", "\xA0x\x85", "\xA0x\x85"},
      {" \xE2\x80 ", "\xE2\x80", "\xE2\x80"},
      // Zero-width space is not White_Space.
      {"\u200Bx", "\u200Bx", "\u200Bx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii);
    EXPECT_EQ(trim_unicode_space(c.text), c.unicode);
    EXPECT_EQ(is_blank(c.text), c.ascii.empty());
  }
}

TEST(HexDigitValue, BothCasesAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit_value(digits[i]), values[i]);
  // Neighbours of the digit ranges, and bytes that are no letters at all.
  const char others[] = "/:@G`gx -\0\xFF";
  for (size_t i = 0; i + 1 < sizeof others; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hex_digit_value(others[i]), -1);
  }
}

TEST(DurationText, WholeSecondsFractionsAndMilliseconds) {
  struct Case {
    long long ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 ms"},      {250, "250 ms"},   {999, "999 ms"}, {1000, "1 s"},   {1500, "1.5 s"},
      {1050, "1.05 s"}, {1001, "1.001 s"}, {2000, "2 s"},   {30000, "30 s"}, {90250, "90.25 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(duration_text(std::chrono::milliseconds(c.ms)), c.text);
  }
}

TEST(UnicodeLower, FullMappingsAndIllFormedBytes) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"Office ABC", "office abc"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"\u0130stanbul", "i\u0307stanbul"},
      // Capital sigma takes its final form only at the end of a word.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u03A3", "\u03C3"},
      {"\u039F\u03A3 X", "\u03BF\u03C2 x"},
      {"A\xFF\xE2\x82Z", "a\xFF\xE2\x82z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_lower(c.text), c.lower);
  }
  EXPECT_EQ(ascii_lower("\u00C9Ab-Z"), "\u00C9ab-z");
}

}  // namespace
}  // namespace brimtrace
