#pragma once

#include <string_view>
#include <vector>

#include "model/records.h"

namespace brimtrace {

// The barcodes that a job's ZPL commands print, in job order: symbology name and decoded field
// text (field data ^FD or field variable ^FV). One forward pass over the bytes; the job is read in
// place, never copied. Thread-safe and stateless.
std::vector<DecodedBarcode> extract_barcodes(std::string_view job);

}  // namespace brimtrace
