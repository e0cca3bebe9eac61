#include "imaging/reader_protocol.h"

namespace brimtrace {
namespace {

void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t get(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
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
  explicit AnswerReader(std::string_view body) : body_(body) {}
  std::optional<uint32_t> number() {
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
  bool done() const { return at_ == body_.size(); }

 private:
  std::string_view body_;
  size_t at_ = 0;
};

}  // namespace

std::string reader_request_header(uint64_t job_size, uint32_t budget_ms) {
  std::string header;
  put(header, job_size, 8);
  put(header, budget_ms, 4);
  return header;
}

ReaderRequest parse_reader_request_header(std::string_view header) {
  return ReaderRequest{get(header, 0, 8), static_cast<uint32_t>(get(header, 8, 4))};
}

std::string encode_reader_answer(const PictureScan& scan) {
  std::string body;
  put(body, scan.barcodes.size(), 4);
  for (const DecodedBarcode& barcode : scan.barcodes) {
    put_text(body, barcode.format);
    put_text(body, barcode.value);
  }
  put(body, scan.note ? 1 : 0, 4);
  if (scan.note) put_text(body, *scan.note);
  std::string answer;
  put(answer, body.size(), 4);
  return answer + body;
}

uint32_t reader_answer_length(std::string_view header) {
  return static_cast<uint32_t>(get(header, 0, 4));
}

std::optional<PictureScan> decode_reader_answer(std::string_view body) {
  AnswerReader reader(body);
  PictureScan scan;
  const std::optional<uint32_t> count = reader.number();
  if (!count) return std::nullopt;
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
  if (!reader.done()) return std::nullopt;
  return scan;
}

}  // namespace brimtrace
