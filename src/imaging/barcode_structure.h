#pragma once

#include "imaging/grey_image.h"

namespace brimtrace {

// What a quick look at a picture finds that barcodes need: lines that cross many bar edges and
// repeat line after line (linear barcodes and PDF417, upright or sideways), or a finder pattern
// of a matrix symbol (the nested squares of QR Code, the solid L of Data Matrix).
struct BarcodeStructure {
  bool bars = false;
  bool finders = false;
};
BarcodeStructure barcode_structure(const GreyImage& image);

}  // namespace brimtrace
