#include "imaging/barcode_structure.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <random>
#include <string>

#include "picture_corpus.h"

namespace brimtrace {
namespace {

GreyImage picture_of(const corpus::Dots& dots) {
  constexpr int kMargin = 16;
  GreyImage image = GreyImage::blank(dots.width + 2 * kMargin, dots.height + 2 * kMargin);
  for (int y = 0; y < dots.height; ++y) {
    for (int x = 0; x < dots.width; ++x) {
      if (dots.at(x, y)) image.row(y + kMargin)[x + kMargin] = GreyImage::kBlack;
    }
  }
  return image;
}

corpus::Dots noise(int width, int height) {
  std::mt19937 rng(7);
  corpus::Dots dots{width, height, {}};
  for (int i = 0; i < width * height; ++i) dots.black.push_back(rng() & 1);
  return dots;
}

corpus::Dots filled(int width, int height) {
  return corpus::Dots{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 1)};
}

// Every symbology shows its family's structure at the smallest module a label prints, upright
// and sideways; pictures without a barcode show none, so the decoder never sees them.
TEST(BarcodeStructure, FamiliesAndPicturesWithout) {
  struct Case {
    std::string name;
    corpus::Dots dots;
    bool bars;
    bool finders;
  };
  const Case cases[] = {
      {"Code 128", corpus::barcode(BARCODE_CODE128, "1Z680RA4DL08720000", 2, 20), true, false},
      {"Code 128, one symbol", corpus::barcode(BARCODE_CODE128, "A", 1, 20), true, false},
      {"UPC-E", corpus::barcode(BARCODE_UPCE_CHK, "01234565", 1, 20), true, false},
      {"Code 39 sideways", corpus::rotated(corpus::barcode(BARCODE_CODE39, "B-39", 1, 20)), true,
       false},
      {"PDF417", corpus::barcode(BARCODE_PDF417, "PDF417 on a label", 1), true, false},
      {"QR Code", corpus::barcode(BARCODE_QRCODE, "https://brimtrace.test/p?id=7", 1), false, true},
      {"Data Matrix", corpus::barcode(BARCODE_DATAMATRIX, "D128", 1), false, true},
      {"Data Matrix sideways", corpus::rotated(corpus::barcode(BARCODE_DATAMATRIX, "D128", 3)),
       false, true},
      {"noise logo", noise(96, 48), false, false},
      {"filled logo", filled(96, 48), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BarcodeStructure found = barcode_structure(picture_of(c.dots));
    // A family's structure must be seen; the other family's may be (a barcode's quiet zone
    // and bars may look like a finder), except in pictures without any barcode.
    if (c.bars || c.finders) {
      EXPECT_TRUE(!c.bars || found.bars);
      EXPECT_TRUE(!c.finders || found.finders);
    } else {
      EXPECT_FALSE(found.bars);
      EXPECT_FALSE(found.finders);
    }
  }
}

}  // namespace
}  // namespace brimtrace
