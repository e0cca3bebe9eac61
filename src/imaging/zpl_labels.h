#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imaging/grey_image.h"

namespace brimtrace {

// A ^GF graphic (or a ~DG graphic recalled with ^XG) as placed on a label. Its data is a view
// into the job, which must outlive it.
struct LabelGraphic {
  int x = 0;  // top-left corner in dots, label home already applied
  int y = 0;
  bool reverse = false;
  char format = 'A';
  size_t total_bytes = 0;     // bounded to what can be drawn (one byte past the largest)
  size_t declared_bytes = 0;  // as the job declared it, for a refusal to name
  size_t row_bytes = 0;
  int scale_x = 1;  // ^XG magnification
  int scale_y = 1;
  std::string_view data;

  int width() const { return static_cast<int>(row_bytes * 8) * scale_x; }
  int height() const {
    return row_bytes == 0 ? 0
                          : static_cast<int>((total_bytes + row_bytes - 1) / row_bytes) * scale_y;
  }
};

// A ^GB box: filled when its border is as thick as half its shorter side, else a frame.
struct LabelBox {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
  int thickness = 1;
  bool white = false;
  bool reverse = false;
};

using LabelDrawing = std::variant<LabelGraphic, LabelBox>;

// The drawn parts of one ^XA ... ^XZ label; its text and barcode commands are not drawn.
struct LabelPicture {
  int number = 0;  // the label's place in the job, from 1
  int width = 0;   // ^PW, or 0 when the job did not set it
  int length = 0;  // ^LL, or 0
  std::vector<LabelDrawing> drawings;
};

// The labels of a job that draw something (a graphic or a box), in job order. Settings that a
// printer keeps from one label to the next (^PW, ^LL, ^LH, ^LR, stored ~DG graphics) carry over
// within the job.
std::vector<LabelPicture> find_label_pictures(std::string_view job);

// True when the job holds a graphic or box command at all: a quick test that lets jobs without
// pictures skip everything else.
bool has_label_pictures(std::string_view job);

// A label's drawn region on a white margin, ready for reading. `content_width` and
// `content_height` measure what is drawn, without the margin (0 when nothing could be drawn).
struct DrawnLabel {
  GreyImage image;
  int content_width = 0;
  int content_height = 0;
  std::vector<std::string> problems;  // graphics that could not be decoded, with the reason
  bool has_reversed = false;          // something printed white on black may hold a barcode
  size_t graphics_decoded = 0;        // graphic data decoded to draw it
  // The label position of the image's top-left dot.
  int origin_x = 0;
  int origin_y = 0;
};

// Default label when the job sets no size: 4 x 6 in at 203 dpi.
inline constexpr int kDefaultLabelWidth = 812;
inline constexpr int kDefaultLabelLength = 1218;

DrawnLabel draw_label(const LabelPicture& label);

// The parts of a label that are read apart, each with the label's number and its page size set
// (so that each part is cut where the whole label would be). A graphic that nothing else draws
// over is read on its own bitmap. Boxes that can form a linear barcode (a row of at least
// kMinBarcodeBoxes bars of more than one width) are read together; graphics and boxes that
// overlap what another drawing paints are read with it. Boxes that can form no barcode and
// overlap no graphic are not read at all.
std::vector<LabelPicture> label_pieces(const LabelPicture& label);

// The fewest bars a linear barcode drawn with boxes has (UPC-E has 17; Code 128 with room for a
// tracking number far more).
inline constexpr size_t kMinBarcodeBoxes = 16;

}  // namespace brimtrace
