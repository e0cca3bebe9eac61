/*
 * Checks how a StoredFormats store keeps label formats saved with ^DF and fills them in when a
 * later ^XF recalls them. A job goes through resolve(), which may return rewritten label text, and
 * extract_barcodes() then reads that text, so most expectations are on barcodes rather than on the
 * text itself. Jobs given to the same store share its formats, so their order matters. The later
 * tests cover the limits on count and bytes, and the folder that carries formats from one store
 * object to the next.
 */
#include "zpl/stored_formats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {

// GoogleTest finds this through the argument's namespace, so it must stay outside the unnamed
// namespace below.
void PrintTo(const DecodedBarcode& barcode, std::ostream* out) {
  *out << barcode.format << ' ' << ::testing::PrintToString(barcode.value);
}

namespace {

namespace fs = std::filesystem;
using Barcodes = std::vector<DecodedBarcode>;

// The layout of a carrier label as warehouse systems send it: text and two Code 39 fields, the
// second with default data, and a field number used for text only.
const std::string kTemplate =
    "^XA^DFR:TEMPLATE.ZPL^FS"
    "^FO50,50^A0N,30,30^FN1^FS"
    "^FO50,100^B3N,N,200,Y,N^FN4^FS"
    "^FO50,400^BCN,100^FN5^FDDEF5^FS"
    "^FO50,600^B3N,N,100^FN6^FS"
    "^XZ";

// What the barcodes of each job are when a store reads a run of jobs in order.
struct Case {
  const char* name;
  std::vector<std::string> jobs;
  std::vector<Barcodes> expected;  // per job
};

// In the second case the recall gives fields 6, 5, 4 as B, C, A, but the template places them 4,
// 5, 6, so the result is A, C, B. Its third job fills only field 4: field 5 falls back to DEF5,
// and field 6, with no data, yields nothing.
const std::vector<Case> kCases = {
    {"format and recall in one job",
     {kTemplate + "^XA^XFR:TEMPLATE.ZPL^FS^FN1^FDShip to^FS^FN4^FD12345678^FS^FN6^FDX9^FS^XZ"},
     {{{"CODE_39", "12345678"}, {"CODE_128", "DEF5"}, {"CODE_39", "X9"}}}},
    {"format in one job, recalls in later ones; the format's order, not the recall's",
     {kTemplate, "^XA^XFR:TEMPLATE.ZPL^FN6^FDB^FS^FN5^FDC^FS^FN4^FDA^FS^XZ",
      "^XA^XFTEMPLATE^FN4^FDD^FS^XZ"},
     {{},
      {{"CODE_39", "A"}, {"CODE_128", "C"}, {"CODE_39", "B"}},
      {{"CODE_39", "D"}, {"CODE_128", "DEF5"}}}},
    {"recall data with ^FH escapes and start codes",
     {kTemplate, "^XA^XFR:TEMPLATE.ZPL^FN4^FH^FD_31_32_33^FS^FN5^FD>;4567^FS^XZ"},
     {{}, {{"CODE_39", "123"}, {"CODE_128", "4567"}}}},
    {"the format's default data when the recall gives none",
     {kTemplate, "^XA^XFR:TEMPLATE.ZPL^XZ"},
     {{}, {{"CODE_128", "DEF5"}}}},
    {"a recall of a format never stored",
     {"^XA^XFE:NOWHERE.ZPL^FN4^FD1^FS^BC^FD7^FS^XZ"},
     {{{"CODE_128", "7"}}}},
    {"another drive is another format",
     {kTemplate, "^XA^XFE:TEMPLATE.ZPL^FN4^FD1^FS^XZ"},
     {{}, {}}},
    {"field-number data without a recall prints nothing",
     {"^XA^FN4^FD1^FS^XZ", kTemplate},
     {{}, {}}},
    {"the recall label's own barcodes follow the format's",
     {kTemplate, "^XA^XFR:TEMPLATE.ZPL^FN4^FD1^FS^FO1,1^BEN^FD4006381333931^FS^XZ"},
     {{}, {{"CODE_39", "1"}, {"CODE_128", "DEF5"}, {"EAN_13", "4006381333931"}}}},
    {"a format stored again replaces the first",
     {kTemplate, "^XA^DFR:TEMPLATE.ZPL^FS^BQN^FN4^FS^XZ", "^XA^XFR:TEMPLATE.ZPL^FN4^FDQA,1^FS^XZ"},
     {{}, {}, {{"QR_CODE", "QA,1"}}}},
    {"tilde forms", {"^XA~DFR:T^BC^FN1^FS^XZ~XA~XFR:T~FN1~FDv^FS^XZ"}, {{{"CODE_128", "v"}}}},
};

TEST(StoredFormats, RecallsFillTheStoredFormatsFields) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, shared by that case's jobs, so formats carry over between jobs
    // but not between cases.
    StoredFormats formats;
    ASSERT_EQ(c.jobs.size(), c.expected.size());
    for (size_t i = 0; i < c.jobs.size(); ++i) {
      SCOPED_TRACE("job " + std::to_string(i + 1));
      const std::optional<std::string> label = formats.resolve(c.jobs[i]);
      // An empty result means there was nothing to resolve, and the job's own bytes are read
      // instead.
      EXPECT_EQ(extract_barcodes(label ? *label : c.jobs[i]), c.expected[i]);
    }
  }
}

TEST(StoredFormats, JobsWithoutStoredFormatsAreReadAsTheyAre) {
  StoredFormats formats;
  // Near misses: the letters as field text, without a prefix, or with only one of them matching.
  for (const std::string job :
       {"", "^XA^BC^FD12^FS^XZ", "^XA^FDDF^FS^FDXF^FS^XZ", "DF XF ^DX^XA"}) {
    SCOPED_TRACE(job);
    EXPECT_FALSE(mentions_stored_formats(job));
    EXPECT_FALSE(formats.resolve(job));
  }
  EXPECT_TRUE(mentions_stored_formats("^DF"));
  EXPECT_TRUE(mentions_stored_formats("x~XF"));
}

TEST(StoredFormats, TheOldestFormatMakesRoom) {
  StoredFormats formats({}, StoredFormatLimits{.max_formats = 2, .max_bytes = 1 << 20});
  for (const char* name : {"A1", "A2", "A3"}) {
    formats.resolve(std::string("^XA^DFR:") + name + "^BC^FN1^FS^XZ");
  }
  EXPECT_EQ(formats.size(), 2u);
  // Recalling the dropped A1 still returns a label, which is why the dereference holds; it just
  // has no barcode in it.
  EXPECT_EQ(extract_barcodes(*formats.resolve("^XA^XFR:A1^FN1^FD1^FS^XZ")), Barcodes{});
  EXPECT_EQ(extract_barcodes(*formats.resolve("^XA^XFR:A3^FN1^FD3^FS^XZ")),
            (Barcodes{{"CODE_128", "3"}}));
}

TEST(StoredFormats, RecallsGrowAJobNoFurtherThanTheStoreHolds) {
  StoredFormats formats({}, StoredFormatLimits{.max_formats = 10, .max_bytes = 200});
  std::string padding;
  // 20 times 6 bytes is 120, so one copy of the format fits within the 200 bytes but ten copies
  // would not.
  for (int i = 0; i < 20; ++i) padding += "^FO0,0";
  formats.resolve("^XA^DFR:F^BC^FN1^FS" + padding + "^XZ");
  std::string recalls;
  for (int i = 0; i < 10; ++i) recalls += "^XA^XFR:F^FN1^FD" + std::to_string(i) + "^FS^XZ";

  std::vector<std::string> notes;
  const std::optional<std::string> label = formats.resolve(recalls, &notes);
  ASSERT_TRUE(label);
  EXPECT_LE(label->size(), recalls.size() + 200);
  const Barcodes barcodes = extract_barcodes(*label);
  ASSERT_FALSE(barcodes.empty());
  EXPECT_LT(barcodes.size(), 10u);
  // Values count up from 0, so a last value of size minus 1 shows that the first recalls were read
  // and the later ones left out.
  EXPECT_EQ(barcodes.back().value, std::to_string(barcodes.size() - 1));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with(std::to_string(10 - barcodes.size()) +
                                   " stored-format recalls not read"))
      << notes[0];
}

// The mask drops the file type and keeps the permission and special bits. If stat fails, the check
// is reported and 0 is returned.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoredFormats, FormatsOnNonVolatileDrivesAreKeptInTheFolder) {
  testing::TempDir tmp;
  const fs::path folder = tmp.path() / "formats";
  {
    StoredFormats formats(folder);
    formats.resolve(
        "^XA^DFR:GONE.ZPL^BC^FN1^FS^XZ^XA^DFE:KEPT.ZPL^BC^FN1^FS^XZ^XA^DFB:OLD^BC^FN1^FS^XZ");
  }
  // The first store is gone by now, so these formats can only come from the folder: E: and B: were
  // kept, R: was not.
  StoredFormats formats(folder);
  EXPECT_EQ(formats.size(), 2u);
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  EXPECT_EQ(extract_barcodes(
                *formats.resolve("^XA^XFR:GONE.ZPL^FN1^FD1^FS^XZ^XA^XFE:KEPT.ZPL^FN1^FD2^FS^XZ"
                                 "^XA^XFB:OLD.ZPL^FN1^FD3^FS^XZ")),
            (Barcodes{{"CODE_128", "2"}, {"CODE_128", "3"}}));

  // A format that had to make room for others is gone from the folder too.
  {
    StoredFormats limited(folder, StoredFormatLimits{.max_formats = 1, .max_bytes = 1 << 20});
    EXPECT_EQ(limited.size(), 1u);
    limited.resolve("^XA^DFE:NEW^BC^FN1^FS^XZ");
  }
  // Opened with the default limits, so a size of 1 shows the other files were removed, not merely
  // skipped on loading.
  StoredFormats reopened(folder);
  EXPECT_EQ(reopened.size(), 1u);
  EXPECT_EQ(extract_barcodes(*reopened.resolve("^XA^XFE:NEW^FN1^FD4^FS^XZ")),
            (Barcodes{{"CODE_128", "4"}}));
}

}  // namespace
}  // namespace brimtrace
