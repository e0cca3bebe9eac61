#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/picture_scan.h"

namespace brimtrace {

// What the picture reader and capture say to each other over their socket. A request is a fixed
// header (job length, budget in milliseconds, length of the known pictures, where the job is)
// followed by the pictures that other readers read (see KnownPictures) and, unless capture put
// them into the memory it shares with the reader (handed over with the first request that uses
// it, attached to its header), the job's bytes; an answer is its
// length followed by the scan: the barcodes as (format, value) pairs, the optional note, the
// counters, and the pictures this reader read, every text prefixed by its length. A picture
// record is its digest followed by what was read from it. All numbers little-endian.
inline constexpr size_t kReaderRequestHeader = 20;
inline constexpr size_t kReaderAnswerHeader = 4;
// An answer longer than this is no answer: the reader is treated as broken.
inline constexpr uint32_t kReaderAnswerLimit = 64u * 1024 * 1024;

// Where a request's job is: after its header on the socket, or at the start of the shared memory.
enum class JobPlace : uint32_t { Socket = 0, Shared = 1 };

std::string reader_request_header(uint64_t job_size, uint32_t budget_ms, uint32_t known_size = 0,
                                  JobPlace place = JobPlace::Socket);
struct ReaderRequest {
  uint64_t job_size = 0;
  uint32_t budget_ms = 0;
  uint32_t known_size = 0;
  // Any other value is no request.
  uint32_t place = 0;
};
ReaderRequest parse_reader_request_header(std::string_view header);

// One picture's digest and what was read from it, as one record; nothing when malformed.
std::string encode_picture_record(const std::string& digest, const PictureCache::Entry& entry);
std::optional<PictureCache::Learned> decode_picture_record(std::string_view record);

// The pictures a request hands the reader; with `forget_first` the reader forgets what it knows
// before it learns these (capture's own store started again empty).
struct KnownRecords {
  bool forget_first = false;
  std::vector<std::string> records;
};
std::string encode_known_records(const KnownRecords& known);
std::optional<KnownRecords> decode_known_records(std::string_view bytes);

// The answer with its length header in front, with the records of the pictures read.
std::string encode_reader_answer(const PictureScan& scan,
                                 const std::vector<std::string>& learned = {});
uint32_t reader_answer_length(std::string_view header);
// Nothing when the body is not a well-formed answer. The records of the pictures read go to
// `learned` when given.
std::optional<PictureScan> decode_reader_answer(std::string_view body,
                                                std::vector<std::string>* learned = nullptr);

}  // namespace brimtrace
