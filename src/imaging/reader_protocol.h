#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/picture_scan.h"

namespace brimtrace {

// What the picture reader and capture say to each other over their socket. A request is a fixed
// header (job length, budget in milliseconds) followed by the job's bytes; an answer is its
// length followed by the scan: the barcodes as (format, value) pairs and the optional note, every
// text prefixed by its length. All numbers little-endian.
inline constexpr size_t kReaderRequestHeader = 12;
inline constexpr size_t kReaderAnswerHeader = 4;
// An answer longer than this is no answer: the reader is treated as broken.
inline constexpr uint32_t kReaderAnswerLimit = 64u * 1024 * 1024;

std::string reader_request_header(uint64_t job_size, uint32_t budget_ms);
struct ReaderRequest {
  uint64_t job_size = 0;
  uint32_t budget_ms = 0;
};
ReaderRequest parse_reader_request_header(std::string_view header);

// The answer with its length header in front.
std::string encode_reader_answer(const PictureScan& scan);
uint32_t reader_answer_length(std::string_view header);
// Nothing when the body is not a well-formed answer.
std::optional<PictureScan> decode_reader_answer(std::string_view body);

}  // namespace brimtrace
