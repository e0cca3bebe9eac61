#include "imaging/reader_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace brimtrace {
namespace {

std::string body_of(const PictureScan& scan) {
  return encode_reader_answer(scan).substr(kReaderAnswerHeader);
}

TEST(ReaderProtocol, AnswersComeBackAsSentWhateverTheirBytes) {
  const PictureScan scans[] = {
      {},
      {{{"CODE_128", "A-1"}, {"QR_CODE", std::string("\0\xff\n;", 4)}}, std::nullopt},
      {{}, "PDF could not be read"},
      {{{"DATA_MATRIX", ""}}, ""},
  };
  for (const PictureScan& scan : scans) {
    const std::string answer = encode_reader_answer(scan);
    ASSERT_EQ(reader_answer_length(answer), answer.size() - kReaderAnswerHeader);
    std::optional<PictureScan> back = decode_reader_answer(body_of(scan));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->barcodes, scan.barcodes);
    EXPECT_EQ(back->note, scan.note);
  }
  const ReaderRequest request =
      parse_reader_request_header(reader_request_header(0x1'0000'0001ull, 2000));
  EXPECT_EQ(request.job_size, 0x1'0000'0001ull);
  EXPECT_EQ(request.budget_ms, 2000u);
}

// A reader that says anything but a whole answer is broken, however it went wrong.
TEST(ReaderProtocol, AnythingButAWholeAnswerIsRefused) {
  const std::string good = body_of({{{"CODE_128", "A-1"}}, "note"});
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut in a value", good.substr(0, 14)},
      {"cut before the note", good.substr(0, good.size() - 9)},
      {"bytes after the end", good + "x"},
      {"count beyond the bytes", std::string("\xff\xff\xff\xff", 4) + good.substr(4)},
      {"note flag not 0 or 1", body_of({}).substr(0, 4) + std::string("\x02\0\0\0", 4)},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_reader_answer(c.body)) << c.what;
}

}  // namespace
}  // namespace brimtrace
