#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "imaging/zpl_labels.h"

// Label-space geometry shared by drawing a label and by cutting it into the parts read apart.
namespace brimtrace::label_geometry {

struct Rect {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Rect clip(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Rect unite(const Rect& o) const {
    if (empty()) return o;
    if (o.empty()) return *this;
    return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
  }
};

// The rectangle a drawing covers, in label dots.
inline Rect extent(const LabelDrawing& drawing) {
  return std::visit(
      [](const auto& d) -> Rect {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, LabelGraphic>) {
          return {d.x, d.y, int64_t{d.x} + d.width(), int64_t{d.y} + d.height()};
        } else {
          return {d.x, d.y, int64_t{d.x} + d.width, int64_t{d.y} + d.height};
        }
      },
      drawing);
}

// The label's page: a label without a size is 4 x 6 in, grown to what it draws (the job may be
// meant for a printer with a finer resolution, which would print it all).
Rect page_of(const LabelPicture& label);

}  // namespace brimtrace::label_geometry
