#include "imaging/pdf_pages.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/log.h"

namespace brimtrace {
namespace {

// poppler writes its complaints about broken documents to standard error by itself; they go to
// our log at debug level instead, since the job's record already says what failed.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { log_debug("poppler: " + message); }, nullptr);
  });
}

}  // namespace

bool looks_like_pdf(std::string_view job) {
  return job.substr(0, 1024).find("%PDF-") != std::string_view::npos;
}

PdfDocument::PdfDocument(std::unique_ptr<poppler::document> document)
    : document_(std::move(document)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

Result<PdfDocument> PdfDocument::open(std::string_view pdf) {
  route_poppler_messages();
  if (pdf.size() > static_cast<size_t>(INT_MAX)) return fail("PDF is too large to read");
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!document) return fail("PDF could not be read");
  if (document->is_locked()) return fail("PDF is password-protected");
  return PdfDocument(std::move(document));
}

int PdfDocument::page_count() const { return document_->pages(); }

Result<GreyImage> PdfDocument::render_page(int index, double dpi) const {
  const std::unique_ptr<poppler::page> page(document_->create_page(index));
  if (!page) return fail("PDF page " + std::to_string(index + 1) + " could not be read");
  const poppler::rectf box = page->page_rect();
  const double dots = box.width() / 72.0 * dpi * (box.height() / 72.0 * dpi);
  if (dots > kMaxPageDots) dpi *= std::sqrt(kMaxPageDots / dots);

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  // Without smoothing, poppler widens every filled shape to whole dots, which turns bars of two
  // dots into three and the spaces between them into one. Smoothed, each edge dot shows how
  // much of it is covered; a label printer prints each dot black or white, so the page is read
  // as it prints: every dot at least half covered is black.
  renderer.set_render_hints(poppler::page_renderer::antialiasing);
  const poppler::image rendered = renderer.render_page(page.get(), dpi, dpi);
  if (!rendered.is_valid() || rendered.format() != poppler::image::format_gray8) {
    return fail("PDF page " + std::to_string(index + 1) + " could not be rendered");
  }
  GreyImage image;
  image.width = rendered.width();
  image.height = rendered.height();
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    const auto* source = reinterpret_cast<const uint8_t*>(rendered.const_data()) +
                         static_cast<size_t>(y) * rendered.bytes_per_row();
    std::transform(source, source + image.width, image.row(y),
                   [](uint8_t v) { return v < 128 ? GreyImage::kBlack : GreyImage::kWhite; });
  }
  return image;
}

}  // namespace brimtrace
