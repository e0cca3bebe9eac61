#include "imaging/barcode_structure.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// A row's dots as bits, one per dot and set for a dark one, 64 to a word; bits past the row's
// end are clear. Lines are compared a word at a time: most of a label picture is bars that repeat
// row after row, or white.
class RowBits {
 public:
  explicit RowBits(size_t width) : width_(width), words_((width + 63) / 64, 0) {}

  void read(const uint8_t* row) {
    std::fill(words_.begin(), words_.end(), 0);
    size_t x = 0;
#if defined(__SSE2__)
    // A dark dot is below 128: its top bit is clear. Sixteen dots never straddle two words.
    for (; x + 16 <= width_; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const auto dark = static_cast<uint64_t>(~_mm_movemask_epi8(v) & 0xFFFF);
      words_[x / 64] |= dark << (x % 64);
    }
#endif
    for (; x < width_; ++x) {
      if (dark(row[x])) words_[x / 64] |= uint64_t{1} << (x % 64);
    }
  }

  size_t word_count() const { return words_.size(); }
  uint64_t word(size_t i) const { return words_[i]; }
  // Bit x set where dot x differs from dot x - 1 (x >= 1).
  uint64_t edges(size_t i) const {
    const uint64_t before = words_[i] << 1 | (i > 0 ? words_[i - 1] >> 63 : 0);
    uint64_t edges = words_[i] ^ before;
    if (i == 0) edges &= ~uint64_t{1};
    const size_t end = width_ - std::min(width_, i * 64);
    if (end < 64) edges &= (uint64_t{1} << end) - 1;
    return edges;
  }

 private:
  size_t width_;
  std::vector<uint64_t> words_;
};

// Adds one to `counts[x]` for each bit x set in `bits`, the word at `base`.
void count_bits(uint64_t bits, size_t base, std::vector<int>& counts) {
  for (; bits != 0; bits &= bits - 1) ++counts[base + static_cast<size_t>(std::countr_zero(bits))];
}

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
  RowBits above(width), here(width);
  for (size_t y = 0; y < height; ++y) {
    here.read(image.row(static_cast<int>(y)));
    int edges = 0;
    int differ = 0;
    for (size_t i = 0; i < here.word_count(); ++i) {
      const uint64_t edge = here.edges(i);
      edges += std::popcount(edge);
      count_bits(edge, i * 64, counts.column_differ);
      if (y > 0) {
        const uint64_t change = here.word(i) ^ above.word(i);
        differ += std::popcount(change);
        count_bits(change, i * 64, counts.column_edges);
      }
    }
    counts.row_edges[y] = edges;
    if (y > 0) counts.row_differ[y] = differ;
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

void runs_of(const RowBits& bits, int width, RowRuns& runs) {
  runs.starts.clear();
  runs.lengths.clear();
  // A run begins at the first dark dot and at every edge after it; the last ends with the row.
  for (size_t i = 0; i < bits.word_count(); ++i) {
    uint64_t begins = bits.edges(i);
    if (runs.starts.empty()) {
      // Nothing before the first dark dot counts; there can be no edge before it either.
      const uint64_t dark = bits.word(i);
      if (dark == 0) continue;
      const uint64_t first = dark & (~dark + 1);
      begins = (begins & ~(first | (first - 1))) | first;
    }
    for (; begins != 0; begins &= begins - 1) {
      const int start = static_cast<int>(i * 64) + std::countr_zero(begins);
      if (!runs.starts.empty()) runs.lengths.push_back(start - runs.starts.back());
      runs.starts.push_back(start);
    }
  }
  if (!runs.starts.empty()) runs.lengths.push_back(width - runs.starts.back());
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
  RowBits bits(static_cast<size_t>(image.width));
  for (int y = 0; y < image.height; ++y) {
    bits.read(image.row(y));
    runs_of(bits, image.width, runs);
    if (qr.in_row(image, y, runs) || l_finder_in_row(image, y, runs)) return true;
  }
  return false;
}

}  // namespace

BarcodeStructure barcode_structure(const GreyImage& image) {
  // Only the part with ink is looked at: pictures come with wide white margins.
  int x0 = image.width, y0 = image.height, x1 = -1, y1 = -1;
  RowBits bits(static_cast<size_t>(image.width));
  for (int y = 0; y < image.height; ++y) {
    bits.read(image.row(y));
    size_t first = 0;
    while (first < bits.word_count() && bits.word(first) == 0) ++first;
    if (first == bits.word_count()) continue;
    size_t last = bits.word_count() - 1;
    while (bits.word(last) == 0) --last;
    x0 = std::min(x0, static_cast<int>(first * 64) + std::countr_zero(bits.word(first)));
    x1 = std::max(x1, static_cast<int>(last * 64) + 64 - std::countl_zero(bits.word(last)));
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
