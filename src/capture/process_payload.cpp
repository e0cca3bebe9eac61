/*
 * Turns a captured job into a JobSummary: barcodes are decoded first, their scans are queued under
 * the job's new id, and the summary is pushed last. A route's own failure skips decoding and scans
 * and only pushes a summary.
 */
#include "capture/process_payload.h"

#include "base/ids.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {

void process_payload_with(BarcodeExtractor extract, SharedState& state, EventSink& events,
                          std::string source, std::string label, std::string_view bytes,
                          bool forwarded, std::optional<std::string> error) {
  JobSummary job;
  job.id = new_uuid();

  bool extraction_failed = false;
  try {
    job.barcodes = extract(bytes);
  } catch (...) {
    // Whatever went wrong while decoding, the job itself must still be recorded.
    job.barcodes.clear();
    extraction_failed = true;
  }
  // An error passed in by the caller wins: if decoding fails too, the job still shows only the
  // caller's error.
  if (!error && extraction_failed) error = kParserFailedError;

  // Must run before `label` is moved into the job below, since each scan carries it; after a
  // failed decode the list is empty and nothing is queued.
  for (const DecodedBarcode& barcode : job.barcodes) {
    state.queue_scan(barcode.value, barcode.format, "print", job.id, label);
  }

  job.source = std::move(source);
  job.label = std::move(label);
  job.bytes = bytes.size();
  job.capturedAt = rfc3339_now();
  job.forwarded = forwarded;
  job.error = std::move(error);
  state.push_job(events, std::move(job));
}

void process_payload(SharedState& state, EventSink& events, std::string source, std::string label,
                     std::string_view bytes, bool forwarded, std::optional<std::string> error) {
  process_payload_with(&extract_barcodes, state, events, std::move(source), std::move(label),
                       bytes, forwarded, std::move(error));
}

void push_failure_job(SharedState& state, EventSink& events, std::string source,
                      std::string label, std::string error) {
  // Fields not set here keep their JobSummary defaults.
  JobSummary job;
  job.id = new_uuid();
  job.source = std::move(source);
  job.label = std::move(label);
  job.capturedAt = rfc3339_now();
  job.error = std::move(error);
  state.push_job(events, std::move(job));
}

}  // namespace brimtrace
