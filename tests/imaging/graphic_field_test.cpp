/*
 * Checks how graphic data from a label turns into a one-bit picture. decode_graphic takes the
 * format letter, the total size, the bytes per row and the data, and the tests compare its bits as
 * hex rows or its error text. The CRC of the encoded forms covers their base64 text, so a case
 * about a later step, such as decompression, needs a CRC that matches the damaged text, or the CRC
 * check would answer first.
 */
#include "imaging/graphic_field.h"

#include <gtest/gtest.h>

#include <string>

#include "picture_corpus.h"

namespace brimtrace {
namespace {

// The picture's bytes as upper-case hex, rows separated by blanks.
std::string hex_rows(const MonoBitmap& bitmap) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bitmap.bits.size(); ++i) {
    // The blank goes before a row's first byte, except for the first row: with two bytes per row
    // it comes before bytes 2, 4 and so on.
    if (i > 0 && i % bitmap.row_bytes == 0) out += ' ';
    out += kDigits[bitmap.bits[i] >> 4];
    out += kDigits[bitmap.bits[i] & 0xF];
  }
  return out;
}

struct HexCase {
  const char* name;
  size_t total_bytes;
  size_t row_bytes;
  std::string data;
  std::string expected;
};

TEST(GraphicField, AsciiHexWithRepeatCounts) {
  // Two digits make a byte, and a count applies to the digit after it: GAHBSC is one A, two Bs and
  // thirteen Cs, 16 of the 20 digits in ten bytes, so four zeros follow. In 0J0F,!: with six
  // digits per row, J repeats the zero four times and F completes the row; the comma then makes a
  // whole white row, since no row is started, the ! a black one and the colon a copy of it.
  const HexCase cases[] = {
      {"plain digits, both cases", 2, 2, "a5F0", "A5F0"},
      {"digits run on into the next row", 3, 1, "ABCDEF", "AB CD EF"},
      {"line breaks and blanks are skipped", 2, 1, "A\r\nB C\tD", "AB CD"},
      {"short data leaves the rest white", 4, 2, "F", "F000 0000"},
      {"data beyond the picture is ignored", 1, 1, "FFFFFF", "FF"},
      {"G..Y count 1..19", 10, 10, "GAHBSC", "ABB" + std::string(13, 'C') + "0000"},
      {"g..z count twenties", 21, 21, "hF", std::string(40, 'F') + "00"},
      {"counts add up", 11, 11, "gGE", std::string(21, 'E') + "0"},
      {"comma fills the row white", 4, 2, "F,FFFF", "F000 FFFF"},
      {"comma at a row start is a white row", 4, 2, ",ABCD", "0000 ABCD"},
      {"exclamation mark fills the row black", 4, 2, "0!A,", "0FFF A000"},
      {"colon repeats the previous row", 6, 2, "A5B6::", "A5B6 A5B6 A5B6"},
      {"colon in a started row takes the rest of the previous one", 4, 2, "A5B6C:", "A5B6 C5B6"},
      {"colon as the first row is white", 4, 2, ":ABCD", "0000 ABCD"},
      {"count before a comma is dropped", 4, 2, "K,AB,", "0000 AB00"},
      {"rows of a compressed picture", 12, 3, "0J0F,!:", "00000F 000000 FFFFFF FFFFFF"},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<MonoBitmap> bitmap = decode_graphic('A', c.total_bytes, c.row_bytes, c.data);
    ASSERT_TRUE(bitmap) << bitmap.error().chain();
    EXPECT_EQ(hex_rows(*bitmap), c.expected);
  }
}

TEST(GraphicField, CrcIsXmodemOverTheBase64Text) {
  // The standard check value of CRC-16/XMODEM.
  EXPECT_EQ(graphic_crc16("123456789"), 0x31C3);
  EXPECT_EQ(graphic_crc16(""), 0);
}

TEST(GraphicField, EncodedForms) {
  const std::string picture("\x12\x34\x56\x78\x9A\xBC", 6);
  const std::string b64 = ":B64:EjRWeJq8:" + corpus::crc_text("EjRWeJq8");
  const std::string z64 = corpus::z64_text(picture);
  std::string lower_crc = z64;
  // Changes the four CRC digits alone; base64 tells upper from lower case, so the text before them
  // must stay as it is.
  for (size_t i = lower_crc.size() - 4; i < lower_crc.size(); ++i) {
    if (lower_crc[i] >= 'A' && lower_crc[i] <= 'F')
      lower_crc[i] = static_cast<char>(lower_crc[i] + 32);
  }
  struct Case {
    const char* name;
    char format;
    std::string data;
    std::string expected;
  };
  // EjRWeJo has seven characters, enough for five bytes, so the sixth byte stays white. In the row
  // split over lines the CRC is that of the joined text, so line breaks don't count towards it.
  const Case cases[] = {
      {":B64: with its CRC", 'A', b64, "1234 5678 9ABC"},
      {":B64: split over lines", 'A', ":B64:EjRW\r\neJq8:" + corpus::crc_text("EjRWeJq8"),
       "1234 5678 9ABC"},
      {":B64: without a CRC", 'A', ":B64:EjRWeJq8", "1234 5678 9ABC"},
      {":B64: without padding", 'A', ":B64:EjRWeJo:" + corpus::crc_text("EjRWeJo"),
       "1234 5678 9A00"},
      {":Z64: with its CRC", 'A', z64, "1234 5678 9ABC"},
      {":Z64: with a lower-case CRC", 'A', lower_crc, "1234 5678 9ABC"},
      {":Z64: in a binary field", 'B', z64, "1234 5678 9ABC"},
      {"binary bytes", 'B', std::string("\x12\x34\x56\x78\x9A\xBC", 6), "1234 5678 9ABC"},
      {"short binary data", 'B', std::string("\xFF", 1), "FF00 0000 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<MonoBitmap> bitmap = decode_graphic(c.format, 6, 2, c.data);
    ASSERT_TRUE(bitmap) << bitmap.error().chain();
    EXPECT_EQ(hex_rows(*bitmap), c.expected);
  }
}

TEST(GraphicField, FailuresNameTheReason) {
  const std::string picture(64, '\x5A');
  const std::string z64 = corpus::z64_text(picture);
  std::string flipped = z64;
  // Position 10 lies behind the five characters of :Z64:, and A and B are both base64 characters,
  // so the CRC is what fails and not the base64 decoding.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Damage under a CRC that matches it (a broken zlib header): only decompression notices.
  std::string broken_body = z64.substr(5, z64.size() - 10);
  broken_body[0] = broken_body[0] == 'A' ? 'B' : 'A';
  const std::string garbage_text = std::string(24, 'Q');

  struct Case {
    const char* name;
    char format;
    size_t total;
    std::string data;
    std::string error;
  };
  // AB$D comes with its own CRC so that the base64 check is reached, and the CRC 12 has two digits
  // instead of four.
  const Case cases[] = {
      {"damaged :Z64: data", 'A', 64, flipped, ":Z64: graphic data fails its CRC check"},
      {"corrupt compression under a valid CRC", 'A', 64,
       ":Z64:" + broken_body + ":" + corpus::crc_text(broken_body),
       ":Z64: graphic has corrupt compressed data"},
      {"not zlib at all", 'A', 64, ":Z64:" + garbage_text + ":" + corpus::crc_text(garbage_text),
       ":Z64: graphic has corrupt compressed data"},
      {"invalid base64", 'A', 64, ":B64:AB$D:" + corpus::crc_text("AB$D"),
       ":B64: graphic is not valid base64"},
      {"malformed CRC", 'A', 64, ":B64:EjRW:12", ":B64: graphic has a malformed CRC"},
      {"compressed binary", 'C', 64, "xx", "graphic format 'C' is not supported"},
      {"no size", 'A', 0, "FF", "graphic has no size"},
      {"too large", 'A', kMaxGraphicBytes + 1, "FF", "graphic of 4194305 bytes is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<MonoBitmap> bitmap = decode_graphic(c.format, c.total, 8, c.data);
    ASSERT_FALSE(bitmap);
    EXPECT_EQ(bitmap.error().message(), c.error);
  }
}

}  // namespace
}  // namespace brimtrace
