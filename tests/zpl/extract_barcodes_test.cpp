#include "zpl/extract_barcodes.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace brimtrace {

// Readable failure output; values are shown as escaped C strings.
void PrintTo(const DecodedBarcode& barcode, std::ostream* out) {
  *out << barcode.format << ' ' << ::testing::PrintToString(barcode.value);
}

namespace {

using namespace std::string_literals;
using Barcodes = std::vector<DecodedBarcode>;

struct Case {
  const char* name;
  std::string job;
  Barcodes expected;
};

// Each case is one job's bytes and the exact list it must yield.
const std::vector<Case> kCases = {
    // Short jobs and the end of the job.
    {"empty", "", {}},
    {"two bytes", "^B", {}},
    {"marker in the last two bytes", "^BC^FDX^FS^F", {{"CODE_128", "X"}}},
    {"field runs to the end", "^BC^FD123", {{"CODE_128", "123"}}},
    {"caret-F-S cut by the end is field text", "^BC^FD12^F", {{"CODE_128", "12^F"}}},
    {"field ending exactly at the end", "^BC^FD12^FS", {{"CODE_128", "12"}}},
    {"text after an unterminated field is not scanned",
     "^BC^FD12^XZ^BE^FD34",
     {{"CODE_128", "12^XZ^BE^FD34"}}},
    {"field data command as the last three bytes", "^BC^FD", {}},

    // Commands and the pending symbology.
    {"code 128 with parameters and start code",
     "^XA^FO50,50^BY2^BCN,100,Y,N,N^FD>;12345678^FS^XZ",
     {{"CODE_128", "12345678"}}},
    {"every recognised symbology",
     "^B2^FD1^FS^B3^FD2^FS^B7^FD3^FS^B8^FD4^FS^B9^FD5^FS^BA^FD6^FS"
     "^BC^FD7^FS^BE^FD8^FS^BQ^FD9^FS^BU^FD10^FS^BX^FD11^FS",
     {{"ITF", "1"},
      {"CODE_39", "2"},
      {"PDF_417", "3"},
      {"EAN_8", "4"},
      {"UPC_E", "5"},
      {"CODE_93", "6"},
      {"CODE_128", "7"},
      {"EAN_13", "8"},
      {"QR_CODE", "9"},
      {"UPC_A", "10"},
      {"DATA_MATRIX", "11"}}},
    {"other barcode commands set nothing",
     "^B1^FD1^FS^B4^FD2^FS^B0^FD3^FS^BB^FD4^FS^BZ^FD5^FS^BY^FD6^FS",
     {}},
    {"module width between barcode and field keeps the name",
     "^BEN,80^BY3^FD5901234123457^FS",
     {{"EAN_13", "5901234123457"}}},
    {"text field yields nothing and is not scanned", "^FD^BC^FS^FDX^FS", {}},
    {"field separator clears the name", "^BC^FS^FDX^FS", {}},
    {"label end clears the name", "^BC^XZ^XA^FDX^FS", {}},
    {"second of two barcode commands wins", "^B3^BE^FD123^FS", {{"EAN_13", "123"}}},
    {"blank field clears the name", "^BC^FD \t ^FS^FDX^FS", {}},
    {"start-code-only field clears the name", "^BC^FD>;^FS^FDX^FS", {}},
    {"lower-case letters are not commands", "^bc^FD1^FS^BC^fd2^FS^FD3^FS", {}},
    {"any other command skips three bytes", "^^BC^FD1^FS", {}},
    {"several labels in order",
     "^XA^BCN^FDA1^FS^XZ\r\n^XA^FO1,1^FDtext^FS^BQN,2,6^FDQA,B2^FS^XZ\n^XA^BEN^FDC3^FS^XZ",
     {{"CODE_128", "A1"}, {"QR_CODE", "QA,B2"}, {"EAN_13", "C3"}}},
    {"same value twice is kept twice",
     "^BC^FD7^FS^BC^FD7^FS",
     {{"CODE_128", "7"}, {"CODE_128", "7"}}},

    // Tilde forms.
    {"tilde commands act like caret ones",
     "~BC~FD1^FS~BC~FS^FD2^FS^BE~XZ^FD3^FS",
     {{"CODE_128", "1"}}},
    {"tilde field separator does not end a field", "~BC~FD12~FS34^FS", {{"CODE_128", "12~FS34"}}},

    // Field variables (^FV) print like field data and are read the same way.
    {"field variable under a barcode command",
     "^XA^FO50,50^BY3^BCN,208,N,N,N,A^FV1Z680RA4DL08720000^FS^XZ",
     {{"CODE_128", "1Z680RA4DL08720000"}}},
    {"field data and field variables in job order",
     "^BC^FD1^FS^BE^FV2^FS^BQ~FV3^FS",
     {{"CODE_128", "1"}, {"EAN_13", "2"}, {"QR_CODE", "3"}}},
    {"field variable gets the rewrites",
     "^BC^FV >:AB>8_41 ^FS",
     {{"CODE_128",
       "AB\x1D"
       "A"}}},
    {"text field variable yields nothing and is not scanned", "^FV^BC^FS^FVX^FS", {}},
    {"blank field variable clears the name", "^BC^FV ^FS^FDX^FS", {}},
    {"tilde field variable ends only at caret-F-S", "~BC~FV12~FS34^FS", {{"CODE_128", "12~FS34"}}},
    {"field variable runs to the end", "^BC^FV123^XZ", {{"CODE_128", "123^XZ"}}},
    {"lower-case field variable is not a command", "^BC^fv1^FS^FV2^FS", {}},

    // Field text: decoding, trimming and rewrites.
    {"QR field keeps its mode letters",
     "^BQN,2,6^FDMA,https://example.test/p?id=7^FS",
     {{"QR_CODE", "MA,https://example.test/p?id=7"}}},
    {"start code and FNC1",
     "^BC^FD>:ABC>8123^FS",
     {{"CODE_128",
       "ABC\x1D"
       "123"}}},
    {"start code is removed only at the start",
     "^BC^FD>9A>;B>:C>8^FS",
     {{"CODE_128", "A>;B>:C\x1D"}}},
    {"start code after trimming, text behind it kept as is",
     "^BC^FD  >; 12^FS",
     {{"CODE_128", " 12"}}},
    {"FNC1 pairs do not overlap",
     "^BC^FD>>88^FS",
     {{"CODE_128",
       ">\x1D"
       "8"}}},
    {"hex escapes", "^BC^FD_41_c4_7e^FS", {{"CODE_128", "A\xC3\x84~"}}},
    {"hex escape to NUL", "^BC^FDa_00b^FS", {{"CODE_128", "a\0b"s}}},
    {"non-hex escapes stay", "^BC^FD_4G_ _G1_4^FS", {{"CODE_128", "_4G_ _G1_4"}}},
    {"escapes do not overlap and are not rescanned",
     "^BC^FD__41_5F41_3E8^FS",
     {{"CODE_128", "_A_41>8"}}},
    {"escapes decode without ^FH and whatever ^FH names",
     "^FH\\^BC^FD\\41_41^FS",
     {{"CODE_128", "\\41A"}}},
    {"invalid UTF-8 becomes U+FFFD",
     "^BC^FDA\xFF"
     "B\xE2\x82^FS",
     {{"CODE_128",
       "A\xEF\xBF\xBD"
       "B\xEF\xBF\xBD"}}},
    {"Unicode whitespace is trimmed, inner kept",
     "^BC^FD\xC2\xA0\xE3\x80\x80\x0BX \xE2\x80\x80Y\xE2\x80\xAF\xC2\x85\xE1\x9A\x80\r\n^FS",
     {{"CODE_128", "X \xE2\x80\x80Y"}}},
    {"ASCII and Unicode whitespace mixed at both ends",
     "^BC^FD \t\xC2\xA0 >;12\xE3\x80\x80 \r\n^FS",
     {{"CODE_128", "12"}}},
    {"non-ASCII characters at the ends are kept whole",
     "^BC^FD \xC3\x84X\xE2\x82\xAC ^FS",
     {{"CODE_128", "\xC3\x84X\xE2\x82\xAC"}}},
    {"whitespace only, of both kinds, yields nothing", "^BC^FD \xC2\xA0\t^FS", {}},
    {"control characters that are not whitespace stay",
     "^BC^FD\x1D"
     "X\x1C^FS",
     {{"CODE_128", "\x1DX\x1C"}}},
    {"invalid byte before trailing whitespace",
     "^BC^FDA\xC2 \xE2\x80\x81^FS",
     {{"CODE_128", "A\xEF\xBF\xBD"}}},
    {"bytes outside fields may be anything",
     "\xFF\x00\x80~~^GFA,4,4,1,\xC3\x28^BC\x00^FD9^FS"s,
     {{"CODE_128", "9"}}},
};

TEST(ExtractBarcodes, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_barcodes(c.job), c.expected);
  }
}

// Results are gathered with room guessed from the barcodes seen so far: a job dense with barcodes
// at its start and then long without any must still give every one of them, in order.
TEST(ExtractBarcodes, EveryBarcodeOfAJobWhoseDensityChanges) {
  std::string job;
  std::vector<DecodedBarcode> expected;
  const auto add = [&](int i) {
    job += "^BC^FD" + std::to_string(i) + "^FS";
    expected.push_back({"CODE_128", std::to_string(i)});
  };
  for (int i = 0; i < 200; ++i) add(i);
  job += "^FD" + std::string(1 << 20, 'x') + "^FS" + std::string(1 << 20, ' ');
  for (int i = 200; i < 300; ++i) add(i);
  EXPECT_EQ(extract_barcodes(job), expected);
}

// Runs without any marker (graphic data) are skipped many bytes at a time: commands right after
// a run of any length, and a field that runs to the job's end after one, must still be found.
TEST(ExtractBarcodes, CommandsAfterRunsWithoutMarkersOfAnyLength) {
  const Barcodes expected = {{"CODE_128", "12"}, {"EAN_13", "34"}};
  for (size_t gap = 0; gap <= 300; ++gap) {
    for (size_t tail : {0, 1, 63, 64, 65, 130}) {
      SCOPED_TRACE("gap " + std::to_string(gap) + ", tail " + std::to_string(tail));
      const std::string job = "^BC" + std::string(gap, 'A') + "^FD12^FS" + std::string(tail, 'F') +
                              "^BE" + std::string(gap, '0') + "^FD34";
      EXPECT_EQ(extract_barcodes(job), expected);
    }
  }
}

// Commands are sorted many bytes at a time before their letters are looked up: whatever its two
// letters, a command must still do what they say, and one whose letters hold a marker swallows
// that marker as it always did.
TEST(ExtractBarcodes, EveryTwoLetterCommandAmidOtherBytes) {
  const std::string letters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::map<std::string, std::string> symbologies = {
      {"B2", "ITF"},     {"B3", "CODE_39"}, {"B7", "PDF_417"},    {"B8", "EAN_8"},
      {"B9", "UPC_E"},   {"BA", "CODE_93"}, {"BC", "CODE_128"},   {"BE", "EAN_13"},
      {"BQ", "QR_CODE"}, {"BU", "UPC_A"},   {"BX", "DATA_MATRIX"}};
  const std::string pad(70, '0');
  for (char first : letters) {
    for (char second : letters) {
      const std::string command = {first, second};
      SCOPED_TRACE(command);
      const auto symbology = symbologies.find(command);
      const Barcodes expected =
          symbology == symbologies.end() ? Barcodes{} : Barcodes{{symbology->second, "1"}};
      EXPECT_EQ(extract_barcodes(pad + "^" + command + "^FD1^FS" + pad), expected);
    }
    // "^x^BC" is the command "x^" followed by "BC" as text: no barcode command.
    EXPECT_EQ(extract_barcodes(pad + "^" + first + "^BC^FD1^FS" + pad), Barcodes{});
    EXPECT_EQ(extract_barcodes(pad + "^" + first + "~BC^FD1^FS" + pad), Barcodes{});
  }
}

// A job is often a view into a larger buffer (a connection's read buffer): bytes behind the view
// must never be read as part of a command or a field separator.
TEST(ExtractBarcodes, NeverReadsPastTheEndOfTheJob) {
  const std::string buffer = "^BC^FD12^FS^BE^FD34^FS^BQ^FD56^FS";
  for (size_t len = 0; len <= buffer.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string exact = buffer.substr(0, len);
    EXPECT_EQ(extract_barcodes(std::string_view(buffer).substr(0, len)), extract_barcodes(exact));
  }
  EXPECT_EQ(extract_barcodes(std::string_view(buffer).substr(0, 10)),
            (Barcodes{{"CODE_128", "12^F"}}));
}

// Fields are looked through 16 bytes at a time for bytes that need decoding or rewriting, and
// their last bytes together with the job bytes behind them: whatever the field's length, where
// such a byte sits and whether the job ends right after the field, it must be seen.
TEST(ExtractBarcodes, EscapesAndNonAsciiBytesAnywhereInAField) {
  struct Insert {
    const char* name;
    std::string bytes;
    std::string value;
  };
  const std::vector<Insert> inserts = {
      {"hex escape", "_41", "A"},
      {"FNC1", ">8", "\x1D"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
  };
  for (const Insert& insert : inserts) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        const std::string before(at, 'x');
        const std::string after(length - at - 1, 'y');
        const std::string field = before + insert.bytes + after;
        const Barcodes expected = {{"CODE_128", before + insert.value + after}};
        EXPECT_EQ(extract_barcodes("^BC^FD" + field), expected);
        EXPECT_EQ(extract_barcodes("^BC^FD" + field + "^FS" + std::string(20, '_')), expected);
      }
    }
  }
}

// A field longer than a barcode can hold is not read; the job's notes say which label had it, and
// reading goes on after it.
TEST(ExtractBarcodes, FieldsLongerThanABarcodeAreNotRead) {
  const std::string fits(kMaxFieldBytes, '7');
  const std::string over(kMaxFieldBytes + 1, '7');
  const std::string note1 = "barcode field longer than 8 KiB not read (label 1)";
  struct LengthCase {
    const char* name;
    std::string job;
    Barcodes expected;
    std::vector<std::string> notes;
  };
  const std::vector<LengthCase> cases = {
      {"8 KiB is read", "^XA^BC^FD" + fits + "^FS^XZ", {{"CODE_128", fits}}, {}},
      {"8 KiB and one byte is not", "^XA^BC^FD" + over + "^FS^XZ", {}, {note1}},
      {"counted with its whitespace", "^BC^FD " + fits + "^FS", {}, {note1}},
      {"unterminated at the end of the job, 8 KiB", "^BC^FD" + fits, {{"CODE_128", fits}}, {}},
      {"unterminated at the end of the job, longer", "^BC^FD" + over, {}, {note1}},
      {"reading goes on after it, labels counted by ^XA",
       "^XA^BC^FD1^FS^XZ^XA^BC^FD" + over + "^FS^XZ^XA^BE^FD5^FS^XZ",
       {{"CODE_128", "1"}, {"EAN_13", "5"}},
       {"barcode field longer than 8 KiB not read (label 2)"}},
      {"a field end past 8 KiB is a plain ^FS: it ends the pending barcode",
       "^BC^FD" + over + "^FS^FD2^FS",
       {},
       {note1}},
      {"the next command far past the first 8 KiB is still read",
       "^BC^FD" + over + std::string(1000, ' ') + "^BE^FD5^FS",
       {{"EAN_13", "5"}},
       {note1}},
      {"a long text field gets no note",
       "^XA^FD" + over + "^FS^BC^FD3^FS^XZ",
       {{"CODE_128", "3"}},
       {}},
      {"the first is named, the rest counted",
       "^XA^BC^FD" + over + "^FS^XZ^XA^BC^FD" + over + "^FS^BQ^FV" + over + "^FS^XZ",
       {},
       {note1, "2 more barcode fields longer than 8 KiB not read"}},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    EXPECT_EQ(extract_barcodes(c.job, &notes), c.expected);
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(extract_barcodes(c.job), c.expected);  // notes are optional
  }
}

}  // namespace
}  // namespace brimtrace
