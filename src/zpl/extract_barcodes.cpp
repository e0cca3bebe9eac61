#include "zpl/extract_barcodes.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace brimtrace {
namespace {

// Every command is a marker byte and two letters.
constexpr size_t kCommandLength = 3;

// The symbology that a barcode command sets, from its second letter; null for the barcode
// commands we do not decode (^B1, ^BY, ...).
const char* symbology_for(char letter) {
  switch (letter) {
    case '2':
      return "ITF";
    case '3':
      return "CODE_39";
    case '7':
      return "PDF_417";
    case '8':
      return "EAN_8";
    case '9':
      return "UPC_E";
    case 'A':
      return "CODE_93";
    case 'C':
      return "CODE_128";
    case 'E':
      return "EAN_13";
    case 'Q':
      return "QR_CODE";
    case 'U':
      return "UPC_A";
    case 'X':
      return "DATA_MATRIX";
    default:
      return nullptr;
  }
}

// Finds the command markers '^' and '~' a block of 64 bytes at a time: one compare pass turns a
// block into a bit mask of marker positions, so runs without commands (graphic data, text) go at
// the speed of memchr, and dense command sequences cost a bit scan per marker, not a call.
// Positions must be asked for in non-decreasing order.
class MarkerFinder {
 public:
  // Markers are reported only below `limit`: one closer to the end has no room for its letters.
  MarkerFinder(std::string_view job, size_t limit) : job_(job), limit_(limit) { load(0); }

  // The first marker position >= from, or `limit` when there is none.
  size_t next(size_t from) { return next(from, limit_); }

  // The same, looking no further than `until` (<= limit): `until` when there is none before it.
  // No block at or past `until` is loaded, so asking again from `until` on stays in order.
  size_t next(size_t from, size_t until) {
    if (from >= until) return until;
    if (from >= block_ + kBlock) load(from - from % kBlock);
    uint64_t bits = mask_ & (~uint64_t{0} << (from - block_));
    while (bits == 0) {
      if (block_ + kBlock >= until) return until;
      load(block_ + kBlock);
      bits = mask_;
    }
    return std::min(block_ + static_cast<size_t>(std::countr_zero(bits)), until);
  }

 private:
  static constexpr size_t kBlock = 64;

  void load(size_t base) {
    block_ = base;
    const char* p = job_.data() + base;
    uint64_t bits = 0;
#if defined(__SSE2__)
    if (base + kBlock <= job_.size()) {
      const __m128i caret = _mm_set1_epi8('^');
      const __m128i tilde = _mm_set1_epi8('~');
      const auto hits = [&](size_t offset) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
        return _mm_or_si128(_mm_cmpeq_epi8(v, caret), _mm_cmpeq_epi8(v, tilde));
      };
      const auto bits_of = [](__m128i hit) {
        return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hit)));
      };
      const __m128i h0 = hits(0), h1 = hits(16), h2 = hits(32), h3 = hits(48);
      // Most blocks of graphic data hold no marker at all: one test skips them.
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3))) != 0) {
        bits = bits_of(h0) | bits_of(h1) << 16 | bits_of(h2) << 32 | bits_of(h3) << 48;
      }
    } else
#endif
    {
      const size_t count = std::min(kBlock, job_.size() - base);
      for (size_t i = 0; i < count; ++i) {
        if (p[i] == '^' || p[i] == '~') bits |= uint64_t{1} << i;
      }
    }
    if (limit_ - base < kBlock) bits &= (uint64_t{1} << (limit_ - base)) - 1;
    mask_ = bits;
  }

  std::string_view job_;
  size_t limit_;
  size_t block_ = 0;
  uint64_t mask_ = 0;
};

// Position of the first "^FS" that starts at or after `from`, at most `kMaxFieldBytes` after it,
// and ends inside the job, or npos. Only the caret form ends a field.
size_t find_field_end(std::string_view job, MarkerFinder& markers, size_t from) {
  const size_t limit = std::min(job.size() - (kCommandLength - 1), from + kMaxFieldBytes + 1);
  for (size_t at = markers.next(from, limit); at < limit; at = markers.next(at + 1, limit)) {
    if (job[at] == '^' && job[at + 1] == 'F' && job[at + 2] == 'S') return at;
  }
  return std::string_view::npos;
}

// Field bytes as UTF-8 text; barcode data is nearly always ASCII, which needs no decoding.
std::string decode_text(std::string_view bytes) {
  // One OR over every byte, without an early exit, so that the compiler can vectorize it.
  unsigned char high = 0;
  for (const char c : bytes) high |= static_cast<unsigned char>(c);
  return high < 0x80 ? std::string(bytes) : utf8_lossy(bytes);
}

// A result of many barcodes is tens of megabytes written once: on huge pages (where the system
// grants them on request) filling it costs a few faults instead of one per 4 KiB. Only advice: a
// refusal changes nothing.
void advise_huge_pages(void* data, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Makes room for one more barcode when `found` is full, judging how many are still to come by
// how densely those so far sit in the `read` bytes of the `total`: an evenly written job gets
// its room in one or two allocations instead of a doubling series of moves. The guess never
// exceeds what the rest of the job could hold (every barcode but the last needs ^Bx, ^FD, a
// byte and ^FS), nor grows the room by more than 64 MiB at a time (a job dense at its start and
// empty after would otherwise reserve gigabytes it never uses), and room it overshoots is given
// back at the end.
void make_room(std::vector<DecodedBarcode>& found, size_t read, size_t total) {
  if (found.size() < found.capacity()) return;
  constexpr size_t kFirstRoom = 64;  // enough of a sample to judge the density by
  constexpr size_t kSmallestBarcode = 10;
  constexpr size_t kLargestStep = (size_t{64} << 20) / sizeof(DecodedBarcode);
  const size_t have = found.size();
  const size_t rest = total - std::min(read, total);
  size_t want = kFirstRoom;
  if (have > 0) {
    const size_t guess = have + have * rest / std::max<size_t>(read, 1);
    want = std::max(
        have + have / 8 + 1,
        std::min({guess + guess / 8, have + rest / kSmallestBarcode + 1, have + kLargestStep}));
  }
  found.reserve(want);
  advise_huge_pages(found.data(), found.capacity() * sizeof(DecodedBarcode));
}

// A leading start-code pair (">;", ">:", ">9") is dropped. It is ASCII, so it can go before the
// bytes are decoded.
std::string_view without_start_code(std::string_view field) {
  if (field.size() >= 2 && field[0] == '>' &&
      (field[1] == ';' || field[1] == ':' || field[1] == '9')) {
    field.remove_prefix(2);
  }
  return field;
}

// The other field rewrites: every ">8" becomes the group separator (FNC1) and every "_hh" becomes
// the character U+00hh. They run in one left-to-right pass: their matches can never overlap or
// create one another (the group separator is neither '_' nor a hex digit, and a '>' is never part
// of an escape), and nothing written is scanned again. Every rewrite shortens the text, so it
// works in place.
void rewrite_field(std::string& text) {
  const size_t n = text.size();
  // Most values hold neither: then the text stays as it is.
  size_t read = 0;
  while (read < n && text[read] != '>' && text[read] != '_') ++read;
  size_t write = read;
  while (read < n) {
    const char c = text[read];
    if (c == '>' && read + 1 < n && text[read + 1] == '8') {
      text[write++] = '\x1D';
      read += 2;
      continue;
    }
    if (c == '_' && read + 2 < n) {
      const int hi = hex_digit_value(text[read + 1]);
      const int lo = hi < 0 ? -1 : hex_digit_value(text[read + 2]);
      if (lo >= 0) {
        const unsigned code = static_cast<unsigned>(hi * 16 + lo);
        if (code < 0x80) {
          text[write++] = static_cast<char>(code);
        } else {
          text[write++] = static_cast<char>(0xC0 | (code >> 6));
          text[write++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        read += 3;
        continue;
      }
    }
    text[write++] = c;
    ++read;
  }
  text.resize(write);
}

}  // namespace

std::vector<DecodedBarcode> extract_barcodes(std::string_view job,
                                             std::vector<std::string>* notes) {
  std::vector<DecodedBarcode> found;
  const size_t n = job.size();
  if (n < kCommandLength) return found;

  const char* data = job.data();
  MarkerFinder markers(job, n - (kCommandLength - 1));
  const char* pending = nullptr;
  size_t labels = 0;
  size_t too_long = 0;  // barcode fields not read for their length
  size_t pos = 0;
  while (pos + kCommandLength <= n) {
    pos = markers.next(pos);
    if (pos + kCommandLength > n) break;
    const char first = data[pos + 1];
    const char second = data[pos + 2];
    if (const char* name = first == 'B' ? symbology_for(second) : nullptr) {
      pending = name;
    } else if (first == 'F' && (second == 'D' || second == 'V')) {
      // A field variable (^FV) prints exactly like field data, so it is read the same way.
      const size_t start = pos + kCommandLength;
      const size_t end = find_field_end(job, markers, start);
      const bool over_long = end == std::string_view::npos && n - start > kMaxFieldBytes;
      if (over_long) {
        if (pending != nullptr && too_long++ == 0 && notes != nullptr) {
          notes->push_back("barcode field longer than 8 KiB not read (label " +
                           std::to_string(std::max<size_t>(labels, 1)) + ")");
        }
        pending = nullptr;
        pos = start + kMaxFieldBytes + 1;
        continue;
      }
      // A text field (no barcode command before it) is skipped unread.
      if (pending != nullptr) {
        const size_t stop = end == std::string_view::npos ? n : end;
        const std::string_view field =
            without_start_code(trim_unicode_space(job.substr(start, stop - start)));
        if (!field.empty()) {
          std::string value = decode_text(field);
          rewrite_field(value);
          if (!value.empty()) {
            make_room(found, stop, n);
            found.push_back(DecodedBarcode{pending, std::move(value)});
          }
        }
        pending = nullptr;
      }
      if (end == std::string_view::npos) break;
      pos = end;
    } else if ((first == 'F' && second == 'S') || (first == 'X' && second == 'Z')) {
      pending = nullptr;
    } else if (first == 'X' && second == 'A') {
      ++labels;
    }
    pos += kCommandLength;
  }
  // The first such field is named, the rest only counted: a hostile job must not grow its record
  // with them.
  if (found.capacity() > found.size() + found.size() / 4 + 16) found.shrink_to_fit();
  if (too_long > 1 && notes != nullptr) {
    notes->push_back(std::to_string(too_long - 1) +
                     " more barcode fields longer than 8 KiB not read");
  }
  return found;
}

}  // namespace brimtrace
