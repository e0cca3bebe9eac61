#include "imaging/reader_process.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "imaging/known_pictures.h"
#include "picture_corpus.h"

namespace brimtrace {
namespace {

using Barcodes = std::vector<DecodedBarcode>;

std::string barcode_label(const std::string& value) {
  return "^XA\n^FO40,40" +
         corpus::graphic_compressed_hex(corpus::barcode(BARCODE_CODE128, value, 3, 40)) +
         "^FS\n^XZ\n";
}

ReaderProcess started() {
  Result<ReaderProcess> reader = ReaderProcess::start(reader_program_path());
  if (!reader) ADD_FAILURE() << reader.error().message();
  return std::move(*reader);
}

// Reads `job` and returns its scan; the reader must answer.
PictureScan read(ReaderProcess& reader, const std::string& job, KnownPictures& known) {
  ReaderOutcome outcome =
      reader.read(job, std::chrono::hours(1), -1, std::chrono::seconds(1), &known);
  EXPECT_EQ(outcome.end, ReaderEnd::Answered);
  return outcome.scan;
}

// A picture that one reader read is read by no other reader of the same capture, nor by one
// started after the first was killed: each gets what the others read with its next job.
TEST(ReaderProcess, APictureIsReadOnceAcrossReadersAndRestarts) {
  const std::string job = barcode_label("LOGO-1") + barcode_label("LOGO-1");
  const Barcodes found = {{"CODE_128", "LOGO-1"}, {"CODE_128", "LOGO-1"}};
  KnownPictures known;
  std::optional<ReaderProcess> first(started());
  ReaderProcess second = started();

  const PictureScan scan = read(*first, job, known);
  EXPECT_EQ(scan.barcodes, found);
  EXPECT_EQ(scan.pictures_read, 1u);
  EXPECT_GT(scan.decoder_runs, 0u);
  EXPECT_EQ(known.size(), 1u);

  struct Case {
    const char* what;
    ReaderProcess* reader;
  };
  first.reset();  // killed, as at its budget
  ReaderProcess third = started();
  for (const Case& c :
       {Case{"a reader side by side", &second}, Case{"a reader started again", &third},
        Case{"the same reader again", &second}}) {
    SCOPED_TRACE(c.what);
    const PictureScan again = read(*c.reader, job, known);
    EXPECT_EQ(again.barcodes, found);
    EXPECT_EQ(again.note, std::nullopt);
    EXPECT_EQ(again.pictures_read, 0u);
    EXPECT_EQ(again.decoder_runs, 0u);
  }
}

// A graphic is known by its data as the job writes it: a logo repeated on labels that differ in
// everything else, placed anywhere, is decoded once in a batch, and not at all in the next batch
// by another reader.
TEST(ReaderProcess, ARepeatedGraphicIsDecodedOnce) {
  const std::string logo =
      corpus::graphic_compressed_hex(corpus::barcode(BARCODE_CODE128, "LOGO-7", 3, 40));
  std::string batch;
  for (int i = 0; i < 20; ++i) {
    batch += "^XA^FO" + std::to_string(40 + 7 * i) + "," + std::to_string(40 + 3 * i) + logo +
             "^FS\n^FO40,400^A0N,30,30^FDLabel " + std::to_string(i) +
             "^FS\n^BY3^FO60,500^BCN,80,Y,N,N^FD" + std::to_string(1000 + i) + "^FS\n^XZ\n";
  }
  KnownPictures known;
  ReaderProcess first = started();
  ReaderProcess second = started();
  struct Case {
    const char* what;
    ReaderProcess* reader;
    size_t graphics_decoded;
  };
  for (const Case& c :
       {Case{"first batch", &first, 1}, Case{"next batch, other reader", &second, 0}}) {
    SCOPED_TRACE(c.what);
    const PictureScan scan = read(*c.reader, batch, known);
    EXPECT_EQ(scan.barcodes, Barcodes(20, {"CODE_128", "LOGO-7"}));
    EXPECT_EQ(scan.graphics_decoded, c.graphics_decoded);
    EXPECT_EQ(scan.pictures_read, c.graphics_decoded);
  }
}

// Capture's store is bounded: once it starts again empty, the readers forget too, so what a
// reader knows never outgrows what capture keeps.
TEST(ReaderProcess, ReadersForgetWhatCapturesStoreDropped) {
  KnownPictures known(1);
  ReaderProcess reader = started();
  ReaderProcess other = started();
  const std::string a = barcode_label("A-1");
  const std::string b = barcode_label("B-2");
  EXPECT_EQ(read(reader, a, known).pictures_read, 1u);
  EXPECT_EQ(read(other, b, known).pictures_read, 1u);  // the store starts again with B only
  EXPECT_EQ(known.size(), 1u);
  const PictureScan scan = read(reader, a, known);
  EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "A-1"}}));
  EXPECT_EQ(scan.pictures_read, 1u);
  EXPECT_EQ(read(reader, b, known).pictures_read, 1u);  // A pushed B out again
}

// Closed in as it is, the reader still reads what it is handed: a PDF (poppler and its
// configuration) and ZPL pictures.
TEST(ReaderProcess, ReadsPdfPagesAndLabelsWithinItsLimits) {
  const corpus::Dots dots = corpus::barcode(BARCODE_CODE128, "PDF-1", 3, 40);
  const std::string page = corpus::pdf({{corpus::on_page(dots, 36, 36, false)}});
  KnownPictures known;
  ReaderProcess reader = started();
  EXPECT_EQ(read(reader, page, known).barcodes, (Barcodes{{"CODE_128", "PDF-1"}}));
  EXPECT_EQ(read(reader, barcode_label("ZPL-1"), known).barcodes,
            (Barcodes{{"CODE_128", "ZPL-1"}}));
}

// A job reaches the reader in the memory the two share, or through the socket when it does not
// fit there; one after the other, each is read whole, and a shorter job never shows the end of a
// longer one before it.
TEST(ReaderProcess, ReadsJobsOfEverySizeOneAfterTheOther) {
  const std::string beyond_shared =
      "^XA^FX" + std::string(kSharedJobMemory, 'c') + "^FS^XZ\n" + barcode_label("LARGE-1");
  const std::string filling_shared =
      barcode_label("FULL-1") + "^XA^FX" + std::string(kSharedJobMemory - 5000, 'c') + "^FS^XZ\n";
  ASSERT_LE(filling_shared.size(), kSharedJobMemory);
  struct Case {
    const char* what;
    std::string job;
    Barcodes found;
  };
  const Case cases[] = {
      {"small", barcode_label("SMALL-1"), {{"CODE_128", "SMALL-1"}}},
      {"too large to share", beyond_shared, {{"CODE_128", "LARGE-1"}}},
      {"filling the shared memory", filling_shared, {{"CODE_128", "FULL-1"}}},
      {"small after a large one", barcode_label("SMALL-2"), {{"CODE_128", "SMALL-2"}}},
      {"empty", "", {}},
  };
  KnownPictures known;
  ReaderProcess reader = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(reader, c.job, known).barcodes, c.found);
  }
}

// Once it has started, the reader runs under its system call filter and can gain no privileges.
TEST(ReaderProcess, RunsFilteredWithoutNewPrivileges) {
  KnownPictures known;
  ReaderProcess reader = started();
  read(reader, barcode_label("A-1"), known);
  std::ifstream status("/proc/" + std::to_string(reader.pid()) + "/status");
  std::string line;
  std::vector<std::string> found;
  while (std::getline(status, line)) {
    if (line.starts_with("Seccomp:") || line.starts_with("NoNewPrivs:")) found.push_back(line);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"NoNewPrivs:\t1", "Seccomp:\t2"}));
}

}  // namespace
}  // namespace brimtrace
