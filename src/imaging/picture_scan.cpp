#include "imaging/picture_scan.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <iterator>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "imaging/barcode_reading.h"
#include "imaging/pdf_pages.h"
#include "imaging/zpl_labels.h"

namespace brimtrace {
namespace {

// So many decoding problems are named in a job's note; the rest are counted.
constexpr size_t kNamedProblems = 3;

// What one label or PDF page gave. The thread that took the picture fills its slot alone, so the
// fields need no lock; the counters are summed after the join.
struct PictureResult {
  std::vector<DecodedBarcode> barcodes;
  std::vector<std::string> problems;
  size_t decoder_runs = 0;
  size_t pictures_read = 0;
  size_t graphics_decoded = 0;
};

// Keys longer than this are not kept: such a picture is rare and would crowd out the rest.
constexpr size_t kLargestCacheKey = size_t{1} << 20;

// Where a part of a label is, for its key: the top-left of its drawings, and whether the page
// cuts any of them (then where it lies on the page changes what is read).
struct PiecePlace {
  int64_t x = 0;
  int64_t y = 0;
  bool cut = false;
};

// The corner starts at INT64_MAX so that the first drawing always replaces it; a piece is expected
// to hold at least one drawing.
PiecePlace place_of(const LabelPicture& piece) {
  PiecePlace place{INT64_MAX, INT64_MAX, false};
  const auto cover = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    place.x = std::min(place.x, x0);
    place.y = std::min(place.y, y0);
    // Touching the edge is not a cut: on a page 800 wide, a drawing that ends at x1 = 800 fits and
    // one that ends at 801 is cut.
    place.cut = place.cut || x0 < 0 || y0 < 0 || x1 > piece.width || y1 > piece.length;
  };
  for (const LabelDrawing& drawing : piece.drawings) {
    if (const auto* g = std::get_if<LabelGraphic>(&drawing)) {
      cover(g->x, g->y, int64_t{g->x} + g->width(), int64_t{g->y} + g->height());
    } else {
      const auto& b = std::get<LabelBox>(drawing);
      cover(b.x, b.y, int64_t{b.x} + b.width, int64_t{b.y} + b.height);
    }
  }
  // With the place at zero, the key holds positions on the page itself, so a cut part matches only
  // one cut in the same way. Barcode positions then stay relative to the page too.
  if (place.cut) place.x = place.y = 0;
  return place;
}

// Everything that decides how a part of a label looks, as one text; empty when too large to
// keep. Positions are taken from `place`.
std::string picture_key(const LabelPicture& piece, const PiecePlace& place) {
  std::string key;
  // Each number takes a fixed eight bytes, so neighbouring values cannot run together and give two
  // different parts the same key.
  const auto put = [&key](int64_t value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  // The page size matters only to a cut part. Left at 0 otherwise, it lets the same logo match on
  // labels of different sizes.
  put(place.cut ? piece.width : 0);
  put(place.cut ? piece.length : 0);
  for (const LabelDrawing& drawing : piece.drawings) {
    if (const auto* graphic = std::get_if<LabelGraphic>(&drawing)) {
      key.push_back('G');
      // Positions are offsets from the part's corner: graphics at x 130 and 150 with place.x 130
      // give 0 and 20, as they do when both are moved by 100. The data's size comes before the
      // data, so the key shows where the raw bytes end.
      for (int64_t value :
           {int64_t{graphic->x} - place.x, int64_t{graphic->y} - place.y, int64_t{graphic->reverse},
            int64_t{graphic->format}, static_cast<int64_t>(graphic->declared_bytes),
            static_cast<int64_t>(graphic->row_bytes), int64_t{graphic->scale_x},
            int64_t{graphic->scale_y}, static_cast<int64_t>(graphic->data.size())}) {
        put(value);
      }
      key.append(graphic->data);
    } else {
      const auto& box = std::get<LabelBox>(drawing);
      key.push_back('B');
      for (int64_t value : {box.x - place.x, box.y - place.y, int64_t{box.width},
                            int64_t{box.height}, int64_t{box.thickness}}) {
        put(value);
      }
      put(box.white);
      put(box.reverse);
    }
    // Checked after each drawing, so the key can pass the limit by one drawing before it is given
    // up. The caller takes the empty key as "do not cache".
    if (key.size() > kLargestCacheKey) return {};
  }
  return key;
}

// Draws and reads one part of a label; positions relative to `place`.
PictureCache::Entry read_piece(const LabelPicture& piece, const PiecePlace& place,
                               PictureResult& counted) {
  PictureCache::Entry entry;
  DrawnLabel drawn = draw_label(piece);
  ++counted.pictures_read;
  counted.graphics_decoded += drawn.graphics_decoded;
  entry.problems = std::move(drawn.problems);
  // The decoder is skipped for a part this small, but the entry still carries the drawing problems
  // and can be cached, so the part is not drawn again.
  if (too_small_for_barcode(drawn.content_width, drawn.content_height)) return entry;
  PictureBarcodes read = read_barcodes(drawn.image, drawn.has_reversed);
  counted.decoder_runs += read.decoder_runs;
  entry.more = read.more;
  for (PlacedBarcode& found : read.barcodes) {
    // The decoder's positions count from the drawn image's corner. With origin_x 95 and place.x
    // 100, a barcode at 20 is stored as 15; JobPictures::read adds 100 again and gets 115 on the
    // label.
    found.x += static_cast<int>(drawn.origin_x - place.x);
    found.y += static_cast<int>(drawn.origin_y - place.y);
    entry.barcodes.push_back(std::move(found));
  }
  return entry;
}

}  // namespace

// Returns a copy made under the lock, since another thread may empty the map as soon as the lock
// is released. The caller may change or move from it freely.
std::optional<PictureCache::Entry> PictureCache::find(const std::string& digest) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(digest);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

namespace {

// An estimate for the byte bound: the structures and their text, without the map's own overhead.
size_t entry_size(const std::string& digest, const PictureCache::Entry& entry) {
  size_t size = digest.size() + sizeof entry;
  for (const PlacedBarcode& found : entry.barcodes) {
    size += sizeof found + found.barcode.format.size() + found.barcode.value.size();
  }
  for (const std::string& problem : entry.problems) size += sizeof problem + problem.size();
  return size;
}

}  // namespace

// The caller must hold mutex_, which cannot be locked twice by one thread; store and learn both
// do.
void PictureCache::insert(const std::string& digest, const Entry& entry) {
  const size_t size = entry_size(digest, entry);
  if (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  // An entry larger than the whole byte bound is not kept here, though store still queues it for
  // take_stored.
  if (size > max_bytes_) return;
  // Two threads may miss the same picture and both read it. The second insert changes nothing, so
  // its size must not be added to bytes_ again.
  if (entries_.try_emplace(digest, entry).second) bytes_ += size;
}

void PictureCache::store(const std::string& digest, Entry entry) {
  std::lock_guard lock(mutex_);
  ++reads_;
  insert(digest, entry);
  // Bounded as the entries are: capture takes them after every job.
  if (stored_.size() >= max_entries_) stored_.clear();
  stored_.emplace_back(digest, std::move(entry));
}

void PictureCache::learn(const std::string& digest, Entry entry) {
  std::lock_guard lock(mutex_);
  insert(digest, entry);
}

// Taking the list and leaving an empty one happen under one lock, so an entry stored meanwhile is
// neither lost nor returned twice.
std::vector<PictureCache::Learned> PictureCache::take_stored() {
  std::lock_guard lock(mutex_);
  return std::exchange(stored_, {});
}

// Forgets only what can be looked up: entries waiting for take_stored and the count of reads stay.
void PictureCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

size_t PictureCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Hashed without a key, so that separate processes get the same digest for the same picture and
// can exchange entries.
std::string picture_digest(std::string_view key) {
  std::string digest(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  return digest;
}

namespace {

// What one reading thread keeps from picture to picture: its own copy of the PDF, opened on first
// use, and the last label part's key with its digest. Labels of a batch draw the same parts one
// after another (a logo on every label): comparing a key with the last one costs a fraction of
// digesting it again.
struct ThreadState {
  std::optional<PdfDocument> document;
  std::string last_key;
  std::string last_digest;
};

// One job's pictures: either its labels or the pages of its PDF.
class JobPictures {
 public:
  JobPictures(std::string_view job, std::vector<LabelPicture> labels, PictureCache* cache)
      : job_(job), labels_(std::move(labels)), cache_(cache) {}
  // `pages` must not be negative, because pages_ below zero is what marks a job of labels. In both
  // modes the job's bytes are only viewed and must outlive this object.
  JobPictures(std::string_view job, int pages, double dpi) : job_(job), pages_(pages), dpi_(dpi) {}

  size_t count() const { return pdf() ? static_cast<size_t>(pages_) : labels_.size(); }
  bool pdf() const { return pages_ >= 0; }

  // Reads picture `index` with the calling thread's own state.
  PictureResult read(size_t index, ThreadState& thread) const {
    PictureResult result;
    if (!pdf()) {
      const LabelPicture& label = labels_[index];
      std::vector<PlacedBarcode> found;
      bool more = false;
      std::vector<std::string> problems;
      for (const LabelPicture& piece : label_pieces(label)) {
        const PiecePlace place = place_of(piece);
        std::string digest;
        if (cache_ != nullptr) {
          std::string key = picture_key(piece, place);
          if (!key.empty() && key == thread.last_key) {
            digest = thread.last_digest;
          } else if (!key.empty()) {
            digest = picture_digest(key);
            thread.last_key = std::move(key);
            thread.last_digest = digest;
          }
        }
        std::optional<PictureCache::Entry> known;
        if (!digest.empty()) known = cache_->find(digest);
        if (!known) {
          known = read_piece(piece, place, result);
          if (!digest.empty()) cache_->store(digest, *known);
        }
        for (PlacedBarcode& spot : known->barcodes) {
          spot.x += static_cast<int>(place.x);
          spot.y += static_cast<int>(place.y);
          found.push_back(std::move(spot));
        }
        more = more || known->more;
        std::ranges::move(known->problems, std::back_inserter(problems));
      }
      // In reading order over the whole label, as if it were read as one picture.
      std::ranges::stable_sort(found, [](const PlacedBarcode& a, const PlacedBarcode& b) {
        return std::pair(a.y, a.x) < std::pair(b.y, b.x);
      });
      if (found.size() > kMaxBarcodesPerPicture) {
        more = true;
        found.resize(kMaxBarcodesPerPicture);
      }
      if (more) problems.push_back(too_many_barcodes_note());
      for (const std::string& problem : problems) {
        result.problems.push_back("label " + std::to_string(label.number) + ": " + problem);
      }
      for (PlacedBarcode& spot : found) result.barcodes.push_back(std::move(spot.barcode));
      return result;
    }
    std::optional<PdfDocument>& document = thread.document;
    if (!document) {
      Result<PdfDocument> opened = PdfDocument::open(job_);
      if (!opened) {
        result.problems.push_back(opened.error().message());
        return result;
      }
      document = std::move(*opened);
    }
    Result<GreyImage> page = document->render_page(static_cast<int>(index), dpi_);
    if (!page) {
      result.problems.push_back(page.error().message());
      return result;
    }
    PictureBarcodes read = read_barcodes(*page);
    result.decoder_runs = read.decoder_runs;
    result.pictures_read = 1;
    for (PlacedBarcode& found : read.barcodes) result.barcodes.push_back(std::move(found.barcode));
    if (read.more) result.problems.push_back(too_many_barcodes_note());
    return result;
  }

 private:
  std::string_view job_;
  std::vector<LabelPicture> labels_;
  PictureCache* cache_ = nullptr;
  int pages_ = -1;
  double dpi_ = 0;
};

// Joins the distinct problems in job order. Five different ones give the first three, then "2 more
// picture problems"; the reason for stopping, if there is one, comes last.
std::optional<std::string> compose_note(const std::vector<PictureResult>& results,
                                        std::optional<std::string> stopped) {
  std::vector<std::string> named;
  size_t more = 0;
  std::unordered_set<std::string> seen;
  for (const PictureResult& result : results) {
    for (const std::string& problem : result.problems) {
      if (!seen.insert(problem).second) continue;
      if (named.size() < kNamedProblems) {
        named.push_back(problem);
      } else {
        ++more;
      }
    }
  }
  if (more > 0) named.push_back(std::to_string(more) + " more picture problems");
  if (stopped) named.push_back(std::move(*stopped));
  if (named.empty()) return std::nullopt;
  std::string note = named.front();
  for (size_t i = 1; i < named.size(); ++i) note += "; " + named[i];
  return note;
}

PictureScan read_pictures(std::string_view job, bool pdf, const PictureOptions& options) {
  PictureScan scan;
  const auto deadline = options.now() + options.budget;

  std::optional<PdfDocument> first_document;
  std::optional<JobPictures> pictures;
  bool page_limited = false;
  if (pdf) {
    Result<PdfDocument> document = PdfDocument::open(job);
    if (!document) {
      scan.note = document.error().message();
      return scan;
    }
    const int pages = document->page_count();
    page_limited = pages > options.max_pdf_pages;
    pictures.emplace(job, std::clamp(pages, 0, std::max(options.max_pdf_pages, 0)),
                     options.pdf_dpi);
    first_document = std::move(*document);
  } else {
    pictures.emplace(job, find_label_pictures(job), options.cache.get());
  }

  const size_t count = pictures->count();
  std::vector<PictureResult> results(count);
  std::atomic<size_t> next{0};
  // Each worker checks the budget before it takes the next picture, so every picture taken is
  // read whole and the pictures read are always the first ones.
  const auto work = [&](std::optional<PdfDocument> document) {
    ThreadState thread{std::move(document), {}, {}};
    while (!options.stop.stop_requested() && options.now() < deadline) {
      const size_t index = next.fetch_add(1);
      if (index >= count) return;
      try {
        results[index] = pictures->read(index, thread);
      } catch (const std::exception& e) {
        // A library failure (memory) costs this picture only, never the job.
        results[index].problems.push_back("picture " + std::to_string(index + 1) +
                                          " could not be read: " + e.what());
      }
    }
  };

  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min<size_t>(options.workers == 0 ? machine : options.workers, count);
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < workers; ++i) helpers.emplace_back(work, std::nullopt);
    work(std::move(first_document));
  }  // the helpers are joined here

  std::optional<std::string> stopped;
  if (std::min(next.load(), count) < count) {
    stopped = options.stop.stop_requested()
                  ? "picture reading was stopped"
                  : "picture reading stopped after " + duration_text(options.budget);
  } else if (page_limited) {
    stopped = "picture reading stopped after " + std::to_string(options.max_pdf_pages) + " pages";
  }
  for (PictureResult& result : results) {
    std::ranges::move(result.barcodes, std::back_inserter(scan.barcodes));
    scan.decoder_runs += result.decoder_runs;
    scan.pictures_read += result.pictures_read;
    scan.graphics_decoded += result.graphics_decoded;
  }
  scan.note = compose_note(results, std::move(stopped));
  if (log_debug_enabled()) {
    log_debug("picture reading: " + std::to_string(count) + " pictures, " +
              std::to_string(scan.barcodes.size()) + " barcodes");
  }
  return scan;
}

}  // namespace

bool has_pictures(std::string_view job) { return looks_like_pdf(job) || has_label_pictures(job); }

PictureScan read_picture_barcodes(std::string_view job, const PictureOptions& options) {
  const bool pdf = looks_like_pdf(job);
  if (!pdf && !has_label_pictures(job)) return {};
  try {
    // Catches what fails outside the reading of a single picture, such as starting a thread;
    // helpers already running are joined before the exception gets here.
    return read_pictures(job, pdf, options);
  } catch (const std::exception& e) {
    // Out of memory or threads: the job is still recorded, with its command barcodes.
    log_warning("picture reading", Error(e.what()));
    return PictureScan{{}, std::string("picture reading failed: ") + e.what()};
  }
}

void append_picture_barcodes(std::vector<DecodedBarcode>& command_barcodes,
                             const std::vector<DecodedBarcode>& picture_barcodes) {
  // Holds only the commands' values, not those appended below, so a value that several pictures
  // show is added each time. The format is not compared.
  std::unordered_set<std::string> commanded;
  for (const DecodedBarcode& barcode : command_barcodes) commanded.insert(barcode.value);
  for (const DecodedBarcode& barcode : picture_barcodes) {
    if (!commanded.contains(barcode.value)) command_barcodes.push_back(barcode);
  }
}

}  // namespace brimtrace
