#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_timings.h"
#include "imaging/picture_scan.h"
#include "state/event_sink.h"
#include "state/shared_state.h"

namespace brimtrace {

inline constexpr const char* kParserFailedError =
    "barcode parser failed; print bytes were still captured and forwarded";

// Whether a job begins as a PDF does: a printer reads it as pages, never as label commands.
inline bool is_pdf_job(std::string_view bytes) { return bytes.starts_with("%PDF-"); }

// Turns one captured job into its records: one queued scan per barcode, all written to
// pending.json in one step, then the job itself at the head of the recent list (with its bytes,
// kept in memory only, for the window's label previews), announced as "capture-job", and one
// line in the log (barcode values only at debug level). Never fails and
// never drops the job: a failure inside barcode extraction, or a failed write of its scans
// ("scans not saved: {reason}", after any route error), only marks the job. `byte_count` is the
// job's full size when only the first part of it, `bytes`, was kept.
//
// The barcodes are those of the job's commands (none for a job that begins as a PDF does: a
// printer reads it as pages), then those its pictures show (ZPL graphics and boxes, PDF pages)
// whose values the commands did not already produce. Routes call this after the job has been
// forwarded, so reading its pictures never holds up its printing. What kept pictures from being
// read (damaged data, a spent budget, a stop) is the job's note, never its error: `error` is for
// capture, forwarding and saving failures. Barcode fields too long to be read are noted too.
// `pictures` empty: the command barcodes only.
void record_job(SharedState& state, EventSink& events, std::string source, std::string label,
                std::string_view bytes, bool forwarded, std::optional<std::string> error,
                std::optional<uint64_t> byte_count = std::nullopt,
                std::optional<PictureOptions> pictures = PictureOptions{});

// The same, with the extraction step given, so that its failure handling can be exercised, and
// the notes the job already has (why its pictures were not read), before those of reading.
// The extractor adds to the notes what it did not read (see extract_barcodes). `commands`, when
// given, is what the extractor reads in place of the job's bytes: the labels the printer makes
// of them with its stored formats (see StoredFormats::resolve).
using BarcodeExtractor = std::vector<DecodedBarcode> (*)(std::string_view,
                                                         std::vector<std::string>* notes);
void record_job_with(BarcodeExtractor extract, SharedState& state, EventSink& events,
                     std::string source, std::string label, std::string_view bytes, bool forwarded,
                     std::optional<std::string> error,
                     std::optional<uint64_t> byte_count = std::nullopt,
                     std::optional<PictureOptions> pictures = PictureOptions{},
                     std::vector<std::string> notes = {},
                     std::optional<std::string> commands = std::nullopt);

// The same, with the job's pictures already read elsewhere (in the picture reader): `pictures`
// holds what they showed and why reading was incomplete. `commands` as for record_job_with.
void record_read_job(SharedState& state, EventSink& events, std::string source, std::string label,
                     std::string_view bytes, bool forwarded, std::optional<std::string> error,
                     std::optional<uint64_t> byte_count, PictureScan pictures,
                     std::vector<std::string> notes = {},
                     std::optional<std::string> commands = std::nullopt);

// How a capture route reads pictures: within the capture's budget, and ending early once
// capture stops, so that stopping never waits for a whole budget per open job.
PictureOptions capture_picture_options(const CaptureTimings& timings, std::stop_token stop);

// A job that a route records for its own failure (failed accept, failed folder listing, a
// thread that died): no bytes, no barcodes, no scans. Logged like every job.
void push_failure_job(SharedState& state, EventSink& events, std::string source, std::string label,
                      std::string error);

}  // namespace brimtrace
