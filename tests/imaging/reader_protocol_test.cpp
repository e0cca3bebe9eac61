/*
 * Encodes scans, request headers and picture records to bytes and decodes them again, checking
 * that sound input survives and damaged input is refused. No reader process is started: the
 * encoders and decoders are called directly on strings. An answer is a header followed by a body,
 * and decoding takes the body alone, so the header is cut off first. Picture records travel inside
 * an answer and again inside the known records of a request, and the same encoded strings must
 * come out of both.
 */
#include "imaging/reader_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brimtrace {
namespace {

std::string body_of(const PictureScan& scan) {
  return encode_reader_answer(scan).substr(kReaderAnswerHeader);
}

TEST(ReaderProtocol, AnswersComeBackAsSentWhateverTheirBytes) {
  // The explicit length keeps the NUL byte in the value, which a plain literal would end at. The
  // last scan has an empty note, which must come back as present, unlike the missing note of the
  // first two.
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
  // 0x1'0000'0001 does not fit in 32 bits: a job size cut to that width would come back as 1.
  const ReaderRequest request =
      parse_reader_request_header(reader_request_header(0x1'0000'0001ull, 2000, 70000));
  EXPECT_EQ(request.job_size, 0x1'0000'0001ull);
  EXPECT_EQ(request.budget_ms, 2000u);
  EXPECT_EQ(request.known_size, 70000u);
  // Without a fourth argument the header names the socket as the job's place.
  EXPECT_EQ(request.place, static_cast<uint32_t>(JobPlace::Socket));
  EXPECT_EQ(parse_reader_request_header(reader_request_header(1, 1, 0, JobPlace::Shared)).place,
            static_cast<uint32_t>(JobPlace::Shared));
}

// The negative number and the bytes NUL and 0xff are there to show that sign and binary content
// survive encoding.
const PictureCache::Entry kEntry{
    {{-12, 40, {"CODE_128", "A-1"}}, {0, 7, {"QR_CODE", std::string("\0\xff", 2)}}},
    true,
    {"graphic data ends early"}};

// What a reader read travels to capture and on to the other readers unchanged, with the
// counters that tests and benchmarks look at.
TEST(ReaderProtocol, PicturesReadTravelWithTheAnswerAndTheNextRequest) {
  const std::string digest(32, '\x5a');
  const std::vector<std::string> records = {encode_picture_record(digest, kEntry),
                                            encode_picture_record(std::string(32, '\0'), {})};
  PictureScan scan{{{"CODE_128", "A-1"}}, std::nullopt};
  scan.decoder_runs = 3;
  scan.pictures_read = 2;
  scan.graphics_decoded = 4;
  std::vector<std::string> learned;
  const std::optional<PictureScan> back = decode_reader_answer(
      encode_reader_answer(scan, records).substr(kReaderAnswerHeader), &learned);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->decoder_runs, 3u);
  EXPECT_EQ(back->pictures_read, 2u);
  EXPECT_EQ(back->graphics_decoded, 4u);
  // Learned records come back still encoded, so they can be compared byte for byte and handed on
  // as they are.
  EXPECT_EQ(learned, records);

  for (bool forget_first : {false, true}) {
    const std::optional<KnownRecords> known =
        decode_known_records(encode_known_records({forget_first, records}));
    ASSERT_TRUE(known);
    EXPECT_EQ(known->forget_first, forget_first);
    EXPECT_EQ(known->records, records);
  }
  const std::optional<PictureCache::Learned> picture = decode_picture_record(records[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->first, digest);
  EXPECT_EQ(picture->second, kEntry);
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

  // The digest fills the first 32 bytes. The last two cases replace four bytes at 36 and at 40 and
  // keep the record's length, so only that field differs from a valid record.
  const std::string record = encode_picture_record(std::string(32, 'd'), kEntry);
  const Case records[] = {
      {"empty", ""},
      {"cut", record.substr(0, record.size() - 1)},
      {"bytes after the end", record + "x"},
      {"more flag not 0 or 1",
       record.substr(0, 36) + std::string("\x02\0\0\0", 4) + record.substr(40)},
      {"more barcodes than a picture gives",
       record.substr(0, 40) + std::string("\xff\0\0\0", 4) + record.substr(44)},
  };
  for (const Case& c : records) EXPECT_FALSE(decode_picture_record(c.body)) << c.what;
  const std::string known = encode_known_records({false, {record}});
  EXPECT_FALSE(decode_known_records(known.substr(0, known.size() - 1)));
  // The forget flag is the first four bytes; 2 is neither of its two values.
  EXPECT_FALSE(decode_known_records(std::string("\x02\0\0\0", 4) + known.substr(4)));
}

}  // namespace
}  // namespace brimtrace
