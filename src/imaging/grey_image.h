#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimtrace {

// An 8-bit grey picture, one byte per dot, rows top to bottom without padding: 0 is black, 255
// is white. Label canvases only ever hold those two values; rendered PDF pages may hold greys.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  static constexpr uint8_t kBlack = 0;
  static constexpr uint8_t kWhite = 255;

  static GreyImage blank(int width, int height) {
    return GreyImage{width, height,
                     std::vector<uint8_t>(static_cast<std::size_t>(width) * height, kWhite)};
  }
  uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width; }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width; }
};

}  // namespace brimtrace
