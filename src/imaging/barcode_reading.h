#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

struct PictureBarcodes {
  std::vector<DecodedBarcode> barcodes;  // in reading order, at most kMaxBarcodesPerPicture
  bool more = false;                     // the picture showed more than that
};

// The barcodes in a picture, in any orientation, for the symbologies that extraction knows from
// commands only, named as extraction names them ("CODE_128", ...). The value is the decoded text,
// as a hand scanner reads it. With `also_reversed`, white-on-black barcodes are read too (for
// labels that print reversed fields). Thread-safe.
PictureBarcodes read_barcodes(const GreyImage& image, bool also_reversed = false);

// The note for a picture that showed more barcodes than are taken from one.
std::string too_many_barcodes_note();

}  // namespace brimtrace
