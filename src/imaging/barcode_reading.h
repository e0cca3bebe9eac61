#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "imaging/barcode_structure.h"
#include "imaging/grey_image.h"
#include "model/records.h"

namespace brimtrace {

// Pictures smaller than this (in either orientation) cannot hold a readable barcode.
inline constexpr int kMinBarcodeLength = 40;
inline constexpr int kMinBarcodeHeight = 20;

// True when a picture of this size is too small to hold a barcode and is not read.
bool too_small_for_barcode(int width, int height);

// At most this many barcodes are taken from one picture.
inline constexpr size_t kMaxBarcodesPerPicture = 32;

// A barcode and the top-left corner of where it was found in its picture.
struct PlacedBarcode {
  int x = 0;
  int y = 0;
  DecodedBarcode barcode;
  bool operator==(const PlacedBarcode&) const = default;
};

struct PictureBarcodes {
  std::vector<PlacedBarcode> barcodes;  // in reading order, at most kMaxBarcodesPerPicture
  bool more = false;                    // the picture showed more than that
  // Times the decoder ran on the picture: none when a look at its structure found nothing a
  // barcode needs. For tests and benchmarks.
  size_t decoder_runs = 0;
};

// The barcodes in a picture, in any orientation, for the symbologies that extraction knows from
// commands only, named as extraction names them ("CODE_128", ...). The value is the decoded text,
// as a hand scanner reads it. With `also_reversed`, white-on-black barcodes are read too (for
// labels that print reversed fields). Each symbology family is tried only where the picture shows
// its structure (see barcode_structure). Thread-safe.
PictureBarcodes read_barcodes(const GreyImage& image, bool also_reversed = false);

// The note for a picture that showed more barcodes than are taken from one.
std::string too_many_barcodes_note();

}  // namespace brimtrace
