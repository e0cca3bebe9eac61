#include "imaging/barcode_structure.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace brimtrace {
namespace {

// The fewest bar edges a line across a linear barcode crosses: the shortest Code 128 (start,
// one symbol, check, stop) crosses 26, EAN-8 43, UPC-E 33.
constexpr int kMinBarEdges = 20;
// Bars run across the barcode, so the lines that cross them repeat: noise and most logos
// change from one line to the next. Three lines is the height of one PDF417 row at one dot.
constexpr int kMinRepeatedLines = 3;
// The shortest arm of a Data Matrix finder (10 modules of one dot), and the longest one that a
// symbol on a label has.
constexpr int kMinArm = 10;
constexpr int kMaxArm = 1024;

bool dark(uint8_t v) { return v < 128; }

struct BarsSeen {
  bool bars = false;
  bool stacked = false;
};

// How the lines of a picture cross bars: along each line its bar edges, and the dots in which
// it differs from the line before it. Rows and columns both, in one pass down the rows (a
// column's counts grow row by row), so the picture is never turned to read its columns.
struct LineCounts {
  std::vector<int> row_edges, row_differ, column_edges, column_differ;
};

LineCounts line_counts(const GreyImage& image) {
  const size_t width = static_cast<size_t>(image.width);
  const size_t height = static_cast<size_t>(image.height);
  LineCounts counts{std::vector<int>(height), std::vector<int>(height), std::vector<int>(width),
                    std::vector<int>(width)};
  std::vector<uint8_t> above(width), here(width);
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* row = image.row(static_cast<int>(y));
    for (size_t x = 0; x < width; ++x) here[x] = dark(row[x]);
    int edges = 0;
    for (size_t x = 1; x < width; ++x) {
      const int edge = here[x] ^ here[x - 1];
      edges += edge;
      counts.column_differ[x] += edge;
    }
    counts.row_edges[y] = edges;
    if (y > 0) {
      int differ = 0;
      for (size_t x = 0; x < width; ++x) {
        const int change = here[x] ^ above[x];
        differ += change;
        counts.column_edges[x] += change;
      }
      counts.row_differ[y] = differ;
    }
    std::swap(above, here);
  }
  return counts;
}

// Bars crossed by the lines whose counts are given, in order: enough edges, repeated line
// after line.
BarsSeen bars_in(const std::vector<int>& edges, const std::vector<int>& differ) {
  BarsSeen seen;
  int repeated = 0;
  int changes = 0;  // lines of bars that differ from the lines of bars just before them
  for (size_t line = 0; line < edges.size(); ++line) {
    if (edges[line] < kMinBarEdges) {
      repeated = 0;
      changes = 0;
      continue;
    }
    // A bar edge may move by a dot from line to line (a rendered page, a skewed picture).
    const bool same = repeated > 0 && differ[line] * 4 <= edges[line];
    if (repeated > 0 && !same) ++changes;
    repeated = same ? repeated + 1 : 1;
    if (repeated >= kMinRepeatedLines) seen.bars = true;
    // PDF417: rows of bars, each a few lines high, one under the other.
    if (seen.bars && changes >= 2) seen.stacked = true;
    if (seen.stacked) return seen;
  }
  return seen;
}

// Run lengths dark, light, dark, light, dark in the proportions 1:1:3:1:1 of a QR finder.
bool finder_proportions(const std::array<int, 5>& runs) {
  int total = 0;
  for (int run : runs) {
    if (run == 0) return false;
    total += run;
  }
  if (total < 7) return false;
  const int module = total;  // in sevenths of a dot, to stay in integers
  const int allowed = module / 2;
  for (int i = 0; i < 5; ++i) {
    const int expected = i == 2 ? 3 * module : module;
    if (std::abs(runs[i] * 7 - expected) > (i == 2 ? 3 * allowed : allowed)) return false;
  }
  return true;
}

// The five runs along a line through (x, y), in direction (dx, dy): the dark one holding it in
// the middle, a light then a dark one on either side.
std::array<int, 5> runs_through(const GreyImage& image, int x, int y, int dx, int dy) {
  const auto inside = [&](int px, int py) {
    return px >= 0 && py >= 0 && px < image.width && py < image.height;
  };
  std::array<int, 5> runs{};
  if (!inside(x, y) || !dark(image.row(y)[x])) return runs;
  runs[2] = 1;
  for (const int side : {-1, 1}) {
    int px = x + side * dx, py = y + side * dy;
    while (inside(px, py) && dark(image.row(py)[px])) {
      ++runs[2];
      px += side * dx;
      py += side * dy;
    }
    for (int k = 0; k < 2; ++k) {
      const bool want_dark = k == 1;
      int run = 0;
      while (inside(px, py) && dark(image.row(py)[px]) == want_dark) {
        ++run;
        px += side * dx;
        py += side * dy;
      }
      runs[side < 0 ? 1 - k : 3 + k] = run;
    }
  }
  return runs;
}

// A QR finder centred at (x, y): its proportions down the column, and along the rows a module
// above and below (its centre is a solid square of three modules).
bool finder_at(const GreyImage& image, int x, int y, int module) {
  return finder_proportions(runs_through(image, x, y, 0, 1)) &&
         finder_proportions(runs_through(image, x, y - module, 1, 0)) &&
         finder_proportions(runs_through(image, x, y + module, 1, 0));
}

// The runs of one row, dark and light by turns from its first dark one.
struct RowRuns {
  std::vector<int> starts, lengths;
};

void runs_of(const uint8_t* row, int width, RowRuns& runs) {
  runs.starts.clear();
  runs.lengths.clear();
  for (int x = 0; x < width;) {
    const int start = x;
    const bool here = dark(row[x]);
    while (x < width && dark(row[x]) == here) ++x;
    if (here || !runs.starts.empty()) {
      runs.starts.push_back(start);
      runs.lengths.push_back(x - start);
    }
  }
}

// Two of the three finders of a QR Code (one may be damaged or cut off; noise shows none),
// looked for row after row.
class QrFinders {
 public:
  bool in_row(const GreyImage& image, int y, const RowRuns& row) {
    const std::vector<int>& lengths = row.lengths;
    for (size_t i = 0; i + 4 < lengths.size(); i += 2) {
      const std::array<int, 5> runs = {lengths[i], lengths[i + 1], lengths[i + 2], lengths[i + 3],
                                       lengths[i + 4]};
      if (!finder_proportions(runs)) continue;
      int total = 0;
      for (int run : runs) total += run;
      const int module = std::max(1, total / 7);
      const int centre = row.starts[i + 2] + lengths[i + 2] / 2;
      if (!finder_at(image, centre, y, module)) continue;
      for (const Centre& c : centres_) {
        if (std::abs(c.x - centre) > 7 * module || std::abs(c.y - y) > 7 * module) return true;
      }
      centres_.push_back({centre, y, module});
      if (centres_.size() > 64) centres_.erase(centres_.begin());
    }
    return false;
  }

 private:
  struct Centre {
    int x, y, module;
  };
  std::vector<Centre> centres_;
};

// The solid L of a Data Matrix symbol: a dark run along a row, and one down or up a column from
// one of its ends, of comparable length, with something other than solid ink between them (a
// filled box or a bar is solid there).
bool l_finder_in_row(const GreyImage& image, int y, const RowRuns& row) {
  const auto is_dark = [&](int x, int y) { return dark(image.row(y)[x]); };
  const auto column_run = [&](int x, int y, int step) {
    int length = 0;
    while (y >= 0 && y < image.height && is_dark(x, y) && length <= kMaxArm) {
      ++length;
      y += step;
    }
    return length;
  };
  for (size_t run = 0; run < row.lengths.size(); run += 2) {
    const int x0 = row.starts[run];
    const int width = row.lengths[run];
    const int x = x0 + width;
    if (width < kMinArm || width > kMaxArm) continue;
    const int middle = (x0 + x) / 2;
    // Only the edge of a shape can be an arm: inside a filled one, both neighbours are ink.
    const bool above = y > 0 && is_dark(middle, y - 1);
    const bool below = y + 1 < image.height && is_dark(middle, y + 1);
    if (above && below) continue;
    for (const int end : {x0, x - 1}) {
      for (const int step : {-1, 1}) {
        const int height = column_run(end, y, step);
        if (height < kMinArm || height > kMaxArm) continue;
        if (4 * height < width || 4 * width < height) continue;
        // Half way along each arm, the line across the symbol is not solid ink.
        const int inner_row = y + step * (height / 2);
        bool solid = true;
        for (int i = x0; i < x && solid; ++i) solid = is_dark(i, inner_row);
        const int inner_column = (x0 + x) / 2;
        for (int i = 0; i < height && solid; ++i) solid = is_dark(inner_column, y + step * i);
        if (!solid) return true;
      }
    }
  }
  return false;
}

// A finder of either matrix symbology. Each row's runs are found once for both.
bool has_finder(const GreyImage& image) {
  QrFinders qr;
  RowRuns runs;
  for (int y = 0; y < image.height; ++y) {
    runs_of(image.row(y), image.width, runs);
    if (qr.in_row(image, y, runs) || l_finder_in_row(image, y, runs)) return true;
  }
  return false;
}

}  // namespace

BarcodeStructure barcode_structure(const GreyImage& image) {
  // Only the part with ink is looked at: pictures come with wide white margins.
  int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    const uint8_t* first = std::find_if(row, row + image.width, dark);
    if (first == row + image.width) continue;
    const uint8_t* last = std::find_if(std::make_reverse_iterator(row + image.width),
                                       std::make_reverse_iterator(row), dark)
                              .base();
    x0 = std::min(x0, static_cast<int>(first - row));
    x1 = std::max(x1, static_cast<int>(last - row));
    y0 = std::min(y0, y);
    y1 = y;
  }
  if (x1 < 0) return {};
  // One white dot around it, so that every run is closed.
  x0 = std::max(x0 - 1, 0);
  y0 = std::max(y0 - 1, 0);
  x1 = std::min(x1 + 2, image.width);
  y1 = std::min(y1 + 2, image.height);
  GreyImage inked = GreyImage::blank(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) {
    std::copy(image.row(y) + x0, image.row(y) + x1, inked.row(y - y0));
  }

  BarcodeStructure found;
  const LineCounts counts = line_counts(inked);
  const BarsSeen upright = bars_in(counts.row_edges, counts.row_differ);
  const BarsSeen sideways = bars_in(counts.column_edges, counts.column_differ);
  found.upright_bars = upright.bars;
  found.sideways_bars = sideways.bars;
  found.bars = upright.bars || sideways.bars;
  found.stacked = upright.stacked || sideways.stacked;
  found.finders = has_finder(inked);
  return found;
}

}  // namespace brimtrace
