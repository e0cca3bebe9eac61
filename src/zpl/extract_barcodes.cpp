#include "zpl/extract_barcodes.h"

namespace brimtrace {

std::vector<DecodedBarcode> extract_barcodes(std::string_view) { return {}; }

}  // namespace brimtrace
