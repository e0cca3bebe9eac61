/*
 * Turns requests, picture records and answers into flat byte strings and back, for the socket
 * between capture and the reader. Numbers are fixed-width with the low byte first, and texts carry
 * their length in front. No field is tagged, so an encoder and its decoder must keep the same
 * order and widths and change together. The fixed-size headers are parsed without checks once the
 * caller has all their bytes, while bodies go through a bounds-checked cursor, and one bad field
 * refuses the whole message. Picture records are nested as opaque texts, both in an answer and in
 * the known records sent ahead of a job.
 */
#include "imaging/reader_protocol.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace brimtrace {
namespace {

// Bits above the given width are dropped: 258 in four bytes becomes 02 01 00 00, and a value of
// 2^32 would become zero.
void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Does no bounds check: the caller must know that `at + bytes` lies within `in`.
uint64_t get(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Through unsigned char first: where char is signed, a byte of 0xff would otherwise widen to
    // all ones and overwrite the higher bytes.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return value;
}

void put_text(std::string& out, std::string_view text) {
  put(out, text.size(), 4);
  out.append(text);
}

// Reads the texts of an answer in order, failing once anything runs past its end.
class AnswerReader {
 public:
  // Keeps only a view, so the bytes must outlive the reader; the texts it returns are copies and
  // may outlive both.
  explicit AnswerReader(std::string_view body) : body_(body) {}
  std::optional<uint32_t> number() {
    // The position never passes the end, so this subtraction cannot wrap. Comparing what is left,
    // here and in text(), also avoids adding an untrusted size to the position.
    if (body_.size() - at_ < 4) return std::nullopt;
    const auto value = static_cast<uint32_t>(get(body_, at_, 4));
    at_ += 4;
    return value;
  }
  std::optional<std::string> text() {
    const std::optional<uint32_t> size = number();
    if (!size || body_.size() - at_ < *size) return std::nullopt;
    std::string value(body_.substr(at_, *size));
    at_ += *size;
    return value;
  }
  // Decoders check this last, so that a message with bytes left over is refused too.
  bool done() const { return at_ == body_.size(); }
  std::optional<std::vector<std::string>> texts() {
    const std::optional<uint32_t> count = number();
    // Each text takes four bytes at least: a count beyond that is a lie, not a reason to reserve.
    if (!count || *count > (body_.size() - at_) / 4) return std::nullopt;
    std::vector<std::string> values;
    values.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
      std::optional<std::string> value = text();
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    return values;
  }

 private:
  std::string_view body_;
  size_t at_ = 0;
};

}  // namespace

// Twenty bytes: the job size at 0, the budget at 8, the size of the known records at 12 and the
// place at 16. The parser below relies on these offsets.
std::string reader_request_header(uint64_t job_size, uint32_t budget_ms, uint32_t known_size,
                                  JobPlace place) {
  std::string header;
  put(header, job_size, 8);
  put(header, budget_ms, 4);
  put(header, known_size, 4);
  put(header, static_cast<uint32_t>(place), 4);
  return header;
}

// Needs the full header. The place stays a plain number, because it may match no JobPlace; the
// reader's main loop refuses such a value.
ReaderRequest parse_reader_request_header(std::string_view header) {
  return ReaderRequest{get(header, 0, 8), static_cast<uint32_t>(get(header, 8, 4)),
                       static_cast<uint32_t>(get(header, 12, 4)),
                       static_cast<uint32_t>(get(header, 16, 4))};
}

std::string encode_picture_record(const std::string& digest, const PictureCache::Entry& entry) {
  std::string record;
  put_text(record, digest);
  put(record, entry.more ? 1 : 0, 4);
  put(record, entry.barcodes.size(), 4);
  for (const PlacedBarcode& found : entry.barcodes) {
    // Negative coordinates survive the trip: -1 is sent as ff ff ff ff, and the decoder's cast
    // through int32_t makes it -1 again.
    put(record, static_cast<uint32_t>(found.x), 4);
    put(record, static_cast<uint32_t>(found.y), 4);
    put_text(record, found.barcode.format);
    put_text(record, found.barcode.value);
  }
  put(record, entry.problems.size(), 4);
  for (const std::string& problem : entry.problems) put_text(record, problem);
  return record;
}

std::optional<PictureCache::Learned> decode_picture_record(std::string_view record) {
  AnswerReader reader(record);
  PictureCache::Learned learned;
  std::optional<std::string> digest = reader.text();
  // Each read runs only if the one before succeeded, so testing the last one covers the whole
  // chain.
  const std::optional<uint32_t> more = digest ? reader.number() : std::nullopt;
  const std::optional<uint32_t> count = more ? reader.number() : std::nullopt;
  if (!count || *more > 1 || *count > kMaxBarcodesPerPicture) return std::nullopt;
  learned.first = std::move(*digest);
  learned.second.more = *more == 1;
  for (uint32_t i = 0; i < *count; ++i) {
    const std::optional<uint32_t> x = reader.number();
    const std::optional<uint32_t> y = x ? reader.number() : std::nullopt;
    std::optional<std::string> format = y ? reader.text() : std::nullopt;
    std::optional<std::string> value = format ? reader.text() : std::nullopt;
    if (!value) return std::nullopt;
    learned.second.barcodes.push_back(PlacedBarcode{static_cast<int>(static_cast<int32_t>(*x)),
                                                    static_cast<int>(static_cast<int32_t>(*y)),
                                                    {std::move(*format), std::move(*value)}});
  }
  std::optional<std::vector<std::string>> problems = reader.texts();
  if (!problems || !reader.done()) return std::nullopt;
  learned.second.problems = std::move(*problems);
  return learned;
}

std::string encode_known_records(const KnownRecords& known) {
  std::string bytes;
  put(bytes, known.forget_first ? 1 : 0, 4);
  put(bytes, known.records.size(), 4);
  for (const std::string& record : known.records) put_text(bytes, record);
  return bytes;
}

std::optional<KnownRecords> decode_known_records(std::string_view bytes) {
  AnswerReader reader(bytes);
  const std::optional<uint32_t> forget = reader.number();
  if (!forget || *forget > 1) return std::nullopt;
  std::optional<std::vector<std::string>> records = reader.texts();
  if (!records || !reader.done()) return std::nullopt;
  return KnownRecords{*forget == 1, std::move(*records)};
}

std::string encode_reader_answer(const PictureScan& scan, const std::vector<std::string>& learned) {
  std::string body;
  put(body, scan.barcodes.size(), 4);
  for (const DecodedBarcode& barcode : scan.barcodes) {
    put_text(body, barcode.format);
    put_text(body, barcode.value);
  }
  put(body, scan.note ? 1 : 0, 4);
  if (scan.note) put_text(body, *scan.note);
  put(body, std::min<size_t>(scan.decoder_runs, UINT32_MAX), 4);
  put(body, std::min<size_t>(scan.pictures_read, UINT32_MAX), 4);
  put(body, std::min<size_t>(scan.graphics_decoded, UINT32_MAX), 4);
  put(body, learned.size(), 4);
  for (const std::string& record : learned) put_text(body, record);
  std::string answer;
  put(answer, body.size(), 4);
  return answer + body;
}

// Counts the body alone, without these four bytes; the caller adds it to the header size and
// checks it against its limit before reading on.
uint32_t reader_answer_length(std::string_view header) {
  return static_cast<uint32_t>(get(header, 0, 4));
}

// `learned` may be null, which drops the records, and is written only when the whole answer
// decodes.
std::optional<PictureScan> decode_reader_answer(std::string_view body,
                                                std::vector<std::string>* learned) {
  AnswerReader reader(body);
  PictureScan scan;
  const std::optional<uint32_t> count = reader.number();
  if (!count) return std::nullopt;
  // The count needs no check of its own: each round uses up at least eight bytes, so an inflated
  // one fails when the body runs out.
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<std::string> format = reader.text();
    std::optional<std::string> value = format ? reader.text() : std::nullopt;
    if (!value) return std::nullopt;
    scan.barcodes.push_back(DecodedBarcode{std::move(*format), std::move(*value)});
  }
  const std::optional<uint32_t> has_note = reader.number();
  if (!has_note || *has_note > 1) return std::nullopt;
  if (*has_note == 1) {
    scan.note = reader.text();
    if (!scan.note) return std::nullopt;
  }
  const std::optional<uint32_t> decoder_runs = reader.number();
  const std::optional<uint32_t> pictures_read = decoder_runs ? reader.number() : std::nullopt;
  const std::optional<uint32_t> graphics_decoded = pictures_read ? reader.number() : std::nullopt;
  std::optional<std::vector<std::string>> records =
      graphics_decoded ? reader.texts() : std::nullopt;
  if (!records || !reader.done()) return std::nullopt;
  scan.decoder_runs = *decoder_runs;
  scan.pictures_read = *pictures_read;
  scan.graphics_decoded = *graphics_decoded;
  if (learned != nullptr) *learned = std::move(*records);
  return scan;
}

}  // namespace brimtrace
