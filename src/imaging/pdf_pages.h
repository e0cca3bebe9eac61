#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "imaging/grey_image.h"

namespace poppler {
class document;
}

namespace brimtrace {

// True when the job is a PDF document (its header within the first kilobyte, as readers allow).
bool looks_like_pdf(std::string_view job);

// A PDF job opened for rendering its pages. It reads the job's bytes in place, so they must
// outlive it. poppler keeps per-document state while it renders, so every thread that renders
// opens its own.
class PdfDocument {
 public:
  // Fails with a reason for the job's record: a broken or password-protected document.
  static Result<PdfDocument> open(std::string_view pdf);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int page_count() const;

  // Page `index` (from 0) at `dpi` dots per inch, each dot black or white as a printer prints it.
  // A page too large for that resolution is rendered at a lower one that fits kMaxPageDots.
  Result<GreyImage> render_page(int index, double dpi) const;

  // A letter page at 300 dpi; a larger page is rendered at a lower resolution.
  static constexpr double kMaxPageDots = 10'000'000;

 private:
  explicit PdfDocument(std::unique_ptr<poppler::document> document);
  std::unique_ptr<poppler::document> document_;
};

}  // namespace brimtrace
