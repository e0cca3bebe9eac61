// Cutting a label into the parts read apart (declared in zpl_labels.h).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "imaging/label_geometry.h"
#include "imaging/zpl_labels.h"

namespace brimtrace {
namespace {

using label_geometry::extent;
using label_geometry::page_of;
using label_geometry::Rect;

// Pairs of drawings compared to split a label into the parts read apart.
constexpr size_t kMaxPieceComparisons = size_t{1} << 22;

bool is_frame(const LabelBox& b) { return 2 * b.thickness < b.width && 2 * b.thickness < b.height; }

// What a drawing paints: a frame only its four sides.
std::vector<Rect> painted(const LabelDrawing& drawing) {
  const auto* b = std::get_if<LabelBox>(&drawing);
  if (b == nullptr || !is_frame(*b)) return {extent(drawing)};
  const int64_t x1 = int64_t{b->x} + b->width, y1 = int64_t{b->y} + b->height;
  const int64_t t = b->thickness;
  return {{b->x, b->y, x1, b->y + t},
          {b->x, y1 - t, x1, y1},
          {b->x, b->y + t, b->x + t, y1 - t},
          {x1 - t, b->y + t, x1, y1 - t}};
}

bool overlap(const std::vector<Rect>& a, const std::vector<Rect>& b) {
  for (const Rect& r : a) {
    for (const Rect& s : b) {
      if (!r.clip(s).empty()) return true;
    }
  }
  return false;
}

// A bar as a linear barcode's: a filled box much longer than wide, its `along` edge (top or
// bottom; left or right when sideways) the one that lines up with its neighbours.
struct Bar {
  int64_t along;
  int64_t start;  // across the barcode
  int64_t width;
};

// True when some bars sharing an aligned edge follow each other across, at most four narrow
// bars apart, kMinBarcodeBoxes or more of them and of more than one width.
bool bars_in_a_row(std::vector<Bar> bars) {
  std::ranges::sort(bars, [](const Bar& a, const Bar& b) {
    return std::pair(a.along, a.start) < std::pair(b.along, b.start);
  });
  size_t count = 0;
  int64_t narrowest = 0, widest = 0, end = 0;
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    const bool follows = count > 0 && bar.along == bars[i - 1].along && bar.start >= end &&
                         bar.start - end <= 4 * narrowest + 2;
    if (!follows) {
      count = 0;
      narrowest = widest = bar.width;
    }
    ++count;
    narrowest = std::min(narrowest, bar.width);
    widest = std::max(widest, bar.width);
    end = bar.start + bar.width;
    if (count >= kMinBarcodeBoxes && widest > narrowest) return true;
  }
  return false;
}

// True when the label's boxes can draw a linear barcode, upright or sideways. Guard bars may
// be longer than the others, so bars line up at one end or the other.
bool boxes_form_barcode(const LabelPicture& label) {
  std::vector<Bar> tops, bottoms, lefts, rights;
  for (const LabelDrawing& d : label.drawings) {
    const auto* b = std::get_if<LabelBox>(&d);
    if (b == nullptr || is_frame(*b)) continue;
    if (b->height >= 2 * b->width) {
      tops.push_back({b->y, b->x, b->width});
      bottoms.push_back({int64_t{b->y} + b->height, b->x, b->width});
    } else if (b->width >= 2 * b->height) {
      lefts.push_back({b->x, b->y, b->height});
      rights.push_back({int64_t{b->x} + b->width, b->y, b->height});
    }
  }
  if (tops.size() < kMinBarcodeBoxes && lefts.size() < kMinBarcodeBoxes) return false;
  return bars_in_a_row(std::move(tops)) || bars_in_a_row(std::move(bottoms)) ||
         bars_in_a_row(std::move(lefts)) || bars_in_a_row(std::move(rights));
}

}  // namespace

std::vector<LabelPicture> label_pieces(const LabelPicture& label) {
  const size_t count = label.drawings.size();
  std::vector<size_t> parent(count);
  for (size_t i = 0; i < count; ++i) parent[i] = i;
  const auto root = [&parent](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  const auto join = [&](size_t a, size_t b) { parent[root(a)] = root(b); };

  const bool box_barcode = boxes_form_barcode(label);
  std::optional<size_t> first_box;
  std::vector<size_t> graphics;
  for (size_t i = 0; i < count; ++i) {
    if (std::holds_alternative<LabelGraphic>(label.drawings[i])) graphics.push_back(i);
  }
  // Comparing every graphic with every drawing is quadratic: a label that draws that much is
  // read whole, as one picture, within its budget.
  if (graphics.size() * count > kMaxPieceComparisons) {
    LabelPicture whole = label;
    const Rect page = page_of(label);
    whole.width = static_cast<int>(page.x1);
    whole.length = static_cast<int>(page.y1);
    return {std::move(whole)};
  }
  for (size_t i = 0; i < count; ++i) {
    if (std::holds_alternative<LabelGraphic>(label.drawings[i])) {
      continue;
    } else if (box_barcode) {
      // The boxes are read together, as drawn: which of them are bars is the reader's to find.
      if (first_box) join(i, *first_box);
      first_box = first_box.value_or(i);
    }
  }
  // A graphic joins whatever paints over or under it. Only graphics are compared with the rest:
  // boxes among themselves matter only as a barcode, and a job may draw a million of them.
  std::vector<std::vector<Rect>> areas(count);
  for (size_t g : graphics) areas[g] = painted(label.drawings[g]);
  for (size_t g : graphics) {
    for (size_t i = 0; i < count; ++i) {
      if (i == g || root(i) == root(g)) continue;
      if (areas[i].empty()) areas[i] = painted(label.drawings[i]);
      if (overlap(areas[g], areas[i])) join(g, i);
    }
  }

  const Rect page = page_of(label);
  std::vector<bool> shows(count, box_barcode);  // by root: something in it can be read
  for (size_t g : graphics) shows[root(g)] = true;
  std::vector<LabelPicture> pieces;
  std::vector<size_t> piece_of(count, count);
  for (size_t i = 0; i < count; ++i) {
    const size_t r = root(i);
    if (!shows[r]) continue;
    if (piece_of[r] == count) {
      piece_of[r] = pieces.size();
      LabelPicture piece;
      piece.number = label.number;
      piece.width = static_cast<int>(page.x1);
      piece.length = static_cast<int>(page.y1);
      pieces.push_back(std::move(piece));
    }
    pieces[piece_of[r]].drawings.push_back(label.drawings[i]);
  }
  return pieces;
}

}  // namespace brimtrace
