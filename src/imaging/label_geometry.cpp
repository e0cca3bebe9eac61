#include "imaging/label_geometry.h"

namespace brimtrace::label_geometry {

namespace {

// The largest label we draw on: wider than any print head, as long as ^LL allows, and never
// more dots than a 4 x 6 in label at 600 dpi (larger labels are cut at the bottom), so that one
// label cannot take a reader far past the job's budget.
constexpr int kMaxLabelWidth = 8192;
constexpr int kMaxLabelLength = 32000;
constexpr int64_t kMaxLabelDots = 10'000'000;

}  // namespace

Rect page_of(const LabelPicture& label) {
  int64_t right = kDefaultLabelWidth, bottom = kDefaultLabelLength;
  for (const LabelDrawing& d : label.drawings) {
    right = std::max(right, extent(d).x1);
    bottom = std::max(bottom, extent(d).y1);
  }
  const int64_t width =
      std::clamp<int64_t>(label.width > 0 ? label.width : right, 1, kMaxLabelWidth);
  const int64_t length =
      std::clamp<int64_t>(label.length > 0 ? label.length : bottom, 1,
                          std::min<int64_t>(kMaxLabelLength, kMaxLabelDots / width));
  return {0, 0, width, length};
}

}  // namespace brimtrace::label_geometry
