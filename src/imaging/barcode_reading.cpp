#define ZX_USE_UTF8 1
#include "imaging/barcode_reading.h"

#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace brimtrace {
namespace {

struct Symbology {
  ZXing::BarcodeFormat format;
  const char* name;
};

// The symbologies of the barcode commands, under the names extraction gives them.
constexpr Symbology kSymbologies[] = {
    {ZXing::BarcodeFormat::ITF, "ITF"},
    {ZXing::BarcodeFormat::Code39, "CODE_39"},
    {ZXing::BarcodeFormat::PDF417, "PDF_417"},
    {ZXing::BarcodeFormat::EAN8, "EAN_8"},
    {ZXing::BarcodeFormat::UPCE, "UPC_E"},
    {ZXing::BarcodeFormat::Code93, "CODE_93"},
    {ZXing::BarcodeFormat::Code128, "CODE_128"},
    {ZXing::BarcodeFormat::EAN13, "EAN_13"},
    {ZXing::BarcodeFormat::QRCode, "QR_CODE"},
    {ZXing::BarcodeFormat::UPCA, "UPC_A"},
    {ZXing::BarcodeFormat::DataMatrix, "DATA_MATRIX"},
};

// Each reader looks for one barcode more than a picture gives, so that a picture with more says
// so.
constexpr int kMaxSymbols = static_cast<int>(kMaxBarcodesPerPicture) + 1;

const char* name_of(ZXing::BarcodeFormat format) {
  for (const Symbology& s : kSymbologies) {
    if (s.format == format) return s.name;
  }
  return nullptr;
}

// What one decoder call looks for: the matrix symbologies (QR Code, Data Matrix) where their
// finders were seen, PDF417 where rows of bars were, linear barcodes (one per call, below) turned
// only when bars lie sideways, or a cut-out Data Matrix.
struct Pass {
  bool matrix = false;
  bool stacked = false;
  bool linear = false;
  bool rotate = true;
};

ZXing::DecodeHints hints(Pass pass) {
  ZXing::BarcodeFormats formats;
  for (const Symbology& s : kSymbologies) {
    const bool linear = ZXing::BarcodeFormats(ZXing::BarcodeFormat::LinearCodes).testFlag(s.format);
    const bool stacked = s.format == ZXing::BarcodeFormat::PDF417;
    if (linear ? pass.linear : stacked ? pass.stacked : pass.matrix) formats |= s.format;
  }
  ZXing::DecodeHints hints;
  hints.setFormats(formats);
  hints.setTryHarder(true);
  hints.setTryRotate(pass.rotate);  // labels print barcodes sideways as often as upright
  // Pictures come at the printer's resolution already; smaller copies find nothing more.
  hints.setTryDownscale(false);
  // zxing-cpp 1.4 compares linear results with an assertion that fails when two of them carry
  // the same text (two equal barcodes on a label, one barcode seen twice), which aborts the
  // process in builds that keep assertions. So linear barcodes are read one per call, each
  // wiped out before the next call; matrix results compare by position and are safe in bulk.
  hints.setMaxNumberOfSymbols(pass.linear ? 1 : kMaxSymbols);
  return hints;
}

// The hints of every pass, made once.
struct AllHints {
  ZXing::DecodeHints matrix = hints({.matrix = true});
  ZXing::DecodeHints stacked = hints({.stacked = true});
  ZXing::DecodeHints matrix_and_stacked = hints({.matrix = true, .stacked = true});
  ZXing::DecodeHints upright = hints({.linear = true, .rotate = false});
  ZXing::DecodeHints linear = hints({.linear = true});
  ZXing::DecodeHints region = [] {
    ZXing::DecodeHints h = hints({.matrix = true});
    h.setFormats(ZXing::BarcodeFormat::DataMatrix);
    return h;
  }();
};

struct Box {
  int x0, y0, x1, y1;  // inclusive
  bool overlaps(const Box& o) const { return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1; }
};

Box bounds(const ZXing::Position& p, int width, int height) {
  Box b{p[0].x, p[0].y, p[0].x, p[0].y};
  for (int i = 1; i < 4; ++i) {
    b.x0 = std::min(b.x0, p[i].x);
    b.y0 = std::min(b.y0, p[i].y);
    b.x1 = std::max(b.x1, p[i].x);
    b.y1 = std::max(b.y1, p[i].y);
  }
  return {std::clamp(b.x0, 0, width - 1), std::clamp(b.y0, 0, height - 1),
          std::clamp(b.x1, 0, width - 1), std::clamp(b.y1, 0, height - 1)};
}

bool dark(uint8_t v) { return v < 128; }

// The whole extent of a linear barcode found on a few scan lines: its bars run across those
// lines, so the rows (or, sideways, the columns) that repeat the scanned one belong to it.
Box linear_extent(const GreyImage& image, const Box& found, bool sideways) {
  Box box = found;
  const auto same_line = [&](int a, int b) {
    int differ = 0, length = 0;
    if (sideways) {
      for (int y = found.y0; y <= found.y1; ++y, ++length) {
        differ += dark(image.row(y)[a]) != dark(image.row(y)[b]);
      }
    } else {
      const uint8_t* ra = image.row(a);
      const uint8_t* rb = image.row(b);
      for (int x = found.x0; x <= found.x1; ++x, ++length) differ += dark(ra[x]) != dark(rb[x]);
    }
    return differ * 50 <= length;  // 2 % of the line may differ (edges of a rendered image)
  };
  if (sideways) {
    const int middle = (found.x0 + found.x1) / 2;
    while (box.x0 > 0 && same_line(box.x0 - 1, middle)) --box.x0;
    while (box.x1 + 1 < image.width && same_line(box.x1 + 1, middle)) ++box.x1;
  } else {
    const int middle = (found.y0 + found.y1) / 2;
    while (box.y0 > 0 && same_line(box.y0 - 1, middle)) --box.y0;
    while (box.y1 + 1 < image.height && same_line(box.y1 + 1, middle)) ++box.y1;
  }
  return box;
}

void wipe(GreyImage& image, Box box, int pad) {
  box = {std::max(box.x0 - pad, 0), std::max(box.y0 - pad, 0),
         std::min(box.x1 + pad, image.width - 1), std::min(box.y1 + pad, image.height - 1)};
  for (int y = box.y0; y <= box.y1; ++y) {
    std::fill(image.row(y) + box.x0, image.row(y) + box.x1 + 1, GreyImage::kWhite);
  }
}

// Regions that may hold a Data Matrix symbol the whole-picture pass missed: zxing-cpp 1.4 finds
// a small one in a large picture only at some positions, but reliably once cut out. Dark dots
// are gathered in cells of kCell x kCell, so the modules of a symbol join into one connected
// region; square-ish regions of a plausible size are candidates.
constexpr int kCell = 4;
constexpr int kMinRegion = 16;
constexpr int kMaxRegion = 1024;
constexpr size_t kMaxRegions = 64;

std::vector<Box> symbol_regions(const GreyImage& image) {
  const int gw = (image.width + kCell - 1) / kCell, gh = (image.height + kCell - 1) / kCell;
  std::vector<uint8_t> cells(static_cast<size_t>(gw) * gh, 0);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.row(y);
    uint8_t* cell_row = cells.data() + static_cast<size_t>(y / kCell) * gw;
    for (int x = 0; x < image.width; ++x) {
      if (dark(row[x])) cell_row[x / kCell] = 1;
    }
  }
  std::vector<Box> regions;
  std::vector<int> stack;
  for (int start = 0; start < gw * gh; ++start) {
    if (cells[start] != 1) continue;
    Box box{start % gw, start / gw, start % gw, start / gw};
    cells[start] = 2;
    stack.assign(1, start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int cx = at % gw, cy = at / gw;
      box = {std::min(box.x0, cx), std::min(box.y0, cy), std::max(box.x1, cx),
             std::max(box.y1, cy)};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
          const int next = ny * gw + nx;
          if (cells[next] != 1) continue;
          cells[next] = 2;
          stack.push_back(next);
        }
      }
    }
    const int w = (box.x1 - box.x0 + 1) * kCell, h = (box.y1 - box.y0 + 1) * kCell;
    if (std::min(w, h) < kMinRegion || std::max(w, h) > kMaxRegion) continue;
    if (std::max(w, h) > 4 * std::min(w, h)) continue;  // bars, lines of text
    regions.push_back({box.x0 * kCell, box.y0 * kCell,
                       std::min(box.x1 * kCell + kCell, image.width) - 1,
                       std::min(box.y1 * kCell + kCell, image.height) - 1});
    if (regions.size() == kMaxRegions) break;
  }
  return regions;
}

GreyImage cut_out(const GreyImage& image, const Box& box, int margin) {
  GreyImage out =
      GreyImage::blank(box.x1 - box.x0 + 1 + 2 * margin, box.y1 - box.y0 + 1 + 2 * margin);
  for (int y = box.y0; y <= box.y1; ++y) {
    std::copy(image.row(y) + box.x0, image.row(y) + box.x1 + 1,
              out.row(y - box.y0 + margin) + margin);
  }
  return out;
}

struct Found {
  Box box;
  DecodedBarcode barcode;
};

void add(std::vector<Found>& found, const ZXing::Result& result, const Box& box) {
  const char* name = name_of(result.format());
  std::string text = result.text();
  if (!result.isValid() || name == nullptr || text.empty()) return;
  found.push_back({box, DecodedBarcode{name, std::move(text)}});
}

// Every barcode of the picture, black on white, of the families whose structure it shows.
// Returns how often the decoder ran.
size_t read_all(const GreyImage& image, BarcodeStructure structure, std::vector<Found>& found) {
  static const AllHints kHints;
  const auto view = [](const GreyImage& picture) {
    return ZXing::ImageView(picture.pixels.data(), picture.width, picture.height,
                            ZXing::ImageFormat::Lum);
  };
  size_t runs = 0;
  std::vector<Box> matrix_found;
  if (structure.finders || structure.stacked) {
    const ZXing::DecodeHints& matrix_hints =
        structure.finders ? (structure.stacked ? kHints.matrix_and_stacked : kHints.matrix)
                          : kHints.stacked;
    ++runs;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view(image), matrix_hints)) {
      const Box box = bounds(result.position(), image.width, image.height);
      add(found, result, box);
      matrix_found.push_back(box);
    }
  }
  for (const Box& region : structure.finders ? symbol_regions(image) : std::vector<Box>{}) {
    if (std::any_of(matrix_found.begin(), matrix_found.end(),
                    [&](const Box& b) { return b.overlaps(region); })) {
      continue;
    }
    const int margin = 8;
    const GreyImage piece = cut_out(image, region, margin);
    ++runs;
    for (const ZXing::Result& result : ZXing::ReadBarcodes(view(piece), kHints.region)) {
      const Box box = bounds(result.position(), piece.width, piece.height);
      add(found, result,
          {box.x0 + region.x0 - margin, box.y0 + region.y0 - margin, box.x1 + region.x0 - margin,
           box.y1 + region.y0 - margin});
    }
  }

  if (!structure.bars) return runs;
  const ZXing::DecodeHints& linear_hints = structure.sideways_bars ? kHints.linear : kHints.upright;
  GreyImage scratch = image;
  std::vector<Box> wiped;
  for (int pass = 0; pass < kMaxSymbols; ++pass) {
    // Once the barcodes found are wiped out, a picture without more bars is done.
    if (pass > 0 && !barcode_structure(scratch).bars) break;
    ++runs;
    const ZXing::Results results = ZXing::ReadBarcodes(view(scratch), linear_hints);
    if (results.empty()) break;
    const ZXing::Result& result = results.front();
    const Box seen = bounds(result.position(), scratch.width, scratch.height);
    // A barcode found again where one was wiped out is a remnant of it: wipe more, report none.
    if (std::any_of(wiped.begin(), wiped.end(), [&](const Box& b) { return b.overlaps(seen); })) {
      wipe(scratch, seen, std::max(seen.x1 - seen.x0, seen.y1 - seen.y0));
      continue;
    }
    const int angle = std::abs(result.orientation()) % 180;
    const bool sideways = angle > 45 && angle < 135;
    const bool straight = angle <= 5 || angle >= 175 || (angle >= 85 && angle <= 95);
    const Box extent = straight ? linear_extent(scratch, seen, sideways) : seen;
    add(found, result, extent);
    wipe(scratch, extent, 2);
    wiped.push_back(extent);
  }
  return runs;
}

}  // namespace

bool too_small_for_barcode(int width, int height) {
  return std::max(width, height) < kMinBarcodeLength || std::min(width, height) < kMinBarcodeHeight;
}

std::string too_many_barcodes_note() {
  const std::string most = std::to_string(kMaxBarcodesPerPicture);
  return "more than " + most + " barcodes in one picture: the first " + most + " read";
}

PictureBarcodes read_barcodes(const GreyImage& image, bool also_reversed) {
  PictureBarcodes out;
  if (too_small_for_barcode(image.width, image.height)) return out;
  std::vector<Found> found;
  out.decoder_runs += read_all(image, barcode_structure(image), found);
  if (also_reversed) {
    // zxing-cpp 1.4 reads dark bars only; white-on-black barcodes are read from the negative.
    GreyImage negative = image;
    for (uint8_t& v : negative.pixels) v = static_cast<uint8_t>(255 - v);
    std::vector<Found> reversed;
    out.decoder_runs += read_all(negative, barcode_structure(negative), reversed);
    for (Found& r : reversed) {
      const bool known = std::any_of(found.begin(), found.end(), [&](const Found& f) {
        return f.barcode == r.barcode && f.box.overlaps(r.box);
      });
      if (!known) found.push_back(std::move(r));
    }
  }

  // In reading order (top to bottom, then left to right), whatever order the readers ran in.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::pair(a.box.y0, a.box.x0) < std::pair(b.box.y0, b.box.x0);
  });
  out.more = found.size() > kMaxBarcodesPerPicture;
  if (out.more) found.resize(kMaxBarcodesPerPicture);
  for (Found& f : found) out.barcodes.push_back({f.box.x0, f.box.y0, std::move(f.barcode)});
  return out;
}

}  // namespace brimtrace
