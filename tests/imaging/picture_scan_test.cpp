/*
 * Checks the whole path from a print job, ZPL or PDF, to the barcodes in its pictures. The tests
 * build jobs with the corpus helpers, pass them to read_picture_barcodes and compare the barcodes,
 * in job order, and the note, which is empty unless something was left unread. PictureOptions
 * supplies the budget, clock, worker count, stop token and cache, so the tests about limits run
 * without real waiting. A shared PictureCache counts the pictures read, which shows work that the
 * barcodes alone would not.
 */
#include "imaging/picture_scan.h"

#include <gtest/gtest.h>
#include <zint.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "picture_corpus.h"

namespace brimtrace {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodedBarcode and outside the unnamed one below. PrintToString quotes and escapes the value,
// which makes odd characters visible in a failure.
void PrintTo(const DecodedBarcode& barcode, std::ostream* out) {
  *out << barcode.format << ' ' << ::testing::PrintToString(barcode.value);
}

namespace {

using Barcodes = std::vector<DecodedBarcode>;
using corpus::Dots;

// Options whose budget never runs out in a test, however slow the machine: only the budget
// tests measure it, on a clock of their own.
PictureOptions patient() {
  PictureOptions options;
  options.budget = std::chrono::hours(1);
  return options;
}

std::string label(const std::string& body) { return "^XA\n" + body + "^XZ\n"; }

// Closes the field itself, so `field` comes without ^FS: at(10, 20, "^GB5,5") gives
// ^FO10,20^GB5,5^FS and a line break.
std::string at(int x, int y, const std::string& field) {
  return "^FO" + std::to_string(x) + "," + std::to_string(y) + field + "^FS\n";
}

const Dots& tracking_barcode() {
  static const Dots dots = corpus::barcode(BARCODE_CODE128, "1Z680RA4DL08720000", 3, 40);
  return dots;
}

TEST(PictureScan, EverySymbologyAsAGraphic) {
  struct Case {
    int symbology;
    std::string data;
    DecodedBarcode expected;
  };
  // The expected format is the reader's name for it, which can depend on the data:
  // BARCODE_EANX_CHK gives EAN_8 for eight digits and EAN_13 for thirteen.
  const Case cases[] = {
      {BARCODE_C25INTER, "12345678", {"ITF", "12345678"}},
      {BARCODE_CODE39, "BRIM-39", {"CODE_39", "BRIM-39"}},
      {BARCODE_PDF417, "PDF417 on a label", {"PDF_417", "PDF417 on a label"}},
      {BARCODE_EANX_CHK, "96385074", {"EAN_8", "96385074"}},
      {BARCODE_UPCE_CHK, "01234565", {"UPC_E", "01234565"}},
      {BARCODE_CODE93, "CODE-93", {"CODE_93", "CODE-93"}},
      {BARCODE_CODE128, "1Z680RA4DL08720000", {"CODE_128", "1Z680RA4DL08720000"}},
      {BARCODE_EANX_CHK, "5901234123457", {"EAN_13", "5901234123457"}},
      {BARCODE_QRCODE,
       "https://brimtrace.test/p?id=7",
       {"QR_CODE", "https://brimtrace.test/p?id=7"}},
      {BARCODE_UPCA_CHK, "012345678905", {"UPC_A", "012345678905"}},
      {BARCODE_DATAMATRIX, "DM 4711", {"DATA_MATRIX", "DM 4711"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.format);
    const Dots dots = corpus::barcode(c.symbology, c.data, 3);
    const PictureScan scan =
        read_picture_barcodes(label(at(100, 100, corpus::graphic_compressed_hex(dots))), patient());
    EXPECT_EQ(scan.barcodes, Barcodes{c.expected});
    EXPECT_EQ(scan.note, std::nullopt);
  }
}

TEST(PictureScan, EveryGraphicForm) {
  const Dots& dots = tracking_barcode();
  const std::pair<const char*, std::string> forms[] = {
      {"ASCII hex", corpus::graphic_hex(dots)},
      {"compressed ASCII hex", corpus::graphic_compressed_hex(dots)},
      {":B64:", corpus::graphic_b64(dots)},
      {":Z64:", corpus::graphic_z64(dots)},
      {"binary", corpus::graphic_binary(dots)},
      {"stored with ~DG, recalled with ^XG",
       "~DGR:TRACK.GRF," + std::to_string(corpus::packed(dots).size()) + "," +
           std::to_string(corpus::row_bytes(dots)) + "," + corpus::hex_data(dots) +
           "^XA^FO50,50^XGR:TRACK.GRF,1,1^FS^XZ"},
  };
  for (const auto& [name, graphic] : forms) {
    SCOPED_TRACE(name);
    // The ~DG form is already a whole job with its own ^XA and ^XZ; the others are bare fields
    // that still need a position and a label.
    const std::string job = graphic.starts_with("~DG") ? graphic : label(at(50, 50, graphic));
    const PictureScan scan = read_picture_barcodes(job, patient());
    EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "1Z680RA4DL08720000"}}));
    EXPECT_EQ(scan.note, std::nullopt);
  }
}

TEST(PictureScan, BarcodesDrawnWithBoxes) {
  // No graphic field is used: the bars are separate boxes that show a barcode only when drawn
  // together. The frame around both and the text field must add nothing to the result.
  const Dots upright = corpus::barcode(BARCODE_CODE128, "JJD014600006412345", 3, 40);
  const Dots sideways = corpus::rotated(corpus::barcode(BARCODE_CODE39, "SIDEWAYS", 3, 30));
  const std::string job =
      label("^FO20,20^GB772,1178,4^FS\n" +  // the label's frame
            corpus::boxes(upright, 60, 100) + "^FO60,400^A0N,40,40^FDJJD014600006412345^FS\n" +
            corpus::boxes(sideways, 300, 500));
  const PictureScan scan = read_picture_barcodes(job, patient());
  EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "JJD014600006412345"}, {"CODE_39", "SIDEWAYS"}}));
  EXPECT_EQ(scan.note, std::nullopt);
}

TEST(PictureScan, LabelsInJobOrderWithAReversedBarcode) {
  const Dots first = corpus::barcode(BARCODE_CODE128, "FIRST-LABEL", 2, 40);
  const Dots second = corpus::barcode(BARCODE_QRCODE, "SECOND LABEL", 4);
  // Drawn reversed: the box is 40 dots higher than the barcode with a border of the barcode's
  // height, so for 40 dots it is 80 high with a border of 40 and comes out solid. The graphic
  // starts at 60, 20 dots inside the box that starts at 40, and ^FR turns it white on black with a
  // dark margin around it.
  const Dots third = corpus::barcode(BARCODE_CODE128, "WHITE ON BLACK", 2, 40);
  const std::string job =
      label(at(10, 10, corpus::graphic_z64(first))) + label("^FO0,0^FDno pictures^FS") +
      label(at(100, 600, corpus::graphic_hex(second))) +
      label(at(40, 40,
               "^GB" + std::to_string(third.width + 40) + "," + std::to_string(third.height + 40) +
                   "," + std::to_string(third.height)) +
            "^FO60,60^FR" + corpus::graphic_b64(third) + "^FS");
  // With three workers the labels may finish in a different order; the result must still follow
  // the job.
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    PictureOptions options = patient();
    options.workers = workers;
    const PictureScan scan = read_picture_barcodes(job, options);
    EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "FIRST-LABEL"},
                                       {"QR_CODE", "SECOND LABEL"},
                                       {"CODE_128", "WHITE ON BLACK"}}));
  }
}

// zxing-cpp 1.4 aborts the process when it compares two linear results of the same text, as
// it does for a label that prints one barcode twice; both must be read, and the process live.
TEST(PictureScan, SameBarcodeTwiceOnALabel) {
  const std::string graphic = corpus::graphic_hex(tracking_barcode());
  const std::string job =
      label(at(50, 100, graphic) + at(50, 700, graphic) + at(600, 400, "^GB100,100,100"));
  EXPECT_EQ(read_picture_barcodes(job, patient()).barcodes,
            (Barcodes{{"CODE_128", "1Z680RA4DL08720000"}, {"CODE_128", "1Z680RA4DL08720000"}}));
}

TEST(PictureScan, PicturesTooSmallForABarcodeAreNotRead) {
  // A linear barcode 19 dots high cannot be a barcode; at 20 dots it is one.
  const std::string low =
      label(at(10, 10, corpus::graphic_hex(corpus::barcode(BARCODE_CODE128, "LOW", 1, 19))));
  const std::string tall =
      label(at(10, 10, corpus::graphic_hex(corpus::barcode(BARCODE_CODE128, "LOW", 1, 20))));
  EXPECT_EQ(read_picture_barcodes(low, patient()).barcodes, Barcodes{});
  EXPECT_EQ(read_picture_barcodes(tall, patient()).barcodes, (Barcodes{{"CODE_128", "LOW"}}));
}

TEST(PictureScan, DamagedGraphicsBecomeTheNote) {
  const Dots& dots = tracking_barcode();
  std::string damaged = corpus::graphic_z64(dots);
  // Forty characters on from the start of :Z64: is 35 into the base64 text. Swapping A and B there
  // keeps it valid base64, so the CRC check is what reports the damage.
  const size_t middle = damaged.find(":Z64:") + 40;
  damaged[middle] = damaged[middle] == 'A' ? 'B' : 'A';
  // The third label's QUJD has a matching CRC but is no zlib stream, so it fails one step later
  // than the first. The label between them must still be read, and the note joins both problems in
  // job order.
  const std::string job =
      label(at(50, 50, damaged)) +
      label(
          at(50, 50, corpus::graphic_hex(corpus::barcode(BARCODE_CODE128, "STILL READ", 3, 40)))) +
      label(at(50, 50, "^GFA,10,10,2,:Z64:QUJD:" + corpus::crc_text("QUJD")));
  const PictureScan scan = read_picture_barcodes(job, patient());
  EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "STILL READ"}}));
  EXPECT_EQ(scan.note,
            "label 1: :Z64: graphic data fails its CRC check; "
            "label 3: :Z64: graphic has corrupt compressed data");
}

// One picture gives at most 32 barcodes, and a picture showing more says so.
TEST(PictureScan, APictureWithMoreBarcodesThanTakenSaysSo) {
  const auto grid = [](int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) {
      // Starting at 100 keeps the texts equally long, D100 to D139. Six go in a row, 130 dots
      // apart, so i = 7 lands at 150,150.
      const Dots dots = corpus::barcode(BARCODE_DATAMATRIX, "D" + std::to_string(100 + i), 4);
      fields += at(20 + (i % 6) * 130, 20 + (i / 6) * 130, corpus::graphic_hex(dots));
    }
    return label(fields);
  };
  // Exactly 32 is within the limit and leaves no note; 40 is 8 too many.
  const PictureScan full = read_picture_barcodes(grid(32), patient());
  EXPECT_EQ(full.barcodes.size(), 32u);
  EXPECT_EQ(full.note, std::nullopt);
  const PictureScan over = read_picture_barcodes(grid(40), patient());
  EXPECT_EQ(over.barcodes.size(), 32u);
  EXPECT_EQ(over.note, "label 1: more than 32 barcodes in one picture: the first 32 read");
}

TEST(PictureScan, MalformedCommandsAreSkipped) {
  using namespace std::string_literals;
  // Commands that are cut short, have zero bytes per row or hold numbers out of range yield no
  // barcode and no note; only a graphic that is too large gets one. 4194305 is one byte over the
  // limit, and 2147483648 is one more than a signed 32-bit number holds.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"^XA^GFA^XZ", std::nullopt},
      {"^XA^FO0,0^GFA,1,1,1^XZ", std::nullopt},
      {"^XA^FO0,0^GFB,99999,8,1,\x01\xFF"s, std::nullopt},
      {"^XA^FO0,0^GFA,100,100,0,FF^FS^XZ", std::nullopt},
      {"^XA^FO0,0^GFA,4194305,4194305,1,FF^FS^XZ",
       "label 1: graphic of 4194305 bytes is too large"},
      // The size the job declared, not the one it was bounded to.
      {"^XA^FO0,0^GFA,2147483648,2147483648,1,FF^FS^XZ",
       "label 1: graphic of 2147483648 bytes is too large"},
      {"^XA^FO-500,-500^GB100000,100000,100000^FS^XZ", std::nullopt},
      {"^XA^FO99999999999999999999,5^GB50,50,50^FS^XZ", std::nullopt},
      {"^XA^PW-5^LL0^FO0,0^GB50,50,50^FS^XZ", std::nullopt},
      {"~DGR:X.GRF,2,1,FFFF^XA^FO0,0^XGR:X.GRF,99,99^FS^XZ", std::nullopt},
      {"~DG^XA^XG^IM^XZ", std::nullopt},
      {"^XA^FO0,0^GB", std::nullopt},
  };
  for (const auto& [job, note] : cases) {
    SCOPED_TRACE(job);
    const PictureScan scan = read_picture_barcodes(job, patient());
    EXPECT_EQ(scan.barcodes, Barcodes{});
    EXPECT_EQ(scan.note, note);
  }
}

TEST(PictureScan, JobsWithoutPicturesReturnAtOnce) {
  for (const std::string job : {"", "^XA^FO50,50^BCN,100^FD12345^FS^XZ", "plain text"}) {
    SCOPED_TRACE(job);
    EXPECT_FALSE(has_pictures(job));
    // A plain int will do, because the job must return before anything reads the clock. The budget
    // starts with such a read, so zero reads mean that picture reading never began.
    int clock_reads = 0;
    PictureOptions options;
    options.now = [&] {
      ++clock_reads;
      return std::chrono::steady_clock::now();
    };
    const PictureScan scan = read_picture_barcodes(job, options);
    EXPECT_EQ(scan.barcodes, Barcodes{});
    EXPECT_EQ(scan.note, std::nullopt);
    EXPECT_EQ(clock_reads, 0);
  }
}

TEST(PictureScan, PdfPagesWithVectorAndImageBarcodes) {
  // The last argument of on_page picks an embedded image over vector drawing. The empty second
  // page adds neither a barcode nor a note, and the results follow the pages.
  const std::string pdf = corpus::pdf({
      {corpus::on_page(corpus::barcode(BARCODE_CODE128, "VECTOR-128", 3, 40), 20, 20, false),
       corpus::on_page(corpus::barcode(BARCODE_QRCODE, "vector qr", 4), 20, 200, false)},
      {},
      {corpus::on_page(corpus::rotated(corpus::barcode(BARCODE_CODE128, "IMAGE-SIDEWAYS", 3, 40)),
                       40, 40, true),
       corpus::on_page(corpus::barcode(BARCODE_DATAMATRIX, "image dm", 5), 180, 300, true)},
  });
  ASSERT_TRUE(has_pictures(pdf));
  const PictureScan scan = read_picture_barcodes(pdf, patient());
  EXPECT_EQ(scan.barcodes, (Barcodes{{"CODE_128", "VECTOR-128"},
                                     {"QR_CODE", "vector qr"},
                                     {"CODE_128", "IMAGE-SIDEWAYS"},
                                     {"DATA_MATRIX", "image dm"}}));
  EXPECT_EQ(scan.note, std::nullopt);
}

TEST(PictureScan, PdfAtThePrintersResolution) {
  // Modules of one dot at 300 dpi: at 203 dpi they would fall between dots.
  corpus::PagePicture picture =
      corpus::on_page(corpus::barcode(BARCODE_CODE128, "FINE-300", 2, 40), 20, 20, true);
  // PDF lengths are in points, 72 to the inch, so one picture dot becomes 72 / 300 = 0.24 points
  // and is exactly one pixel wide when the page is drawn at 300 dpi. At 203 dpi it would cover
  // about 0.68 of a pixel.
  picture.dot_size = 72.0 / 300;
  const std::string pdf = corpus::pdf({{picture}});
  PictureOptions options = patient();
  options.pdf_dpi = 300;
  EXPECT_EQ(read_picture_barcodes(pdf, options).barcodes, (Barcodes{{"CODE_128", "FINE-300"}}));
}

TEST(PictureScan, BrokenPdfBecomesTheNote) {
  const std::string pdf = corpus::pdf({{}});
  // Both still begin like a PDF, so they are taken for one; the second loses its tail, where a PDF
  // keeps its cross-reference table.
  const std::string cases[] = {
      "%PDF-1.5\nnot a document at all",
      pdf.substr(0, pdf.size() / 3),
  };
  for (const std::string& job : cases) {
    const PictureScan scan = read_picture_barcodes(job, patient());
    EXPECT_EQ(scan.barcodes, Barcodes{});
    EXPECT_EQ(scan.note, "PDF could not be read");
  }
}

// A PDF of `pages` pages, each with one Code 128 "PAGE-<n>".
std::string numbered_pages(int pages) {
  std::vector<std::vector<corpus::PagePicture>> content;
  for (int i = 1; i <= pages; ++i) {
    content.push_back({corpus::on_page(
        corpus::barcode(BARCODE_CODE128, "PAGE-" + std::to_string(i), 2, 30), 20, 20, false)});
  }
  return corpus::pdf(content, 216, 144);
}

Barcodes numbered_barcodes(int first, int last) {
  Barcodes out;
  for (int i = first; i <= last; ++i) out.push_back({"CODE_128", "PAGE-" + std::to_string(i)});
  return out;
}

TEST(PictureScan, LongPdfStopsAtThePageLimit) {
  const std::string pdf = numbered_pages(50);
  // patient() leaves the page limit as the one thing that can end this scan early; pages 21 to 50
  // stay unread.
  const PictureScan scan = read_picture_barcodes(pdf, patient());
  EXPECT_EQ(scan.barcodes, numbered_barcodes(1, 20));
  EXPECT_EQ(scan.note, "picture reading stopped after 20 pages");
}

TEST(PictureScan, BudgetKeepsWhatWasFound) {
  const std::string pdf = numbered_pages(50);
  // A clock that moves one second each time it is read: the start, then one read before each
  // page a worker takes. With 4 s, pages 1 to 3 are taken, whichever worker takes them.
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    // Atomic because several workers may read the clock at once; each read still gets its own
    // second.
    std::atomic<int> reads{0};
    PictureOptions options;
    options.budget = std::chrono::seconds(4);
    options.workers = workers;
    options.now = [&] {
      // fetch_add returns the old count, so the start is 0 and the pages see 1, 2 and 3; the read
      // that gives 4 has used up the budget, and later reads by other workers are past it as well.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(reads.fetch_add(1)));
    };
    const PictureScan scan = read_picture_barcodes(pdf, options);
    EXPECT_EQ(scan.barcodes, numbered_barcodes(1, 3));
    EXPECT_EQ(scan.note, "picture reading stopped after 4 s");
  }

  // The default budget, spent before the first page; and one given in milliseconds.
  const std::pair<std::chrono::milliseconds, std::string> budgets[] = {
      {PictureOptions{}.budget, "picture reading stopped after 2 s"},
      {std::chrono::milliseconds(1250), "picture reading stopped after 1.25 s"},
  };
  for (const auto& [budget, note] : budgets) {
    PictureOptions spent;
    spent.budget = budget;
    std::atomic<int> reads{0};
    spent.now = [&] {
      // Three seconds a read: the start is 0 and the first check sees 3, beyond both 2 s and 1.25
      // s, so no page is taken.
      return std::chrono::steady_clock::time_point(std::chrono::seconds(3 * reads.fetch_add(1)));
    };
    const PictureScan scan = read_picture_barcodes(pdf, spent);
    EXPECT_EQ(scan.barcodes, Barcodes{});
    EXPECT_EQ(scan.note, note);
  }
}

TEST(PictureScan, StopEndsReadingBetweenPictures) {
  std::stop_source stop;
  // Requested before the scan starts, so the outcome doesn't depend on timing: no page is taken,
  // and the note differs from the one for a spent budget.
  stop.request_stop();
  PictureOptions options = patient();
  options.stop = stop.get_token();
  const PictureScan scan = read_picture_barcodes(numbered_pages(3), options);
  EXPECT_EQ(scan.barcodes, Barcodes{});
  EXPECT_EQ(scan.note, "picture reading was stopped");
}

TEST(PictureScan, PictureBarcodesAfterCommandBarcodesWithoutTheirValues) {
  Barcodes barcodes = {{"CODE_128", "1Z999"}, {"QR_CODE", "https://x.test"}};
  // Only the value counts in the comparison: the CODE_39 entry goes although its format differs
  // from the QR_CODE one. It is made against the barcodes present before the call, so the two NEW
  // entries don't cancel each other.
  append_picture_barcodes(barcodes, {{"CODE_128", "1Z999"},
                                     {"DATA_MATRIX", "NEW"},
                                     {"CODE_39", "https://x.test"},
                                     {"DATA_MATRIX", "NEW"}});
  EXPECT_EQ(barcodes, (Barcodes{{"CODE_128", "1Z999"},
                                {"QR_CODE", "https://x.test"},
                                {"DATA_MATRIX", "NEW"},
                                {"DATA_MATRIX", "NEW"}}));
}

// A 96 x 48 logo of noise: no barcode in it, and dots that change from line to line.
std::string noise_logo(unsigned seed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::mt19937 rng(seed);
  std::string hex;
  // 96 dots are 12 bytes, and 12 bytes by 48 rows are 576, two digits each: 1152 digits. The
  // standard fixes the numbers mt19937 gives for a seed, so the logo is the same on every
  // platform.
  for (int i = 0; i < 2 * 12 * 48; ++i) hex += kHex[rng() % 16];
  return "^GFA,576,576,12," + hex;
}

// A label is read where a barcode can be: each graphic on its own bitmap, never a logo or a
// layout of frames and rules that shows no barcode structure.
TEST(PictureScan, OnlyWhereABarcodeCanBe) {
  const std::string barcode = at(60, 700, corpus::graphic_hex(tracking_barcode()));
  const std::string layout =
      "^FO20,20^GB772,1178,4^FS^FO20,300^GB772,0,3^FS^FO400,300^GB0,400,3^FS"
      "^FO600,40^GB120,120,120^FS\n";
  PictureOptions options = patient();
  options.cache = std::make_shared<PictureCache>();
  // The barcode by itself sets the measure: the cases below compare their decoder runs with this
  // count instead of stating a number. It must be above zero, or the comparison would prove
  // nothing.
  const PictureScan alone = read_picture_barcodes(label(barcode), options);
  ASSERT_EQ(alone.barcodes, (Barcodes{{"CODE_128", "1Z680RA4DL08720000"}}));
  ASSERT_GT(alone.decoder_runs, 0u);

  struct Case {
    std::string name;
    std::string job;
    Barcodes barcodes;
    size_t decoder_runs;
    size_t pictures_drawn;
  };
  // The noise logo is drawn, then dismissed before the decoder runs; frames and rules aren't even
  // drawn. In the last case logo and barcode make 2 drawn pictures, but the decoder runs no more
  // often than for the barcode alone.
  const Case cases[] = {
      {"noise logo", label(at(40, 40, noise_logo(1))), {}, 0, 1},
      {"frames, rules and a filled box", label(layout), {}, 0, 0},
      {"logo, layout and barcode", label(at(40, 40, noise_logo(2)) + layout + barcode),
       alone.barcodes, alone.decoder_runs, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case: the old one already knows the barcode from the scan above, and
    // its count would carry on.
    options.cache = std::make_shared<PictureCache>();
    const PictureScan scan = read_picture_barcodes(c.job, options);
    EXPECT_EQ(scan.barcodes, c.barcodes);
    EXPECT_EQ(scan.note, std::nullopt);
    EXPECT_EQ(scan.decoder_runs, c.decoder_runs);
    EXPECT_EQ(options.cache->reads(), c.pictures_drawn);
  }
}

// A batch printing the same logo on every label reads it once; a different picture, and one
// that could not be decoded, are each read once too, and every label still reports its own.
TEST(PictureScan, EachDistinctPictureIsReadOnce) {
  const std::string logo = at(40, 40, corpus::graphic_compressed_hex(tracking_barcode()));
  std::string damaged = corpus::graphic_z64(tracking_barcode());
  const size_t data = damaged.find(":Z64:") + 40;
  damaged[data] = damaged[data] == 'A' ? 'B' : 'A';
  std::string job;
  for (int i = 0; i < 50; ++i) job += label(logo);
  job += label(at(40, 40, corpus::graphic_z64(corpus::barcode(BARCODE_CODE128, "OTHER", 3, 40))));
  // These become labels 52 and 53, after 50 with the logo and one with OTHER; the note has to
  // cover both although the damaged picture is read once.
  job += label(at(40, 40, damaged)) + label(at(40, 40, damaged));

  PictureOptions options = patient();
  options.cache = std::make_shared<PictureCache>();
  // One at a time, as in the reader: readers side by side may each meet a picture first.
  options.workers = 1;
  const PictureScan scan = read_picture_barcodes(job, options);
  // Three distinct pictures: the tracking barcode, OTHER and the damaged one. 50 + 1 labels give a
  // barcode, hence 51 entries, with OTHER at index 50.
  EXPECT_EQ(options.cache->reads(), 3u);
  ASSERT_EQ(scan.barcodes.size(), 51u);
  EXPECT_EQ(scan.barcodes[0], (DecodedBarcode{"CODE_128", "1Z680RA4DL08720000"}));
  EXPECT_EQ(scan.barcodes[49], scan.barcodes[0]);
  EXPECT_EQ(scan.barcodes[50], (DecodedBarcode{"CODE_128", "OTHER"}));
  // The same as without the cache, problems of both damaged labels included.
  EXPECT_EQ(scan.barcodes, read_picture_barcodes(job, patient()).barcodes);
  EXPECT_EQ(scan.note, read_picture_barcodes(job, patient()).note);
}

}  // namespace
}  // namespace brimtrace
