// Reading barcodes from pictures: one 203 dpi 4 x 6 in label drawn from ZPL graphics or boxes,
// one PDF page, and the cost that picture reading adds to a batch of 1,000 ordinary labels
// (command barcodes and one small logo graphic each) next to extraction alone.
#include <benchmark/benchmark.h>
#include <zint.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/picture_scan.h"
#include "picture_corpus.h"
#include "zpl/extract_barcodes.h"

namespace {

using namespace brimtrace;

// A shipping label whose barcodes are pictures: a frame over the whole label (so the whole
// 812 x 1218 canvas is read), a Code 128 and a Data Matrix.
std::string picture_label(bool as_boxes) {
  const corpus::Dots code128 = corpus::barcode(BARCODE_CODE128, "1Z680RA4DL08720000", 3, 40);
  const corpus::Dots matrix = corpus::barcode(BARCODE_DATAMATRIX, "JJD0146000064123", 5);
  std::string label = "^XA^PW812^LL1218^FO20,20^GB772,1178,4^FS\n";
  label += "^FO40,60^A0N,40,40^FDShip to: Grace Hopper^FS\n";
  label += as_boxes ? corpus::boxes(code128, 60, 300)
                    : "^FO60,300" + corpus::graphic_z64(code128) + "^FS\n";
  label += "^FO500,800" + corpus::graphic_compressed_hex(matrix) + "^FS\n^XZ\n";
  return label;
}

std::string pdf_pages(int count) {
  std::vector<std::vector<corpus::PagePicture>> pages;
  for (int i = 0; i < count; ++i) {
    corpus::PagePicture code128{
        corpus::barcode(BARCODE_CODE128, "PAGE-" + std::to_string(i), 3, 40)};
    code128.x = 30;
    code128.y = 100;
    corpus::PagePicture qr{corpus::barcode(BARCODE_QRCODE, "https://track.example.test/1", 4)};
    qr.x = 150;
    qr.y = 250;
    qr.as_image = true;
    pages.push_back({code128, qr});
  }
  return corpus::pdf(pages, 288, 432);  // 4 x 6 in
}

void BM_LabelWithGraphics(benchmark::State& state) {
  const std::string job = picture_label(false);
  PictureOptions options;
  options.workers = 1;
  for (auto _ : state) {
    const PictureScan scan = read_picture_barcodes(job, options);
    if (scan.barcodes.size() != 2) state.SkipWithError("barcodes not read");
  }
  state.SetLabel("812x1218 label, :Z64: Code 128 + hex Data Matrix");
}
BENCHMARK(BM_LabelWithGraphics)->Unit(benchmark::kMillisecond)->UseRealTime();

// The goal for an ordinary label: one ^GFA Code 128 on a 4 x 6 in label, read in 1 ms.
void BM_LabelWithOneCode128(benchmark::State& state) {
  const std::string job =
      "^XA^PW812^LL1218^FO40,60^A0N,40,40^FDShip to: Grace Hopper^FS\n^FO60,300" +
      corpus::graphic_compressed_hex(
          corpus::barcode(BARCODE_CODE128, "1Z680RA4DL08720000", 3, 40)) +
      "^FS\n^XZ\n";
  PictureOptions options;
  options.workers = 1;
  for (auto _ : state) {
    const PictureScan scan = read_picture_barcodes(job, options);
    if (scan.barcodes.size() != 1) state.SkipWithError("barcode not read");
  }
  state.SetLabel("812x1218 label, one ^GFA Code 128");
}
BENCHMARK(BM_LabelWithOneCode128)->Unit(benchmark::kMillisecond);

void BM_LabelWithBoxes(benchmark::State& state) {
  const std::string job = picture_label(true);
  PictureOptions options;
  options.workers = 1;
  for (auto _ : state) {
    const PictureScan scan = read_picture_barcodes(job, options);
    if (scan.barcodes.size() != 2) state.SkipWithError("barcodes not read");
  }
  state.SetLabel("812x1218 label, Code 128 as ^GB boxes + Data Matrix");
}
BENCHMARK(BM_LabelWithBoxes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pages per second with `workers` threads; one page per iteration on average.
void BM_PdfPage(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string job = pdf_pages(pages);
  PictureOptions options;
  options.workers = static_cast<unsigned>(state.range(1));
  options.budget = std::chrono::hours(1);
  for (auto _ : state) {
    const PictureScan scan = read_picture_barcodes(job, options);
    if (scan.barcodes.size() != static_cast<size_t>(2 * pages)) {
      state.SkipWithError("barcodes not read");
    }
  }
  state.SetItemsProcessed(state.iterations() * pages);
  state.SetLabel("4x6 in page at 203 dpi, vector Code 128 + image QR");
}
BENCHMARK(BM_PdfPage)
    ->Args({1, 1})
    ->Args({20, 1})
    ->Args({20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1,000 labels as label software prints them: address text, command barcodes and one small
// logo (a 96 x 48 dot graphic without a barcode).
std::vector<std::string> logo_batch() {
  std::mt19937 rng(20261214);
  std::string logo;
  for (int i = 0; i < 12 * 48; ++i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    logo += kHex[std::uniform_int_distribution(0, 15)(rng)];
    logo += kHex[std::uniform_int_distribution(0, 15)(rng)];
  }
  std::vector<std::string> batch;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(100000000 + i);
    batch.push_back("^XA^PW812^LL1218\n^FO40,40^GFA,576,576,12," + logo +
                    "^FS\n^FO40,200^A0N,40,40^FDShip to: Ada Lovelace^FS\n"
                    "^BY3^FO60,380^BCN,120,Y,N,N^FD>;" +
                    n + "^FS\n^FO60,560^BQN,2,6^FDQA,https://track.example.test/p/" + n +
                    "^FS\n^XZ\n");
  }
  return batch;
}

void BM_BatchExtractionOnly(benchmark::State& state) {
  const std::vector<std::string> batch = logo_batch();
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& job : batch) found += extract_barcodes(job).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("1,000 labels with a logo: commands only");
}
BENCHMARK(BM_BatchExtractionOnly)->Unit(benchmark::kMillisecond);

void BM_BatchWithPictureReading(benchmark::State& state) {
  const std::vector<std::string> batch = logo_batch();
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& job : batch) {
      std::vector<DecodedBarcode> barcodes = extract_barcodes(job);
      append_picture_barcodes(barcodes, read_picture_barcodes(job).barcodes);
      found += barcodes.size();
    }
    if (found != 2000) state.SkipWithError("unexpected barcodes");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("1,000 labels with a logo: commands + pictures");
}
BENCHMARK(BM_BatchWithPictureReading)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, with the reader's cache kept from job to job as the picture reader keeps it: the
// logo is read once. Anchors: the two benchmarks above, in the same run.
void BM_BatchWithPictureReadingCached(benchmark::State& state) {
  const std::vector<std::string> batch = logo_batch();
  for (auto _ : state) {
    PictureOptions options;
    options.workers = 1;
    options.cache = std::make_shared<PictureCache>();
    size_t found = 0;
    for (const std::string& job : batch) {
      std::vector<DecodedBarcode> barcodes = extract_barcodes(job);
      append_picture_barcodes(barcodes, read_picture_barcodes(job, options).barcodes);
      found += barcodes.size();
    }
    if (found != 2000) state.SkipWithError("unexpected barcodes");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel("1,000 labels with the same logo: commands + pictures, read once");
}
BENCHMARK(BM_BatchWithPictureReadingCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a job without pictures pays: the quick test over a large ZPL job.
void BM_NoPicturesQuickTest(benchmark::State& state) {
  std::string job;
  while (job.size() < (4 << 20)) {
    job += "^XA^FO40,200^A0N,40,40^FDShip to: Ada Lovelace^FS^BCN,120^FD12345678^FS^XZ\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_picture_barcodes(job));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(job.size()));
}
BENCHMARK(BM_NoPicturesQuickTest)->Unit(benchmark::kMillisecond);

}  // namespace
