#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/barcode_reading.h"
#include "model/records.h"

namespace brimtrace {

// What was read from label pictures already seen, so that a batch printing one logo on every
// label reads it once. A picture (a part of a label read on its own) is known by the digest of
// everything that draws it: the graphic's data as the job writes it (so that a known graphic is
// never decoded), boxes, their places relative to each other, and where it lies on the label when
// the label's edge cuts it. Bounded: once full it starts again
// empty. What this cache read itself is kept apart too, so that a reader can pass it on to
// capture, which hands it to every reader (see KnownPictures).
class PictureCache {
 public:
  struct Entry {
    // Where each was found is relative to the picture's top-left drawing, so that one logo
    // placed anywhere is one entry.
    std::vector<PlacedBarcode> barcodes;
    bool more = false;                  // the picture showed more than are taken from one
    std::vector<std::string> problems;  // without the label's number
    bool operator==(const Entry&) const = default;
  };
  // A picture's digest (32 bytes) with what was read from it.
  using Learned = std::pair<std::string, Entry>;

  explicit PictureCache(size_t max_entries = 1000, size_t max_bytes = size_t{64} * 1024 * 1024)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  PictureCache(const PictureCache&) = delete;
  PictureCache& operator=(const PictureCache&) = delete;

  std::optional<Entry> find(const std::string& digest) const;
  // What this process read from a picture.
  void store(const std::string& digest, Entry entry);
  // What another reader read, passed on by capture: not counted, not passed on again.
  void learn(const std::string& digest, Entry entry);
  // The entries stored since the last call.
  std::vector<Learned> take_stored();
  void clear();
  // Pictures drawn and read because they were not known yet.
  size_t reads() const;

 private:
  void insert(const std::string& digest, const Entry& entry);

  const size_t max_entries_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  size_t reads_ = 0;
  std::vector<Learned> stored_;
};

// The digest that a picture cache knows a picture by.
std::string picture_digest(std::string_view key);

struct PictureOptions {
  // Work allowed per job; what was found until it ran out is kept.
  std::chrono::milliseconds budget{2000};
  // Resolution that PDF pages are rendered at: the printer's.
  double pdf_dpi = 203;
  int max_pdf_pages = 20;
  // Threads that read pictures; 0 means one per processor.
  unsigned workers = 0;
  // Label pictures already read (null: every picture is read).
  std::shared_ptr<PictureCache> cache;
  // Ends reading early, between pictures, as a spent budget does (capture is stopping).
  std::stop_token stop;
  // The clock the budget runs on; a test sets its own to stop at a chosen picture.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

struct PictureScan {
  // Barcodes read from the job's pictures: labels in job order or pages in page order, and
  // within a picture from top to bottom.
  std::vector<DecodedBarcode> barcodes;
  // Why reading was incomplete, for the job's error: pictures that could not be decoded, a
  // spent budget ("picture reading stopped after 2 s"), pages beyond the limit, a stop.
  std::optional<std::string> note;
  // Times the barcode decoder ran, pictures drawn and read because no cache knew them, and
  // graphics decoded to draw them: for tests and benchmarks.
  size_t decoder_runs = 0;
  size_t pictures_read = 0;
  size_t graphics_decoded = 0;
};

// True when the job has pictures that may hold barcodes: it is a PDF, or its ZPL draws graphics
// or boxes. Cheap: one pass over the bytes.
bool has_pictures(std::string_view job);

// Reads the barcodes that a job prints as pictures: ^GF graphics and ^GB boxes drawn on each
// label's canvas, or the pages of a PDF (at most `max_pdf_pages`). Pictures are read in
// parallel on `workers` threads, each taking the next picture while the budget lasts. Never
// fails: what could not be read becomes the note. A job without pictures returns at once.
PictureScan read_picture_barcodes(std::string_view job, const PictureOptions& options = {});

// Appends the picture barcodes, in their order, leaving out each one whose value the job's
// commands already produced: a label that commands a barcode and also shows it as a picture
// yields it once.
void append_picture_barcodes(std::vector<DecodedBarcode>& command_barcodes,
                             const std::vector<DecodedBarcode>& picture_barcodes);

}  // namespace brimtrace
