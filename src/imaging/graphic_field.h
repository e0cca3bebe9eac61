#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brimtrace {

// A 1-bit picture as ZPL sends it: `rows` rows of `row_bytes` bytes each, the most significant
// bit leftmost; a set bit is a printed (black) dot.
struct MonoBitmap {
  size_t row_bytes = 0;
  size_t rows = 0;
  std::vector<uint8_t> bits;

  size_t width() const { return row_bytes * 8; }
  bool dot(size_t x, size_t y) const { return (bits[y * row_bytes + x / 8] >> (7 - x % 8)) & 1; }
};

// Larger pictures are refused rather than decoded: no label canvas could show them, and the size
// comes from the job, so it must not decide how much memory a job may take.
inline constexpr size_t kMaxGraphicBytes = size_t{4} << 20;

// Decodes the data of a graphic (^GF, ~DG) of `total_bytes` bytes in rows of `row_bytes`:
// format 'A' is ASCII hex with the ZPL repeat-count compression, 'B' raw binary; in either,
// data that starts with ":B64:" or ":Z64:" is base64 (Z64: zlib-compressed) followed by a CRC.
// Data shorter than the picture leaves the rest white. Fails with a reason for the job's
// record: a CRC mismatch, corrupt compression, an unknown format or a picture too large.
Result<MonoBitmap> decode_graphic(char format, size_t total_bytes, size_t row_bytes,
                                  std::string_view data);

// The CRC that guards :B64: and :Z64: data: CRC-16/XMODEM (polynomial 0x1021, start 0) over the
// base64 text.
uint16_t graphic_crc16(std::string_view text);

}  // namespace brimtrace
