#include "imaging/graphic_field.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/text.h"

namespace brimtrace {
namespace {

// Fills a picture from ZPL's compressed ASCII hex: a hex digit is four dots; the letters G..Y
// (1..19) and g..z (20..400) add up to a repeat count for the digit that follows them; ','
// leaves the rest of the row white, '!' black, and ':' repeats the previous row (its remaining
// part, when the row has been started). Rows are continuous otherwise: digits run on into the
// next row. Anything else (line breaks) is skipped.
class HexFiller {
 public:
  HexFiller(std::vector<uint8_t>& out, size_t row_bytes) : out_(out), row_nibbles_(row_bytes * 2) {}

  void feed(std::string_view data) {
    size_t count = 0;
    for (const char c : data) {
      if (full()) return;
      if (c >= 'G' && c <= 'Y') {
        count += static_cast<size_t>(c - 'G' + 1);
      } else if (c >= 'g' && c <= 'z') {
        count += static_cast<size_t>(c - 'g' + 1) * 20;
      } else if (const int v = hex_digit_value(c); v >= 0) {
        put(static_cast<uint8_t>(v), count == 0 ? 1 : count);
        count = 0;
      } else if (c == ',') {
        finish_row([](size_t) { return uint8_t{0}; });
        count = 0;
      } else if (c == '!') {
        finish_row([](size_t) { return uint8_t{0xF}; });
        count = 0;
      } else if (c == ':') {
        // The first row has no previous one to repeat: it stays white.
        const size_t row_start = nibble_ - column_;
        if (row_start == 0) {
          finish_row([](size_t) { return uint8_t{0}; });
        } else {
          finish_row([&](size_t col) { return nibble_at(row_start - row_nibbles_ + col); });
        }
        count = 0;
      }
    }
  }

 private:
  bool full() const { return nibble_ >= out_.size() * 2; }

  uint8_t nibble_at(size_t n) const {
    const uint8_t byte = out_[n / 2];
    return n % 2 == 0 ? byte >> 4 : byte & 0xF;
  }

  void set_nibble(uint8_t v) {
    uint8_t& byte = out_[nibble_ / 2];
    byte = nibble_ % 2 == 0 ? static_cast<uint8_t>((byte & 0x0F) | (v << 4))
                            : static_cast<uint8_t>((byte & 0xF0) | v);
    ++nibble_;
    if (++column_ == row_nibbles_) column_ = 0;
  }

  void put(uint8_t v, size_t times) {
    for (size_t i = 0; i < times && !full(); ++i) set_nibble(v);
  }

  // Completes the current row, taking each remaining column's nibble from `value(column)`.
  template <class Value>
  void finish_row(Value value) {
    do {
      if (full()) return;
      set_nibble(value(column_));
    } while (column_ != 0);
  }

  std::vector<uint8_t>& out_;
  size_t row_nibbles_;
  size_t nibble_ = 0;  // next nibble to write, counted from the start of the picture
  size_t column_ = 0;  // its place in the current row
};

// Decodes ":B64:<base64>:<crc>" or ":Z64:<base64>:<crc>" into `out` (the picture's size). The
// CRC is optional: a printer accepts data without one, so do we, but a wrong one is refused.
Result<void> decode_base64_graphic(std::string_view data, std::vector<uint8_t>& out) {
  const bool zlib = data.starts_with(":Z64:");
  data.remove_prefix(5);
  std::string_view crc_text;
  if (const size_t colon = data.rfind(':'); colon != std::string_view::npos) {
    crc_text = data.substr(colon + 1);
    data = data.substr(0, colon);
  }
  const std::string kind = zlib ? ":Z64:" : ":B64:";

  // Line breaks may split long data; they are not part of the text the CRC covers.
  std::string text;
  text.reserve(data.size());
  for (const char c : data) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
  }
  while (!crc_text.empty() && (crc_text.back() == '\r' || crc_text.back() == '\n' ||
                               crc_text.back() == ' ' || crc_text.back() == '\t')) {
    crc_text.remove_suffix(1);
  }
  if (!crc_text.empty()) {
    unsigned expected = 0;
    bool valid = crc_text.size() == 4;
    for (const char c : crc_text) {
      const int v = hex_digit_value(c);
      valid = valid && v >= 0;
      expected = expected * 16 + static_cast<unsigned>(std::max(v, 0));
    }
    if (!valid) return fail(kind + " graphic has a malformed CRC");
    if (expected != graphic_crc16(text)) {
      return fail(kind + " graphic data fails its CRC check");
    }
  }

  // Printers take the data with or without its padding.
  std::optional<std::string> raw = base64_decode(text, Base64Padding::Optional);
  if (!raw) return fail(kind + " graphic is not valid base64");

  if (!zlib) {
    std::copy_n(raw->begin(), std::min(raw->size(), out.size()), out.begin());
    return {};
  }
  // Inflate into the picture only: whatever the stream would produce beyond it is not printed.
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return fail("zlib inflateInit failed");
  stream.next_in = reinterpret_cast<Bytef*>(raw->data());
  stream.avail_in = static_cast<uInt>(raw->size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  // Z_BUF_ERROR with no room left means the data fills the picture and goes on: that is fine.
  const bool filled = status == Z_BUF_ERROR && stream.avail_out == 0;
  if (status != Z_STREAM_END && !filled) {
    return fail(kind + " graphic has corrupt compressed data");
  }
  return {};
}

}  // namespace

uint16_t graphic_crc16(std::string_view text) {
  static constexpr std::array<uint16_t, 256> kTable = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned crc = i << 8;
      for (int bit = 0; bit < 8; ++bit) crc = crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1;
      table[i] = static_cast<uint16_t>(crc);
    }
    return table;
  }();
  uint16_t crc = 0;
  for (const char c : text) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ static_cast<uint8_t>(c)) & 0xFF]);
  }
  return crc;
}

Result<MonoBitmap> decode_graphic(char format, size_t total_bytes, size_t row_bytes,
                                  std::string_view data) {
  if (row_bytes == 0 || total_bytes == 0) return fail("graphic has no size");
  if (total_bytes > kMaxGraphicBytes) {
    return fail("graphic of " + std::to_string(total_bytes) + " bytes is too large");
  }
  MonoBitmap bitmap;
  bitmap.row_bytes = row_bytes;
  bitmap.rows = (total_bytes + row_bytes - 1) / row_bytes;
  bitmap.bits.assign(bitmap.rows * row_bytes, 0);

  if (data.starts_with(":B64:") || data.starts_with(":Z64:")) {
    TRY(decode_base64_graphic(data, bitmap.bits));
  } else if (format == 'A') {
    HexFiller(bitmap.bits, row_bytes).feed(data);
  } else if (format == 'B') {
    std::copy_n(data.begin(), std::min(data.size(), bitmap.bits.size()), bitmap.bits.begin());
  } else {
    return fail(std::string("graphic format '") + format + "' is not supported");
  }
  return bitmap;
}

}  // namespace brimtrace
