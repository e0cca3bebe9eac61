// Drawing a label's pictures onto a grey image for reading (declared in zpl_labels.h).
#include <algorithm>
#include <cstdint>

#include "imaging/graphic_field.h"
#include "imaging/label_geometry.h"
#include "imaging/zpl_labels.h"

namespace brimtrace {
namespace {

using label_geometry::extent;
using label_geometry::page_of;
using label_geometry::Rect;

// White space added around what is drawn: barcode readers need a quiet zone, and a barcode may
// sit right at the edge of what was drawn.
constexpr int kMargin = 64;

// What a fill does to the dots under it: print black, print white, or (a reversed field) turn
// each to the other colour.
enum class Ink { Black, White, Invert };

Ink ink_of(const LabelBox& box) {
  if (box.reverse) return Ink::Invert;
  return box.white ? Ink::White : Ink::Black;
}

// Draws onto the image whose top-left dot is label position (`origin_x`, `origin_y`), only
// inside `clip` (label coordinates).
class Painter {
 public:
  Painter(GreyImage& image, int64_t origin_x, int64_t origin_y, Rect clip)
      : image_(image), origin_x_(origin_x), origin_y_(origin_y), clip_(clip) {}

  void fill(Rect area, Ink ink) {
    area = area.clip(clip_);
    if (area.empty()) return;
    for (int64_t y = area.y0; y < area.y1; ++y) {
      uint8_t* row = image_.row(static_cast<int>(y - origin_y_));
      uint8_t* first = row + (area.x0 - origin_x_);
      uint8_t* last = row + (area.x1 - origin_x_);
      if (ink == Ink::Invert) {
        for (uint8_t* p = first; p != last; ++p) *p = static_cast<uint8_t>(255 - *p);
      } else {
        std::fill(first, last, ink == Ink::White ? GreyImage::kWhite : GreyImage::kBlack);
      }
    }
  }

  void box(const LabelBox& b) {
    const int64_t x1 = int64_t{b.x} + b.width, y1 = int64_t{b.y} + b.height;
    const int64_t t = b.thickness;
    const Ink ink = ink_of(b);
    if (2 * t >= b.width || 2 * t >= b.height) {
      fill({b.x, b.y, x1, y1}, ink);
      return;
    }
    fill({b.x, b.y, x1, b.y + t}, ink);
    fill({b.x, y1 - t, x1, y1}, ink);
    fill({b.x, b.y + t, b.x + t, y1 - t}, ink);
    fill({x1 - t, b.y + t, x1, y1 - t}, ink);
  }

  void graphic(const LabelGraphic& g, const MonoBitmap& bitmap) {
    for (size_t row = 0; row < bitmap.rows; ++row) {
      const int64_t y = g.y + static_cast<int64_t>(row) * g.scale_y;
      if (y + g.scale_y <= clip_.y0) continue;
      if (y >= clip_.y1) break;
      // Runs of dots are painted at once.
      const size_t width = bitmap.width();
      for (size_t col = 0; col < width;) {
        if (!bitmap.dot(col, row)) {
          ++col;
          continue;
        }
        size_t end = col + 1;
        while (end < width && bitmap.dot(end, row)) ++end;
        fill({g.x + static_cast<int64_t>(col) * g.scale_x, y,
              g.x + static_cast<int64_t>(end) * g.scale_x, y + g.scale_y},
             g.reverse ? Ink::Invert : Ink::Black);
        col = end;
      }
    }
  }

 private:
  GreyImage& image_;
  int64_t origin_x_;
  int64_t origin_y_;
  Rect clip_;
};

}  // namespace

DrawnLabel draw_label(const LabelPicture& label) {
  DrawnLabel out;
  const Rect page = page_of(label);

  // Only the region that holds drawn parts is painted and read. White boxes alone show nothing.
  Rect drawn;
  for (const LabelDrawing& d : label.drawings) {
    const auto* box = std::get_if<LabelBox>(&d);
    if (box != nullptr && box->white && !box->reverse) continue;
    drawn = drawn.unite(extent(d).clip(page));
  }
  if (drawn.empty()) return out;

  out.content_width = static_cast<int>(drawn.x1 - drawn.x0);
  out.content_height = static_cast<int>(drawn.y1 - drawn.y0);
  out.image = GreyImage::blank(out.content_width + 2 * kMargin, out.content_height + 2 * kMargin);
  out.origin_x = static_cast<int>(drawn.x0 - kMargin);
  out.origin_y = static_cast<int>(drawn.y0 - kMargin);
  Painter painter(out.image, drawn.x0 - kMargin, drawn.y0 - kMargin, drawn);
  for (const LabelDrawing& d : label.drawings) {
    if (const auto* box = std::get_if<LabelBox>(&d)) {
      out.has_reversed = out.has_reversed || box->reverse || box->white;
      painter.box(*box);
      continue;
    }
    const auto& g = std::get<LabelGraphic>(d);
    out.has_reversed = out.has_reversed || g.reverse;
    ++out.graphics_decoded;
    Result<MonoBitmap> bitmap = decode_graphic(g.format, g.declared_bytes, g.row_bytes, g.data);
    if (!bitmap) {
      out.problems.push_back(bitmap.error().message());
      continue;
    }
    painter.graphic(g, *bitmap);
  }
  return out;
}

}  // namespace brimtrace
