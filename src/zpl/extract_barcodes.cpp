#include "zpl/extract_barcodes.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/text.h"
#include "zpl/command_markers.h"

namespace brimtrace {
namespace {

// Every command is a marker byte and two letters.
constexpr size_t kCommandLength = 3;

// The symbologies that barcode commands set, by the command's second letter; the other barcode
// commands (^B1, ^BY, ...) set none. Views of known length, so that a result's name is one short
// copy.
constexpr std::string_view kSymbologies[] = {"ITF",     "CODE_39", "PDF_417",    "EAN_8",
                                             "UPC_E",   "CODE_93", "CODE_128",   "EAN_13",
                                             "QR_CODE", "UPC_A",   "DATA_MATRIX"};
constexpr char kSymbologyLetters[] = "23789ACEQUX";  // in the order of kSymbologies

// What a command does here, from its two letters: most do nothing, and one table lookup tells
// them apart, where a chain of letter tests would cost a mispredicted branch or two per command.
// 1 to 11 name kSymbologies (1-based). A command added here must also pass the block sorting in
// command_markers.cpp, which drops markers whose letters name none of these.
enum Action : uint8_t {
  kNothing = 0,
  kLastSymbology = 11,
  kField = 12,     // ^FD, ^FV
  kEndsName = 13,  // ^FS, ^XZ
  kLabel = 14,     // ^XA
};

struct ActionTable {
  uint8_t actions[1 << 16] = {};
  static constexpr unsigned key(char first, char second) {
    return static_cast<unsigned char>(first) |
           static_cast<unsigned>(static_cast<unsigned char>(second)) << 8;
  }
  constexpr ActionTable() {
    uint8_t symbology = 1;
    for (const char* c = kSymbologyLetters; *c != '\0'; ++c) actions[key('B', *c)] = symbology++;
    actions[key('F', 'D')] = kField;
    actions[key('F', 'V')] = kField;
    actions[key('F', 'S')] = kEndsName;
    actions[key('X', 'Z')] = kEndsName;
    actions[key('X', 'A')] = kLabel;
  }
};
constexpr ActionTable kActions;

// Position of the first "^FS" that starts at or after `from`, at most `kMaxFieldBytes` after it,
// and ends inside the job, or npos. Only the caret form ends a field.
size_t find_field_end(std::string_view job, MarkerFinder& markers, size_t from) {
  const size_t limit = std::min(job.size() - (kCommandLength - 1), from + kMaxFieldBytes + 1);
  for (size_t at = markers.next(from, limit); at < limit; at = markers.next(at + 1, limit)) {
    if (job[at] == '^' && job[at + 1] == 'F' && job[at + 2] == 'S') return at;
  }
  return std::string_view::npos;
}

// A result of many barcodes is tens of megabytes written once: on huge pages (where the system
// grants them on request) filling it costs a few faults instead of one per 4 KiB, and the room is
// then mapped in one call, so neither the 4 KiB pages at its unaligned ends nor a system that has
// no huge page to give costs a fault each (a fault is dear in a virtual machine). Only advice: a
// refusal changes nothing.
void advise_huge_pages(void* data, size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr uintptr_t kPage = 4096;
  if (bytes < 2 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  const uintptr_t first = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + bytes + kPage - 1) & ~(kPage - 1);
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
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
// of an escape), and nothing written is scanned again. Every rewrite shortens the text, so `out`
// may be `text`'s own bytes; when it is `separate` (room for `text`'s length, apart from it),
// runs without a '>' or '_' are copied 16 bytes at a time. Returns the length written.
size_t rewrite_field(std::string_view text, char* out, bool separate) {
  const size_t n = text.size();
  size_t write = 0;
  for (size_t read = 0; read < n;) {
#if defined(__SSE2__)
    // Written ahead of what is kept, which only a buffer of its own allows: write <= read, so
    // the 16 bytes stay within its room.
    if (separate && read + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + read));
      const auto special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + write), v);
      if (special == 0) {
        read += 16;
        write += 16;
        continue;
      }
      const auto plain = static_cast<size_t>(std::countr_zero(special));
      read += plain;
      write += plain;
    }
#endif
    const char c = text[read];
    if (c == '>' && read + 1 < n && text[read + 1] == '8') {
      out[write++] = '\x1D';
      read += 2;
      continue;
    }
    if (c == '_' && read + 2 < n) {
      const int hi = hex_digit_value(text[read + 1]);
      const int lo = hi < 0 ? -1 : hex_digit_value(text[read + 2]);
      if (lo >= 0) {
        const unsigned code = static_cast<unsigned>(hi * 16 + lo);
        if (code < 0x80) {
          out[write++] = static_cast<char>(code);
        } else {
          out[write++] = static_cast<char>(0xC0 | (code >> 6));
          out[write++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        read += 3;
        continue;
      }
    }
    out[write++] = c;
    ++read;
  }
  return write;
}

// `text` into an empty string: one exact allocation at most and a copy of known length, without
// the general replace that assign() goes through.
void set_text(std::string& out, std::string_view text) {
  // The size the callback is given is not relied on: GCC 12's library passes the capacity.
  out.resize_and_overwrite(text.size(), [&](char* to, size_t) {
    std::memcpy(to, text.data(), text.size());
    return text.size();
  });
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// What a trimmed field holds besides plain ASCII to copy.
struct FieldContent {
  bool high = false;      // bytes of 0x80 and above: the text needs UTF-8 decoding
  bool rewrites = false;  // a '>' or '_' that may start a rewrite
};

// One pass over the field for both, 16 bytes at a time. A field is nearly always followed by more
// of the job (its ^FS at least): then its last bytes are read with the job bytes behind them and
// those are masked off, so short fields need no byte loop. `job_end` bounds that reading.
FieldContent content_of(std::string_view field, const char* job_end) {
  const char* p = field.data();
  const size_t n = field.size();
  uint32_t high = 0;
  uint32_t rewrites = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i underscore = _mm_set1_epi8('_');
  const auto add = [&](const char* at, uint32_t mask) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    high |= static_cast<uint32_t>(_mm_movemask_epi8(v)) & mask;
    rewrites |= static_cast<uint32_t>(_mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, underscore)))) &
                mask;
  };
  for (; i + 16 <= n; i += 16) add(p + i, 0xFFFF);
  if (i < n && job_end - (p + i) >= 16) {
    add(p + i, (uint32_t{1} << (n - i)) - 1);
    i = n;
  }
#endif
  for (; i < n; ++i) {
    high |= is_high(p[i]) ? 1 : 0;
    rewrites |= (p[i] == '>' || p[i] == '_') ? 1 : 0;
  }
  return {high != 0, rewrites != 0};
}

// The value that a barcode field's raw bytes print, written into `value` (empty on entry). False
// when nothing is left of it. Trimming looks at ASCII ends first: only a field that ends in a
// non-ASCII byte needs the Unicode rule, which decodes it.
bool read_value(std::string_view raw, const char* job_end, std::string& value) {
  size_t first = 0;
  size_t last = raw.size();
  while (first < last && is_ascii_space(raw[first])) ++first;
  while (last > first && is_ascii_space(raw[last - 1])) --last;
  if (first == last) return false;
  std::string_view field = raw.substr(first, last - first);
  if (is_high(field.front()) || is_high(field.back())) field = trim_unicode_space(raw);
  field = without_start_code(field);
  if (field.empty()) return false;
  const FieldContent content = content_of(field, job_end);
  if (content.high) {
    value = utf8_lossy(field);
    value.resize(rewrite_field(value, value.data(), false));
  } else if (content.rewrites) {
    value.resize_and_overwrite(field.size(),
                               [&](char* out, size_t) { return rewrite_field(field, out, true); });
  } else {
    set_text(value, field);
  }
  return !value.empty();
}

}  // namespace

std::vector<DecodedBarcode> extract_barcodes(std::string_view job,
                                             std::vector<std::string>* notes) {
  std::vector<DecodedBarcode> found;
  const size_t n = job.size();
  if (n < kCommandLength) return found;

  const char* data = job.data();
  MarkerFinder markers(job, n - (kCommandLength - 1));
  std::string_view pending;  // the symbology of the next field, if any
  size_t labels = 0;
  size_t too_long = 0;  // barcode fields not read for their length
  size_t pos = 0;
  while (pos + kCommandLength <= n) {
    pos = markers.next(pos);
    if (pos + kCommandLength > n) break;
    const uint8_t action = kActions.actions[ActionTable::key(data[pos + 1], data[pos + 2])];
    if (action == kNothing) {
      pos += kCommandLength;
      continue;
    }
    if (action <= kLastSymbology) {
      pending = kSymbologies[action - 1];
    } else if (action == kField) {
      // A field variable (^FV) prints exactly like field data, so it is read the same way.
      const size_t start = pos + kCommandLength;
      const size_t end = find_field_end(job, markers, start);
      const bool over_long = end == std::string_view::npos && n - start > kMaxFieldBytes;
      if (over_long) {
        if (!pending.empty() && too_long++ == 0 && notes != nullptr) {
          notes->push_back("barcode field longer than 8 KiB not read (label " +
                           std::to_string(std::max<size_t>(labels, 1)) + ")");
        }
        pending = {};
        pos = start + kMaxFieldBytes + 1;
        continue;
      }
      // A text field (no barcode command before it) is skipped unread.
      if (!pending.empty()) {
        const size_t stop = end == std::string_view::npos ? n : end;
        // Written in place: a value moved into the result would be copied a second time.
        make_room(found, stop, n);
        DecodedBarcode& barcode = found.emplace_back();
        if (read_value(job.substr(start, stop - start), data + n, barcode.value)) {
          set_text(barcode.format, pending);
        } else {
          found.pop_back();
        }
        pending = {};
      }
      if (end == std::string_view::npos) break;
      pos = end;
    } else if (action == kEndsName) {
      pending = {};
    } else {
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
