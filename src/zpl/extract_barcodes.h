#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace brimtrace {

// The barcodes that a job's ZPL commands print, in job order: symbology name and decoded field
// text (field data ^FD or field variable ^FV). One forward pass over the bytes; the job is read in
// place, never copied. Thread-safe and stateless.
//
// A field longer than `kMaxFieldBytes` (between ^FD and ^FS) is no barcode value: the largest
// symbol holds about 7,089 characters. It is not read, its end is not looked for beyond that
// length (reading goes on after it), and `notes`, when given, says so with the label's number
// (labels counted by their ^XA, from 1).
inline constexpr size_t kMaxFieldBytes = 8192;
std::vector<DecodedBarcode> extract_barcodes(std::string_view job,
                                             std::vector<std::string>* notes = nullptr);

}  // namespace brimtrace
