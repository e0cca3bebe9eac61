#pragma once

#include "imaging/grey_image.h"

namespace brimtrace {

// What a quick look at a picture finds that barcodes need: lines that cross many bar edges and
// repeat line after line (linear barcodes and PDF417, upright or sideways), or a finder pattern
// of a matrix symbol (the nested squares of QR Code, the solid L of Data Matrix).
struct BarcodeStructure {
  bool bars = false;           // lines of bars, either way
  bool upright_bars = false;   // bars standing: rows cross them
  bool sideways_bars = false;  // bars lying: columns cross them
  bool stacked = false;        // rows of bars a few lines high, one under the other (PDF417)
  bool finders = false;
};
BarcodeStructure barcode_structure(const GreyImage& image);

}  // namespace brimtrace
