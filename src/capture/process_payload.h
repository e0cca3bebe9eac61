#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kParserFailedError =
    "barcode parser failed; print bytes were still captured and forwarded";

// Turns one captured job into its records: one queued scan per barcode, all written to
// pending.json in one step, then the job itself at the head of the recent list (with its bytes,
// kept in memory only, for the window's label previews), announced as "capture-job", and one
// line in the log (barcode values only at debug level). Never fails and
// never drops the job: a failure inside barcode extraction, or a failed write of its scans
// ("scans not saved: {reason}", after any route error), only marks the job.
void process_payload(SharedState& state, EventSink& events, std::string source, std::string label,
                     std::string_view bytes, bool forwarded, std::optional<std::string> error);

// The same, with the extraction step given, so that its failure handling can be exercised.
using BarcodeExtractor = std::vector<DecodedBarcode> (*)(std::string_view);
void process_payload_with(BarcodeExtractor extract, SharedState& state, EventSink& events,
                          std::string source, std::string label, std::string_view bytes,
                          bool forwarded, std::optional<std::string> error);

// A job that a route records for its own failure (failed accept, failed folder listing, a
// thread that died): no bytes, no barcodes, no scans. Logged like every job.
void push_failure_job(SharedState& state, EventSink& events, std::string source, std::string label,
                      std::string error);

}  // namespace brimtrace
