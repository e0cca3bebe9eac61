#include "capture/record_job.h"

#include <exception>
#include <functional>

#include "base/ids.h"
#include "base/log.h"
#include "capture/job_memory.h"
#include "capture/unexpected_exception.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {

namespace {

// One info line per job; barcode values only at debug level, since they may be anything the
// labels carry.
void log_job(const JobSummary& job) {
  const size_t barcodes = job.barcodes.size();
  std::string line = "capture job " + job.id + ": source " + job.source + ", label \"" + job.label +
                     "\", " + std::to_string(job.bytes) + " bytes, " + std::to_string(barcodes) +
                     (barcodes == 1 ? " barcode, " : " barcodes, ");
  line += job.forwarded ? "forwarded" : "not forwarded";
  if (job.error) line += ", error: " + *job.error;
  for (const std::string& note : job.notes) line += ", note: " + note;
  log_info(line);
  if (!log_debug_enabled()) return;
  for (const DecodedBarcode& barcode : job.barcodes) {
    log_debug("capture job " + job.id + " barcode " + barcode.format + ": " + barcode.value);
  }
}

// The barcodes the job's pictures show, and why some could not be read. Never throws: the job
// is recorded whatever happens here.
PictureScan read_job_pictures(const std::string& job_id, const std::string& label,
                              std::string_view bytes, const PictureOptions& options) {
  try {
    return read_picture_barcodes(bytes, options);
  } catch (...) {
    const std::string reason = exception_text(std::current_exception());
    log(LogLevel::Error,
        "picture reading failed on capture job " + job_id + " (" + label + "): " + reason);
    return PictureScan{{}, "picture reading failed"};
  }
}

}  // namespace

PictureOptions capture_picture_options(const CaptureTimings& timings, std::stop_token stop) {
  PictureOptions options;
  options.budget = timings.picture_budget;
  options.stop = std::move(stop);
  return options;
}

namespace {

// The pictures' barcodes and note, for the job of the given id; nothing when not read.
using PictureReading = std::function<std::optional<PictureScan>(const std::string& job_id)>;

void record(BarcodeExtractor extract, SharedState& state, EventSink& events, std::string source,
            std::string label, std::string_view bytes, bool forwarded,
            std::optional<std::string> error, std::optional<uint64_t> byte_count,
            const PictureReading& read_pictures, std::vector<std::string> notes,
            const std::optional<std::string>& commands) {
  JobSummary job;
  job.id = new_uuid();
  job.notes = std::move(notes);

  bool extraction_failed = false;
  try {
    // A printer never reads a PDF's bytes as label commands: its barcodes are those its pages
    // draw, which picture reading finds.
    if (!is_pdf_job(bytes)) {
      job.barcodes = extract(commands ? std::string_view(*commands) : bytes, &job.notes);
    }
  } catch (...) {
    // Whatever went wrong while decoding, the job itself must still be recorded; what went wrong
    // is the developer's to know, not the job's.
    log(LogLevel::Error, "barcode extraction failed on capture job " + job.id + " (" + label +
                             "): " + exception_text(std::current_exception()));
    job.barcodes.clear();
    extraction_failed = true;
  }
  if (!error && extraction_failed) error = kParserFailedError;

  // The job is already at the printer: reading its pictures only delays its record.
  if (std::optional<PictureScan> scan = read_pictures(job.id)) {
    append_picture_barcodes(job.barcodes, scan->barcodes);
    // Reading is not capture: what it could not do is a note, never the job's error.
    if (scan->note) job.notes.push_back(std::move(*scan->note));
  }

  // One write for all of the job's scans; the job is announced only once they are on disk (or
  // their write failed, which the job then says), so that nothing reported is lost in a crash.
  if (!job.barcodes.empty()) {
    // The job's record is what is announced, not each scan: their events are not wanted back.
    auto queued =
        state.queue_scans(job.barcodes, "print", job.id, label, ScanQueue::Events::NotReturned);
    if (!queued.saved) {
      std::string not_saved = "scans not saved: " + queued.saved.error().message();
      error = error ? *error + "; " + not_saved : std::move(not_saved);
    }
  }

  job.source = std::move(source);
  job.label = std::move(label);
  job.bytes = byte_count.value_or(bytes.size());
  job.capturedAt = rfc3339_now();
  job.forwarded = forwarded;
  job.error = std::move(error);
  log_job(job);
  // The bytes stay in memory for the window's label previews while the job is listed.
  state.push_job(events, std::move(job), bytes);
}

}  // namespace

void record_job_with(BarcodeExtractor extract, SharedState& state, EventSink& events,
                     std::string source, std::string label, std::string_view bytes, bool forwarded,
                     std::optional<std::string> error, std::optional<uint64_t> byte_count,
                     std::optional<PictureOptions> pictures, std::vector<std::string> notes,
                     std::optional<std::string> commands) {
  const std::string job_label = label;
  const PictureReading read = [&](const std::string& job_id) -> std::optional<PictureScan> {
    if (!pictures || !has_pictures(bytes)) return std::nullopt;
    return read_job_pictures(job_id, job_label, bytes, *pictures);
  };
  record(extract, state, events, std::move(source), std::move(label), bytes, forwarded,
         std::move(error), byte_count, read, std::move(notes), commands);
}

void record_read_job(SharedState& state, EventSink& events, std::string source, std::string label,
                     std::string_view bytes, bool forwarded, std::optional<std::string> error,
                     std::optional<uint64_t> byte_count, PictureScan pictures,
                     std::vector<std::string> notes, std::optional<std::string> commands) {
  const PictureReading read = [&](const std::string&) -> std::optional<PictureScan> {
    return std::move(pictures);
  };
  record(&extract_barcodes, state, events, std::move(source), std::move(label), bytes, forwarded,
         std::move(error), byte_count, read, std::move(notes), commands);
}

void record_job(SharedState& state, EventSink& events, std::string source, std::string label,
                std::string_view bytes, bool forwarded, std::optional<std::string> error,
                std::optional<uint64_t> byte_count, std::optional<PictureOptions> pictures) {
  record_job_with(&extract_barcodes, state, events, std::move(source), std::move(label), bytes,
                  forwarded, std::move(error), byte_count, std::move(pictures));
}

void push_failure_job(SharedState& state, EventSink& events, std::string source, std::string label,
                      std::string error) {
  JobSummary job;
  job.id = new_uuid();
  job.source = std::move(source);
  job.label = std::move(label);
  job.capturedAt = rfc3339_now();
  job.error = std::move(error);
  log_job(job);
  state.push_job(events, std::move(job));
}

}  // namespace brimtrace
